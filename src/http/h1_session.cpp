// HTTP/1.1 with Beast: one request at a time, answers in request order (pipelined requests wait
// in the read buffer), keep-alive, chunked encoding for streamed bodies.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "http/body_reader.hpp"
#include "http/session.hpp"

// GCC 12 pairs Asio's coroutine-frame operator new with the std::free inside its operator
// delete and warns; the pair is Asio's own and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tollmark::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
using namespace net::experimental::awaitable_operators;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Headers the server frames itself; a handler's copies are dropped.
bool framing_header(std::string_view name) { return name == "content-length" || name == "transfer-encoding"; }

template <class Message>
void copy_headers(Message& m, const HeaderList& headers) {
  for (const auto& h : headers)
    if (!framing_header(h.name)) m.insert(h.name, h.value);
}

// True for a malformed request (as opposed to a vanished peer or a time-out).
bool is_parse_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && ec != bhttp::error::need_buffer;
}

// Ends the connection after a last answer. Bytes the client is still sending (an unread body)
// are read and dropped for a short while first: closing with unread data would send a reset,
// and the client could lose the answer.
net::awaitable<void> linger_close(beast::tcp_stream& stream) {
  error_code ec;
  stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  stream.expires_after(std::chrono::seconds(2));
  char sink[16 * 1024];
  for (std::size_t total = 0; total < 8 * 1024 * 1024;) {
    auto [rec, n] = co_await stream.async_read_some(net::buffer(sink), use_tuple);
    if (rec) break;
    total += n;
  }
  stream.close();
}

// A bare protocol-level answer (400, 431) after which the connection closes.
net::awaitable<void> write_and_close(beast::tcp_stream& stream, unsigned status) {
  stream.expires_never();
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), 11};
  res.content_length(0);
  res.keep_alive(false);
  auto [ec, n] = co_await bhttp::async_write(stream, res, use_tuple);
  if (!ec) co_await linger_close(stream);
}

enum class Written { ok, closed };

// Completes only when the client is gone (end of stream, reset) while an answer streams.
// Bytes that arrive meanwhile (a pipelined request) are kept in `buffer` for later.
net::awaitable<void> watch_peer(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  constexpr std::size_t kKeep = 64 * 1024;
  while (buffer.size() < kKeep) {
    auto [ec, n] = co_await stream.socket().async_read_some(buffer.prepare(kKeep - buffer.size()), use_tuple);
    if (ec) co_return;  // gone; or cancelled because the chunk came first
    buffer.commit(n);
  }
  // Enough is waiting; stop reading and leave the rest to TCP's flow control.
  net::steady_timer never(stream.get_executor(), net::steady_timer::time_point::max());
  co_await never.async_wait(use_tuple);
}

// Writes an answer. Returns closed when the connection cannot carry another one.
net::awaitable<Written> write_response(beast::tcp_stream& stream, beast::flat_buffer& buffer, Response response,
                                       unsigned version, bool head_request, bool keep_alive) {
  const auto status = static_cast<bhttp::status>(response.status);
  const bool no_body =
      head_request || response.status == 204 || response.status == 304 || (response.status >= 100 && response.status < 200);

  if (!response.stream || no_body) {
    std::unique_ptr<BodySource> dropped = std::move(response.stream);
    if (no_body) {
      bhttp::response<bhttp::empty_body> res{status, version};
      copy_headers(res, response.headers);
      if (head_request && !dropped && response.status != 204 && response.status != 304) res.content_length(response.body.size());
      res.keep_alive(keep_alive);
      auto [ec, n] = co_await bhttp::async_write(stream, res, use_tuple);
      co_return (ec || !keep_alive) ? Written::closed : Written::ok;
    }
    bhttp::response<bhttp::string_body> res{status, version};
    copy_headers(res, response.headers);
    res.content_length(response.body.size());
    res.body() = std::move(response.body);
    res.keep_alive(keep_alive);
    auto [ec, n] = co_await bhttp::async_write(stream, res, use_tuple);
    co_return (ec || !keep_alive) ? Written::closed : Written::ok;
  }

  // Streamed body: chunked on HTTP/1.1; on HTTP/1.0 raw bytes ended by closing the connection.
  const bool chunked = version >= 11;
  if (!chunked) keep_alive = false;
  bhttp::response<bhttp::empty_body> res{status, version};
  copy_headers(res, response.headers);
  if (chunked) res.chunked(true);
  res.keep_alive(keep_alive);
  bhttp::response_serializer<bhttp::empty_body> sr(res);
  {
    auto [ec, n] = co_await bhttp::async_write_header(stream, sr, use_tuple);
    if (ec) co_return Written::closed;
  }
  for (;;) {
    // Wait for the next chunk, and notice meanwhile a client that goes away: the pending
    // next() is then cancelled and the source destroyed.
    auto outcome = co_await (response.stream->next() || watch_peer(stream, buffer));
    if (outcome.index() == 1) {
      stream.close();
      co_return Written::closed;
    }
    NextChunk next = std::get<0>(std::move(outcome));
    if (!next) {
      // The body failed: no last chunk, so the client sees the answer as cut off.
      error_code ec;
      stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
      stream.close();
      co_return Written::closed;
    }
    if (!next->has_value()) break;
    const std::string& chunk = **next;
    if (chunk.empty()) continue;
    error_code ec;
    std::size_t n = 0;
    if (chunked)
      std::tie(ec, n) = co_await net::async_write(stream, bhttp::make_chunk(net::buffer(chunk)), use_tuple);
    else
      std::tie(ec, n) = co_await net::async_write(stream, net::buffer(chunk), use_tuple);
    if (ec) co_return Written::closed;  // the client went away; the source goes with `response`
  }
  if (chunked) {
    auto [ec, n] = co_await net::async_write(stream, bhttp::make_chunk_last(), use_tuple);
    if (ec) co_return Written::closed;
  }
  co_return keep_alive ? Written::ok : Written::closed;
}

// Parses straight into a Request: headers in arrival order (Beast's own field container groups
// repeated names), and the body dropped or kept up to a limit while it is read.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser() { body_limit(boost::none); }

  Request request;
  int version = 11;
  bool expects_continue = false;
  bool framed_twice() const { return saw_length_ && saw_encoding_; }

  // Set once the head is known: keep the body, up to `limit` bytes (else error::body_limit).
  void keep_body(std::size_t limit) {
    keep_ = true;
    limit_ = limit;
  }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int v, error_code&) override {
    request.method.assign(method.data(), method.size());
    std::string_view t(target.data(), target.size());
    auto q = t.find('?');
    request.path = std::string(t.substr(0, q));
    if (q != std::string_view::npos) request.query = std::string(t.substr(q + 1));
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value, error_code&) override {
    if (f == bhttp::field::content_length) saw_length_ = true;
    if (f == bhttp::field::transfer_encoding) saw_encoding_ = true;
    if (f == bhttp::field::expect && beast::iequals(value, "100-continue")) expects_continue = true;
    request.headers.push_back({lower(std::string_view(name.data(), name.size())), std::string(value.data(), value.size())});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(beast::string_view body, error_code& ec) {
    if (!keep_) return body.size();
    if (request.body.size() + body.size() > limit_) {
      ec = bhttp::error::body_limit;
      return 0;
    }
    request.body.append(body.data(), body.size());
    return body.size();
  }

  bool keep_ = false;
  std::size_t limit_ = 0;
  bool saw_length_ = false;
  bool saw_encoding_ = false;
};

}  // namespace

net::awaitable<void> serve_h1(net::ip::tcp::socket socket, std::string received, std::shared_ptr<const Router> router,
                              ServeOptions options) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  buffer.commit(net::buffer_copy(buffer.prepare(received.size()), net::buffer(received)));
  received.clear();
  received.shrink_to_fit();

  for (;;) {
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));

    stream.expires_after(options.header_timeout);
    {
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
      if (ec == bhttp::error::header_limit) {
        co_await write_and_close(stream, 431);
        co_return;
      }
      if (is_parse_error(ec)) {
        co_await write_and_close(stream, 400);
        co_return;
      }
      if (ec) co_return;  // end of stream, time-out, reset
    }
    stream.expires_never();

    // A message framed two ways is a smuggling attempt: refuse it and close.
    if (parser.framed_twice()) {
      co_await write_and_close(stream, 400);
      co_return;
    }

    const unsigned version = static_cast<unsigned>(parser.version);
    const bool head_request = parser.request.method == "HEAD";
    bool keep_alive = parser.keep_alive();
    const bool has_body = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);

    Admission admission = router->admit(parser.request);
    if (admission.answer) {
      // The body is not needed; rather than read it, close after the answer.
      if (has_body) keep_alive = false;
      auto w = co_await write_response(stream, buffer, std::move(*admission.answer), version, head_request, keep_alive);
      if (w == Written::ok) continue;
      if (has_body) co_await linger_close(stream);
      co_return;
    }

    const Route& route = *admission.route;
    if (has_body) {
      const bool buffered = route.body.kind == BodyRule::Kind::json;
      bool too_large = buffered && parser.content_length() && *parser.content_length() > route.body.limit;
      if (!too_large) {
        if (buffered) parser.keep_body(route.body.limit);
        if (parser.expects_continue) {
          bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
          auto [ec, n] = co_await bhttp::async_write(stream, cont, use_tuple);
          if (ec) co_return;
        }
        auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
        if (ec == bhttp::error::body_limit) {
          too_large = true;
        } else if (ec) {
          // A malformed body (bad chunk framing) gets a 400; a vanished client nothing.
          if (is_parse_error(ec)) co_await write_and_close(stream, 400);
          co_return;
        }
      }
      if (too_large) {
        Response r = body_too_large();
        add_cors_headers(r);
        co_await write_response(stream, buffer, std::move(r), version, head_request, false);
        co_await linger_close(stream);
        co_return;
      }
    }

    Response response = co_await router->run(route, std::move(parser.request));
    auto w = co_await write_response(stream, buffer, std::move(response), version, head_request, keep_alive);
    if (w == Written::closed) break;
  }
  error_code ec;
  stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
}

}  // namespace tollmark::http::detail
