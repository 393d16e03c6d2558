#pragma once
// The HTTP/1.1 session's parts, shared between its files: the connection state, and what each
// part offers the others. Internal to the http module.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "http/session.hpp"

// GCC 12 pairs Asio's coroutine-frame operator new with the std::free inside its operator
// delete and warns; the pair is Asio's own and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tollmark::http::detail::h1 {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

inline constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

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

// What became of writing an answer: Closed when the connection cannot carry another one.
enum class Written { Ok, Closed };
// What became of a request head, or of reading a body.
enum class Step { GoOn, Done };

// Headers the server frames itself; a handler's copies are dropped.
inline bool framing_header(std::string_view name) { return name == "content-length" || name == "transfer-encoding"; }

template <class Message>
void copy_headers(Message& m, const HeaderList& headers) {
  for (const auto& h : headers)
    if (!framing_header(h.name)) m.insert(h.name, h.value);
}

// The head time limit (h1_connection.cpp): starts (or, with `tighten`, only brings forward)
// the deadline; stop_head_clock once the head is in.
void set_head_deadline(const std::shared_ptr<Connection>& c, std::chrono::steady_clock::time_point deadline,
                       bool tighten = false);
void stop_head_clock(Connection& c);

// True for a malformed request (as opposed to a vanished peer or a time-out).
bool is_parse_error(const error_code& ec);

// The closing paths (h1_connection.cpp): a bare 400/431/501 and close; an answered connection
// closed after reading and dropping what the client still sends.
net::awaitable<void> refuse(Connection& c, unsigned status);
net::awaitable<void> linger(Connection& c);

// Writes an answer (h1_write.cpp). Returns Closed when the connection cannot carry another one.
net::awaitable<Written> write_response(Connection& conn, Response response, unsigned version, bool head_request,
                                       bool keep_alive);

// A streamed answer (h1_stream.cpp), written on a strand of its own while the client is
// watched.
net::awaitable<Written> write_streamed_answer(Connection& conn, Response response, unsigned version, bool keep_alive);

}  // namespace tollmark::http::detail::h1
