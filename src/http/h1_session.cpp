// HTTP/1.1 with Beast's parser: one request at a time, answers in request order (pipelined
// requests wait in the read buffer), keep-alive, chunked encoding for streamed bodies.
//
// The common answer (a head and a body held in memory) is framed here into one reused buffer
// and written with a single non-blocking send; Beast's serializer is kept for the rare heads
// it must rewrite (a handler's own `connection` header) and for streamed bodies. Both produce
// the same bytes.

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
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

#include <array>
#include <charconv>
#include <exception>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "http/json_body.hpp"
#include "http/session.hpp"
#include "logging/task_failure.hpp"
#include "text/ascii.hpp"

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
net::awaitable<void> linger_close(beast::tcp_stream& stream, bool peer_ended) {
  error_code ec;
  stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  if (peer_ended) {  // nothing more will come
    stream.close();
    co_return;
  }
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
net::awaitable<void> write_and_close(beast::tcp_stream& stream, unsigned status, bool peer_ended) {
  stream.expires_never();
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), 11};
  res.content_length(0);
  res.keep_alive(false);
  auto [ec, n] = co_await bhttp::async_write(stream, res, use_tuple);
  if (!ec) co_await linger_close(stream, peer_ended);
}


// Everything a connection keeps between requests.
//
// The session runs on the io_context itself, not on a strand: its steps follow one another, and
// the strand's hand-offs were a large part of the cost of a small answer. What does run beside
// it takes care of that: the head-time-limit timer's handler shares state with the session
// only under `mutex`, and the parts that start concurrent operations of their own (a streamed
// answer watching the peer, the lingering close and its timer) run on a strand of their own
// (see on_strand).
struct Connection {
  explicit Connection(net::ip::tcp::socket socket) : stream(std::move(socket)), head_timer(stream.get_executor()) {}

  beast::tcp_stream stream;
  beast::flat_buffer buffer;  // bytes read and not yet parsed
  std::string head;           // the answer head being written, reused

  // The time limit for a request head. One timer per connection, re-armed only when it fires
  // before the deadline or the deadline moves closer: starting a request just moves the
  // deadline. The timer and the fields below are touched only under `mutex`.
  std::mutex mutex;
  net::steady_timer head_timer;
  std::chrono::steady_clock::time_point head_deadline;
  std::chrono::steady_clock::time_point timer_expiry;  // what the armed wait is set to
  std::uint64_t timer_generation = 0;                  // a wait started earlier is stale
  bool reading_head = false;
  bool timer_armed = false;
  bool finished = false;

  // The peer's end of stream, once a read outside the head loop has seen it: the reactor
  // reports that end once, so a later read would wait for it in vain.
  bool peer_ended = false;
};

void arm_head_timer(const std::shared_ptr<Connection>& c) {
  c->timer_armed = true;
  c->timer_expiry = c->head_deadline;
  const std::uint64_t generation = ++c->timer_generation;
  c->head_timer.expires_at(c->head_deadline);  // cancels a wait still pending: it is stale
  c->head_timer.async_wait([c, generation](error_code ec) {
    std::lock_guard lock(c->mutex);
    if (generation != c->timer_generation) return;
    c->timer_armed = false;
    if (ec || c->finished || !c->reading_head) return;  // no head awaited: the next one re-arms
    if (std::chrono::steady_clock::now() < c->head_deadline) {
      arm_head_timer(c);
      return;
    }
    // Time is up while the session waits for a head. Shutting the receiving side makes its
    // read (pending or about to start) see the end of the stream; the session then closes.
    ::shutdown(c->stream.socket().native_handle(), SHUT_RD);
  });
}

// Starts (or, with `tighten`, only brings forward) the head deadline.
void set_head_deadline(const std::shared_ptr<Connection>& c, std::chrono::steady_clock::time_point deadline,
                       bool tighten = false) {
  std::lock_guard lock(c->mutex);
  if (tighten && deadline >= c->head_deadline) return;
  c->head_deadline = deadline;
  c->reading_head = true;
  if (!c->timer_armed || deadline < c->timer_expiry) arm_head_timer(c);
}

void stop_head_clock(Connection& c) {
  std::lock_guard lock(c.mutex);
  c.reading_head = false;
}

// Runs `task` on a strand of the connection's executor and waits for it.
net::awaitable<void> on_strand(Connection& c, net::awaitable<void> task) {
  auto strand = net::make_strand(c.stream.get_executor());
  co_await net::co_spawn(strand, std::move(task), net::use_awaitable);
}

// Frames an answer head into `out` exactly as Beast's serializer would for a response built by
// copy_headers(), content_length() and keep_alive(). Returns false, leaving the head to Beast,
// when Beast would rewrite a handler's header (`connection`, framing headers in other
// spellings) or refuse the head (an oversized field, a status beyond three digits).
bool frame_head(std::string& out, unsigned status, unsigned version, const HeaderList& headers,
                std::optional<std::size_t> content_length, bool keep_alive) {
  constexpr std::size_t kFieldMax = 65535 - 2;  // Beast's own limit per name and per value
  if (status < 100 || status > 999) return false;
  std::size_t size = 64;
  for (const auto& h : headers) {
    if (framing_header(h.name)) continue;
    if (text::iequals_ascii(h.name, "connection") || text::iequals_ascii(h.name, "content-length") ||
        text::iequals_ascii(h.name, "transfer-encoding"))
      return false;
    if (h.name.size() > kFieldMax || h.value.size() > kFieldMax) return false;
    size += h.name.size() + h.value.size() + 4;
  }
  out.clear();
  out.reserve(size);
  const char line[] = {'H',
                       'T',
                       'T',
                       'P',
                       '/',
                       static_cast<char>('0' + version / 10),
                       '.',
                       static_cast<char>('0' + version % 10),
                       ' ',
                       static_cast<char>('0' + status / 100),
                       static_cast<char>('0' + (status / 10) % 10),
                       static_cast<char>('0' + status % 10),
                       ' '};
  out.append(line, sizeof line);
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& h : headers) {
    if (framing_header(h.name)) continue;
    out += h.name;
    out += ": ";
    out += text::trim_ows(h.value);  // as Beast stores values: without surrounding OWS
    out += "\r\n";
  }
  if (content_length) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, *content_length).ptr;
    out += "Content-Length: ";
    out.append(digits, end);
    out += "\r\n";
  }
  // Without a `connection` header of the handler's, keep_alive() adds one only to change
  // the version's default.
  if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
  if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return true;
}

// Sends the buffers, first with one non-blocking send (the usual case: a small answer fits the
// socket's buffer) and then, for what is left, asynchronously.
net::awaitable<error_code> send_all(net::ip::tcp::socket& socket, std::array<net::const_buffer, 2> buffers) {
  error_code ec;
  std::size_t sent = socket.write_some(buffers, ec);
  if (ec && ec != net::error::would_block && ec != net::error::try_again) co_return ec;
  for (auto& b : buffers) {
    std::size_t skip = std::min(sent, b.size());
    b += skip;
    sent -= skip;
  }
  if (buffers[0].size() + buffers[1].size() == 0) co_return error_code{};
  auto [wec, n] = co_await net::async_write(socket, buffers, use_tuple);
  co_return wec;
}

enum class Written { Ok, Closed };

// The closing paths arm the stream's own timer, whose handler closes the socket: on a strand.
net::awaitable<void> refuse(Connection& c, unsigned status) {
  auto task = write_and_close(c.stream, status, c.peer_ended);
  co_await on_strand(c, std::move(task));
}
net::awaitable<void> linger(Connection& c) {
  auto task = linger_close(c.stream, c.peer_ended);
  co_await on_strand(c, std::move(task));
}

// The watch on the client while an answer streams: one read kept pending for the whole answer
// (not one per chunk). A client that goes away (end of stream, reset) stops the answer through
// `stop_answer`, which cancels whatever the answer waits for (the next chunk, a write).
// Everything here runs on the streamed answer's strand.
struct PeerWatch {
  explicit PeerWatch(const net::any_io_executor& ex) : hold(ex), finished(ex) {}
  net::cancellation_signal stop_answer;
  net::steady_timer hold;      // waited on once enough bytes are kept: TCP holds back the rest
  net::steady_timer finished;  // the answer waits on it for the watch to end
  bool answer_done = false;    // the answer has ended: a cancelled read is no client gone
  bool gone = false;
  bool ended = false;
};

// Bytes that arrive meanwhile (a pipelined request) are kept in `buffer` for later.
net::awaitable<void> watch_peer(beast::tcp_stream& stream, beast::flat_buffer& buffer, bool& peer_ended,
                                std::shared_ptr<PeerWatch> w) {
  constexpr std::size_t kKeep = 64 * 1024;
  while (buffer.size() < kKeep && !w->answer_done) {
    auto [ec, n] = co_await stream.socket().async_read_some(buffer.prepare(kKeep - buffer.size()), use_tuple);
    buffer.commit(n);
    // Gone; or cancelled because the answer ended. The end may have been read even then.
    if (ec) {
      if (ec == net::error::eof) peer_ended = true;
      if (!w->answer_done && ec != net::error::operation_aborted) {
        w->gone = true;
        w->stop_answer.emit(net::cancellation_type::terminal);
      }
      break;
    }
  }
  if (!w->gone && !w->answer_done) {
    // Enough is waiting; stop reading and leave the rest to TCP's flow control.
    w->hold.expires_at(net::steady_timer::time_point::max());
    co_await w->hold.async_wait(use_tuple);
  }
  w->ended = true;
  w->finished.cancel();
}

net::awaitable<Written> write_streamed(Connection& conn, Response response, unsigned version, bool keep_alive,
                                       std::shared_ptr<PeerWatch> watch);

// The next chunk of a streamed body. A source that throws has failed like one that says so
// (and, being a bug, is logged).
net::awaitable<NextChunk> next_chunk(BodySource& source) {
  std::exception_ptr failure;
  try {
    co_return co_await source.next();
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancelled because the client went away first: nobody waits for this outcome.
  if ((co_await net::this_coro::cancellation_state).cancelled() != net::cancellation_type::none)
    std::rethrow_exception(failure);
  logging::on_task_failure(logging::kServerTarget, "Streamed body")(failure);
  co_return fail(StreamError{logging::exception_text(failure)});
}

// Writes an answer. Returns Closed when the connection cannot carry another one.
net::awaitable<Written> write_response(Connection& conn, Response response, unsigned version, bool head_request,
                                       bool keep_alive) {
  beast::tcp_stream& stream = conn.stream;
  const auto status = static_cast<bhttp::status>(response.status);
  const bool no_body = head_request || status_without_body(response.status);

  if (!response.stream || no_body) {
    std::unique_ptr<BodySource> dropped = std::move(response.stream);
    // A HEAD answer announces the length the GET answer would have, when it is known.
    const bool announce_length =
        !no_body || (head_request && !dropped && response.status != 204 && response.status != 304);
    std::optional<std::size_t> length;
    if (announce_length) length = response.body.size();
    if (frame_head(conn.head, response.status, version, response.headers, length, keep_alive)) {
      std::array<net::const_buffer, 2> out{net::buffer(conn.head),
                                           no_body ? net::const_buffer() : net::buffer(response.body)};
      error_code ec = co_await send_all(stream.socket(), out);
      co_return (ec || !keep_alive) ? Written::Closed : Written::Ok;
    }
    if (no_body) {
      bhttp::response<bhttp::empty_body> res{status, version};
      copy_headers(res, response.headers);
      if (announce_length) res.content_length(response.body.size());
      res.keep_alive(keep_alive);
      auto [ec, n] = co_await bhttp::async_write(stream, res, use_tuple);
      co_return (ec || !keep_alive) ? Written::Closed : Written::Ok;
    }
    bhttp::response<bhttp::string_body> res{status, version};
    copy_headers(res, response.headers);
    res.content_length(response.body.size());
    res.body() = std::move(response.body);
    res.keep_alive(keep_alive);
    auto [ec, n] = co_await bhttp::async_write(stream, res, use_tuple);
    co_return (ec || !keep_alive) ? Written::Closed : Written::Ok;
  }

  // Streamed body: waits for chunks and watches the peer at once, so on a strand. The watch
  // stops the answer through the answer's cancellation slot.
  auto strand = net::make_strand(stream.get_executor());
  auto watch = std::make_shared<PeerWatch>(strand);
  auto streamed = write_streamed(conn, std::move(response), version, keep_alive, watch);
  co_return co_await net::co_spawn(strand, std::move(streamed),
                                   net::bind_cancellation_slot(watch->stop_answer.slot(), net::use_awaitable));
}

// The chunks of a streamed body, then (chunked) the last chunk.
net::awaitable<Written> send_chunks(Connection& conn, BodySource& source, bool chunked, const PeerWatch& watch) {
  beast::tcp_stream& stream = conn.stream;
  for (;;) {
    // A client that goes away meanwhile cancels the pending next(); the source is then destroyed.
    NextChunk next = co_await next_chunk(source);
    if (watch.gone) {
      stream.close();
      co_return Written::Closed;
    }
    if (!next) {
      // The body failed: no last chunk, so the client sees the answer as cut off.
      error_code ec;
      stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
      stream.close();
      co_return Written::Closed;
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
    if (ec || watch.gone) co_return Written::Closed;  // the client went away; the source goes with `response`
  }
  if (chunked) {
    auto [ec, n] = co_await net::async_write(stream, bhttp::make_chunk_last(), use_tuple);
    if (ec || watch.gone) co_return Written::Closed;
  }
  co_return Written::Ok;
}

// Streamed body: chunked on HTTP/1.1; on HTTP/1.0 raw bytes ended by closing the connection.
net::awaitable<Written> write_streamed(Connection& conn, Response response, unsigned version, bool keep_alive,
                                       std::shared_ptr<PeerWatch> watch) {
  // A stopped answer sees its waits end with operation_aborted rather than an exception.
  co_await net::this_coro::throw_if_cancelled(false);
  beast::tcp_stream& stream = conn.stream;
  const auto status = static_cast<bhttp::status>(response.status);
  const bool chunked = version >= 11;
  if (!chunked) keep_alive = false;
  bhttp::response<bhttp::empty_body> res{status, version};
  copy_headers(res, response.headers);
  if (chunked) res.chunked(true);
  res.keep_alive(keep_alive);
  bhttp::response_serializer<bhttp::empty_body> sr(res);
  {
    auto [ec, n] = co_await bhttp::async_write_header(stream, sr, use_tuple);
    if (ec) co_return Written::Closed;
  }
  net::co_spawn(co_await net::this_coro::executor, watch_peer(stream, conn.buffer, conn.peer_ended, watch),
                logging::on_task_failure(logging::kServerTarget, "peer watch"));

  Written written = Written::Closed;
  std::exception_ptr failure;
  try {
    written = co_await send_chunks(conn, *response.stream, chunked, *watch);
  } catch (...) {
    failure = std::current_exception();
  }
  // The source goes first (a client gone cancels the upstream at once), then the watch ends.
  response.stream.reset();
  watch->answer_done = true;
  if (!watch->ended) {
    error_code ignored;
    if (stream.socket().is_open()) stream.socket().cancel(ignored);
    watch->hold.cancel();
    watch->finished.expires_at(net::steady_timer::time_point::max());
    while (!watch->ended) co_await watch->finished.async_wait(use_tuple);
  }
  if (failure && !watch->gone) std::rethrow_exception(failure);
  if (watch->gone) {
    stream.close();
    co_return Written::Closed;
  }
  co_return (written == Written::Ok && keep_alive) ? Written::Ok : Written::Closed;
}

// The authority's host and optional port, as a Host value may hold them: a registered name or
// IPv4 address (unreserved, percent-encoded and sub-delimiter characters), or an IP literal in
// brackets; then ":" and digits. Empty is allowed (a target without authority).
bool valid_host(std::string_view v) {
  auto unreserved_or_sub_delim = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
  };
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  std::size_t i = 0;
  if (!v.empty() && v.front() == '[') {
    auto close = v.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : v.substr(1, close - 1))
      if (!unreserved_or_sub_delim(c) && c != ':') return false;
    i = close + 1;
  } else {
    for (; i < v.size() && v[i] != ':'; ++i) {
      if (v[i] == '%') {
        if (i + 2 >= v.size() || !hex(v[i + 1]) || !hex(v[i + 2])) return false;
        i += 2;
      } else if (!unreserved_or_sub_delim(v[i])) {
        return false;
      }
    }
  }
  if (i == v.size()) return true;
  if (v[i] != ':') return false;
  for (char c : v.substr(i + 1))
    if (c < '0' || c > '9') return false;
  return true;
}

// Splits a request target into path and query. An absolute-form target
// ("http://host:port/path?query") is routed by its path, "/" when it has none; every other
// target is taken as it stands.
void split_target(std::string_view target, Request& request) {
  bool absolute = false;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!text::istarts_with_ascii(target, scheme)) continue;
    std::string_view rest = target.substr(scheme.size());
    target = rest.substr(std::min(rest.find_first_of("/?"), rest.size()));
    absolute = true;
    break;
  }
  auto q = target.find('?');
  request.path = std::string(target.substr(0, q));
  if (absolute && request.path.empty()) request.path = "/";
  if (q != std::string_view::npos) request.query = std::string(target.substr(q + 1));
}

// Parses straight into a Request: headers in arrival order (Beast's own field container groups
// repeated names), and the body dropped or kept up to a limit while it is read.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser() { body_limit(boost::none); }

  Request request;
  int version = 11;
  bool expects_continue = false;
  bool framed_twice() const { return saw_length_ && encodings_ != 0; }
  // A Host header missing (HTTP/1.1), repeated or malformed.
  bool bad_host() const {
    if (hosts_ == 0) return version >= 11;
    return hosts_ > 1 || !host_valid_;
  }
  // A Transfer-Encoding other than exactly one "chunked": a coding this server does not
  // implement (or a repeated chunked), which must not be read as plain chunked.
  bool unsupported_encoding() const { return encodings_ > 1 || (encodings_ == 1 && !plain_chunked_); }

  // Set once the head is known: keep the body, up to `limit` bytes (else error::body_limit).
  void keep_body(std::size_t limit) {
    keep_ = true;
    limit_ = limit;
  }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int v, error_code&) override {
    request.method.assign(method.data(), method.size());
    split_target(std::string_view(target.data(), target.size()), request);
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value, error_code&) override {
    std::string_view v(value.data(), value.size());
    if (f == bhttp::field::content_length) saw_length_ = true;
    if (f == bhttp::field::transfer_encoding) {
      ++encodings_;
      plain_chunked_ = text::iequals_ascii(v, "chunked");
    }
    if (f == bhttp::field::host) {
      ++hosts_;
      host_valid_ = valid_host(v);
    }
    if (f == bhttp::field::expect && beast::iequals(value, "100-continue")) expects_continue = true;
    request.headers.push_back({text::lower_ascii(std::string_view(name.data(), name.size())), std::string(v)});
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
  int encodings_ = 0;  // Transfer-Encoding lines
  bool plain_chunked_ = false;
  int hosts_ = 0;  // Host lines
  bool host_valid_ = false;
};


// What became of a request head, or of reading a body.
enum class Step { GoOn, Done };

// Reads the next request head into `parser`: from what the buffer holds (pipelined requests),
// then from the socket as needed. The head must start within the idle time and, once its first
// byte is in, be complete within the head time (`started`: when that first byte came, if it is
// already in the buffer). A malformed head is answered and the connection closed.
net::awaitable<Step> read_head(const std::shared_ptr<Connection>& conn, RequestParser& parser,
                               const ServeOptions& options, std::chrono::steady_clock::time_point started) {
  beast::flat_buffer& buffer = conn->buffer;
  bool begun = buffer.size() != 0;
  set_head_deadline(conn, begun ? started + options.head_timeout : std::chrono::steady_clock::now() + options.idle_timeout);
  error_code ec;
  for (;;) {
    if (buffer.size() != 0) {
      auto used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == bhttp::error::need_more)
        ec = {};
      else if (ec || parser.is_header_done())
        break;
      if (!begun) {
        // The head began with this read and is not complete yet.
        begun = true;
        set_head_deadline(conn, std::chrono::steady_clock::now() + options.head_timeout, true);
      }
    }
    error_code rec = net::error::eof;
    if (!conn->peer_ended) {
      std::size_t got = 0;
      std::tie(rec, got) =
          co_await conn->stream.socket().async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), use_tuple);
      buffer.commit(got);
    }
    if (rec == net::error::eof) {
      if (parser.got_some())
        parser.put_eof(ec);  // a head cut short: partial_message
      else
        ec = bhttp::error::end_of_stream;
      break;
    }
    if (rec) {
      ec = rec;
      break;
    }
  }
  stop_head_clock(*conn);
  if (ec == bhttp::error::header_limit) {
    co_await refuse(*conn, 431);
    co_return Step::Done;
  }
  if (is_parse_error(ec)) {
    co_await refuse(*conn, 400);
    co_return Step::Done;
  }
  if (ec) co_return Step::Done;  // end of stream, time-out, reset

  // A message framed two ways is a smuggling attempt, and a head without one valid Host
  // is malformed: refuse and close.
  if (parser.framed_twice() || parser.bad_host()) {
    co_await refuse(*conn, 400);
    co_return Step::Done;
  }
  // A coding this server does not implement: its body cannot be framed, so close.
  if (parser.unsupported_encoding()) {
    co_await refuse(*conn, 501);
    co_return Step::Done;
  }
  co_return Step::GoOn;
}

// Reads the body of a request the router admitted, kept or dropped by the route's rule. A body
// over the route's limit is answered 413 and the connection closed, as is a malformed one (400).
net::awaitable<Step> read_body(Connection& conn, RequestParser& parser, const Route& route, unsigned version,
                               bool head_request) {
  const bool buffered = route.body.kind == BodyRule::Kind::Json;
  bool too_large = buffered && parser.content_length() && *parser.content_length() > route.body.limit;
  if (!too_large) {
    if (buffered) parser.keep_body(route.body.limit);
    if (parser.expects_continue) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
      auto [ec, n] = co_await bhttp::async_write(conn.stream, cont, use_tuple);
      if (ec) co_return Step::Done;
    }
    error_code ec;
    if (conn.peer_ended) {
      // The end came while an answer streamed: the rest of the body is in the buffer or
      // nowhere, and a plain read cannot wait (it sees the end at once).
      bhttp::read(conn.stream.socket(), conn.buffer, parser, ec);
    } else {
      std::size_t n = 0;
      std::tie(ec, n) = co_await bhttp::async_read(conn.stream, conn.buffer, parser, use_tuple);
    }
    if (ec == bhttp::error::body_limit) {
      too_large = true;
    } else if (ec) {
      // A malformed body (bad chunk framing) gets a 400; a vanished client nothing.
      if (is_parse_error(ec)) co_await refuse(conn, 400);
      co_return Step::Done;
    }
  }
  if (too_large) {
    co_await write_response(conn, body_too_large_answer(), version, head_request, false);
    co_await linger(conn);
    co_return Step::Done;
  }
  co_return Step::GoOn;
}

}  // namespace

net::awaitable<void> serve_h1(net::ip::tcp::socket socket, std::string received, std::chrono::steady_clock::time_point started,
                              std::shared_ptr<const Router> router, ServeOptions options) {
  // Non-blocking, so that an answer is first tried with a plain send (see send_all).
  error_code nb_ec;
  socket.non_blocking(true, nb_ec);
  if (nb_ec) co_return;
  auto conn = std::make_shared<Connection>(std::move(socket));
  beast::flat_buffer& buffer = conn->buffer;
  buffer.commit(net::buffer_copy(buffer.prepare(received.size()), net::buffer(received)));
  received.clear();
  received.shrink_to_fit();
  // However the session ends, the timer's handler lets go of the connection.
  struct StopTimer {
    Connection& c;
    ~StopTimer() {
      std::lock_guard lock(c.mutex);
      c.finished = true;
      c.reading_head = false;
      c.head_timer.cancel();
    }
  } stop_timer{*conn};

  for (bool first = true;; first = false) {
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    // The first head began with the sniffed bytes; a later one that is already in the buffer
    // (pipelined) is timed from when its turn comes.
    if (!first) started = std::chrono::steady_clock::now();
    if (co_await read_head(conn, parser, options, started) == Step::Done) co_return;

    const unsigned version = static_cast<unsigned>(parser.version);
    const bool head_request = parser.request.method == "HEAD";
    bool keep_alive = parser.keep_alive();
    const bool has_body = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);

    Admission admission = router->admit(parser.request);
    if (admission.answer) {
      // The body is not needed; rather than read it, close after the answer.
      if (has_body) keep_alive = false;
      auto w = co_await write_response(*conn, std::move(*admission.answer), version, head_request, keep_alive);
      if (w == Written::Ok) continue;
      if (has_body) co_await linger(*conn);
      co_return;
    }

    const Route& route = *admission.route;
    if (has_body && co_await read_body(*conn, parser, route, version, head_request) == Step::Done) co_return;

    Response response = co_await router->run(route, std::move(parser.request));
    auto w = co_await write_response(*conn, std::move(response), version, head_request, keep_alive);
    if (w == Written::Closed) break;
  }
  error_code ec;
  conn->stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
}

net::awaitable<void> serve_h1(net::ip::tcp::socket socket, std::string received, std::shared_ptr<const Router> router,
                              ServeOptions options) {
  return serve_h1(std::move(socket), std::move(received), std::chrono::steady_clock::now(), std::move(router),
                  options);
}

}  // namespace tollmark::http::detail
