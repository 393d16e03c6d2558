/*
 * Runs the fake server as coroutines on one background thread. The constructor starts an accept
 * loop, which gives each connection a serve coroutine of its own; that one reads a request, picks
 * a reply, records the request and plays the reply back, until one side wants the connection
 * closed. The test's thread shares the script, routes, recorded requests and counters with the
 * server thread, all under one mutex, and changes to the recorded figures wake wait_until. The
 * destructor stops the loop and joins the thread.
 */
#include "support/fake_upstream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "support/recorded_request.hpp"

namespace tollmark::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// The body is one chunk without delay, and chunked stays false, so the answer carries a
// content-length.
Reply Reply::text(unsigned status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.headers = {{"content-type", std::move(content_type)}};
  r.chunks = {{std::move(body), {}}};
  return r;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string s;
  for (const auto& p : pieces) s += p;
  return s;
}

// The status stays at the default 200. An empty piece still costs its delay but puts nothing on
// the wire.
Reply Reply::stream(std::vector<std::string> pieces, std::chrono::milliseconds delay, std::string content_type) {
  Reply r;
  r.headers = {{"content-type", std::move(content_type)}};
  r.chunked = true;
  for (auto& p : pieces) r.chunks.push_back({std::move(p), delay});
  return r;
}

struct FakeUpstream::Impl : std::enable_shared_from_this<Impl> {
  // The hint of 1 says that a single thread runs this context. It is declared before the acceptor,
  // which is built from it.
  asio::io_context io{1};
  // Listening on 127.0.0.1, on a port the system chooses.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::thread thread;

  // Guards the fields from script to body_bytes, which the server thread and the test's thread
  // both use. It is mutable so that the const getters can lock it.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Script script;
  // std::less<> allows a lookup by string_view without building a std::string.
  std::map<std::string, Reply, std::less<>> routes;
  std::vector<RecordedRequest> requests;
  std::size_t opened = 0;
  std::size_t closed = 0;
  std::uint64_t body_bytes = 0;

  // Called after mu is released, so a woken waiter does not run straight into a held lock.
  void changed() { cv.notify_all(); }

  // A matching route wins over the script, and the script over the plain 200 "ok". The script runs
  // with mu held, so it must not call this server's locking methods, such as requests(). The reply
  // is returned as a copy, so a later route() does not disturb an answer under way.
  Reply reply_for(const RecordedRequest& req) {
    std::lock_guard lk(mu);
    std::string_view path = req.target;
    if (auto scheme = path.find("://"); scheme != std::string_view::npos) {
      auto slash = path.find('/', scheme + 3);
      path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
    if (auto it = routes.find(path); it != routes.end()) return it->second;
    if (script) return script(req);
    return Reply::text(200, "ok");
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Small pieces go out at once instead of being held back and merged, so the delays between
      // chunks stay visible to the client.
      sock.set_option(tcp::no_delay(true), ec);
      std::size_t id;
      {
        std::lock_guard lk(mu);
        // Counted before use, so the first connection has number 1.
        id = ++opened;
      }
      changed();
      asio::co_spawn(io, serve(std::move(sock), id), asio::detached);
    }
  }

  // Waits `d`; false when the client closed the connection meanwhile.
  asio::awaitable<bool> pause(tcp::socket& sock, std::chrono::milliseconds d) {
    using namespace asio::experimental::awaitable_operators;
    if (d.count() <= 0) co_return true;
    asio::steady_timer t(io, d);
    // Whichever wait ends first cancels the other; index 0 means the timer ran out. With as_tuple
    // an error is a result, not an exception, so a failed wait ends the race too.
    auto done = co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                          sock.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)));
    if (done.index() == 0) co_return true;
    // Readable: the end of the connection, or a pipelined request that waits its turn.
    char c;
    boost::system::error_code ec;
    sock.non_blocking(true, ec);
    // Peeking leaves the byte in the socket for the request parser. Non-blocking mode keeps this
    // call from stalling the server's only thread. Zero bytes without an error means the client
    // has closed, while would_block means it is still connected.
    std::size_t n = sock.receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
    sock.non_blocking(false, ec);
    if ((!ec && n == 0) || (ec && ec != asio::error::would_block)) co_return false;
    // The race cancelled the first wait but not the expiry time, so this waits for the remainder:
    // with a 200 ms delay and data after 50 ms, another 150 ms.
    auto [tec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !tec;
  }

  // Holds references only, so the caller must keep data alive until the co_await is done, as
  // answer does with its locals.
  asio::awaitable<bool> write(tcp::socket& sock, const std::string& data) {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // Answers one request; false when the connection must end.
  asio::awaitable<bool> answer(tcp::socket& sock, const Reply& r, bool head_only) {
    // Reads and discards until the read fails, which is how the client's close is noticed.
    if (r.hang) {
      char scratch[4096];
      for (;;) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
      }
    }
    if (!co_await pause(sock, r.head_delay)) co_return false;
    std::size_t total = 0;
    for (const auto& c : r.chunks) total += c.data.size();
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                       std::string(beast::http::obsolete_reason(static_cast<beast::http::status>(r.status))) + "\r\n";
    for (const auto& h : r.headers) head += h.name + ": " + h.value + "\r\n";
    // A cut reply without chunked coding announces 1000 bytes more than it sends, so a 5-byte body
    // is declared as 1005 and the client sees it end early.
    if (r.chunked) head += "transfer-encoding: chunked\r\n";
    else head += "content-length: " + std::to_string(r.cut ? total + 1000 : total) + "\r\n";
    if (r.close) head += "connection: close\r\n";
    head += "\r\n";
    if (!co_await write(sock, head)) co_return false;
    // A HEAD answer has the same headers as the full one, content-length included, but no body.
    if (head_only) co_return !r.close;
    for (const auto& c : r.chunks) {
      if (!co_await pause(sock, c.delay)) co_return false;
      // In chunked coding a chunk of size zero marks the end of the body, so an empty piece must
      // not be written.
      if (c.data.empty()) continue;
      std::string piece;
      if (r.chunked) {
        char size[32];
        // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
        std::snprintf(size, sizeof size, "%zx\r\n", c.data.size());
        piece = size + c.data + "\r\n";
      } else {
        piece = c.data;
      }
      if (!co_await write(sock, piece)) co_return false;
      {
        std::lock_guard lk(mu);
        body_bytes += c.data.size();
      }
      changed();
    }
    // Has to come before the closing zero chunk: for a chunked reply, leaving that chunk out is
    // what makes the body incomplete.
    if (r.cut) co_return false;
    if (r.chunked && !co_await write(sock, "0\r\n\r\n")) co_return false;
    co_return !r.close;
  }

  asio::awaitable<void> serve(tcp::socket sock, std::size_t id) {
    // Lives as long as the connection, because a read may take in the start of the next request,
    // which the next round must find here.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles one message, so each round needs a new one.
      beast::http::request_parser<beast::http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await beast::http::async_read(sock, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto& msg = parser.get();
      RecordedRequest rec = recorded_request(msg, id);
      const bool keep_alive = msg.keep_alive();
      Reply reply = reply_for(rec);
      {
        std::lock_guard lk(mu);
        // Recorded before the answer is written, so a client that has its answer can rely on
        // finding the request in requests().
        requests.push_back(rec);
      }
      changed();
      if (!co_await answer(sock, reply, rec.method == "HEAD")) break;
      if (!keep_alive) break;
    }
    // Errors are ignored because the client may have closed already. The connection counts as
    // closed only after the socket really is.
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    {
      std::lock_guard lk(mu);
      ++closed;
    }
    changed();
  }
};

// The order matters. The script is set before the thread exists and so needs no lock, and the
// accept loop is queued first because run() would return at once without work. The acceptor is
// already listening, so clients can connect as soon as this returns. The thread keeps its own
// reference to the Impl.
FakeUpstream::FakeUpstream(Script script) : impl_(std::make_shared<Impl>()) {
  impl_->script = std::move(script);
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

// After stop() the suspended coroutines are not resumed, so connections still open are never
// counted as closed. The join is required: destroying a running std::thread ends the program.
FakeUpstream::~FakeUpstream() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeUpstream::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeUpstream::route(std::string path, Reply reply) {
  std::lock_guard lk(impl_->mu);
  impl_->routes[std::move(path)] = std::move(reply);
}

// Takes effect with the next request that is looked up; an answer under way keeps its reply.
void FakeUpstream::set_script(Script script) {
  std::lock_guard lk(impl_->mu);
  impl_->script = std::move(script);
}

std::vector<RecordedRequest> FakeUpstream::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

std::size_t FakeUpstream::request_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests.size();
}

std::size_t FakeUpstream::connections_opened() const {
  std::lock_guard lk(impl_->mu);
  return impl_->opened;
}

std::size_t FakeUpstream::connections_closed() const {
  std::lock_guard lk(impl_->mu);
  return impl_->closed;
}

std::uint64_t FakeUpstream::body_bytes_written() const {
  std::lock_guard lk(impl_->mu);
  return impl_->body_bytes;
}

// pred runs without mu held, so it may call the getters. It is checked before the deadline, so
// even a zero timeout gives it one try.
bool FakeUpstream::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lk(impl_->mu);
    // A change between the check and this wait sends its wake-up too early to be seen. The 10 ms
    // limit bounds that loss and also picks up conditions that the server does not signal.
    impl_->cv.wait_for(lk, std::chrono::milliseconds(10));
  }
}

}  // namespace tollmark::test
