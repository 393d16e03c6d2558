// Writing an HTTP/1.1 answer held in memory.
//
// The common answer (a head and a body held in memory) is framed here into one reused buffer
// and written with a single non-blocking send; Beast's serializer is kept for the rare heads
// it must rewrite (a handler's own `connection` header) and for streamed bodies. Both produce
// the same bytes.

#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include "http/h1_connection.hpp"
#include "text/ascii.hpp"

namespace tollmark::http::detail::h1 {

namespace {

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

}  // namespace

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

  co_return co_await write_streamed_answer(conn, std::move(response), version, keep_alive);
}

}  // namespace tollmark::http::detail::h1
