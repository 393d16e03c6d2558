// Mock chat upstream for the streaming benchmark: every POST gets a server-sent-event stream of
// EVENTS events (or "max_tokens" of the request body, when it has one), one every INTERVAL ms,
// in chunked HTTP/1.1 on a keep-alive connection.
//
//   mock_upstream PORT [EVENTS=200] [INTERVAL_MS=5] [THREADS=4]

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sse_events.hpp"

namespace net = boost::asio;
using tcp = net::ip::tcp;
// Completions return the error code as the first tuple element instead of throwing, which is why
// each co_await below is unpacked and tested.
constexpr auto tok = net::as_tuple(net::use_awaitable);

// Both settings are written by main before the other threads start and are only read afterwards,
// so they need no lock.
int g_events = 200;
std::chrono::milliseconds g_interval{5};

// Frames one HTTP chunk: size in hex, CRLF, data, CRLF. A 99-byte event gets the size line "63".
// Empty data would produce the zero-size chunk that ends the body.
std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

net::awaitable<void> serve(tcp::socket sock) {
  sock.set_option(tcp::no_delay(true));
  // Lives across requests: bytes read beyond one request stay here as the start of the next.
  std::string in;
  char buf[8192];
  net::steady_timer timer(sock.get_executor());
  for (;;) {
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      auto [ec, n] = co_await sock.async_read_some(net::buffer(buf), tok);
      if (ec) co_return;
      in.append(buf, n);
    }
    std::size_t length = 0;
    // Both spellings are 15 characters long, hence the offset. A match after the head is ignored,
    // since it would be body text; with no such header the length stays 0.
    for (const char* name : {"content-length:", "Content-Length:"}) {
      auto at = in.find(name);
      if (at != std::string::npos && at < head_end) length = std::strtoul(in.c_str() + at + 15, nullptr, 10);
    }
    while (in.size() < head_end + 4 + length) {
      auto [ec, n] = co_await sock.async_read_some(net::buffer(buf), tok);
      if (ec) co_return;
      in.append(buf, n);
    }
    const std::string body = in.substr(head_end + 4, length);
    in.erase(0, head_end + 4 + length);
    int events = g_events;
    // The searched text is 13 characters long, so the number is read from right behind the colon.
    if (auto at = body.find("\"max_tokens\":"); at != std::string::npos) events = std::atoi(body.c_str() + at + 13);

    std::string head = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";
    auto [hec, hn] = co_await net::async_write(sock, net::buffer(head), tok);
    if (hec) co_return;
    for (int i = 0; i < events; ++i) {
      // The wait comes before each event, including the first, so 200 events at 5 ms take at least
      // one second.
      timer.expires_after(g_interval);
      co_await timer.async_wait(tok);
      std::string c = chunk(tollmark::bench::sse_event(i));
      auto [ec, n] = co_await net::async_write(sock, net::buffer(c), tok);
      if (ec) co_return;
    }
    // The usage event and [DONE] share one chunk, and the zero-size chunk behind it ends the body
    // while the connection stays open for another request.
    std::string tail = chunk(tollmark::bench::sse_final(events)) + "0\r\n\r\n";
    auto [ec, n] = co_await net::async_write(sock, net::buffer(tail), tok);
    if (ec) co_return;
  }
}

net::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(tok);
    if (ec) continue;
    // Each connection gets its own coroutine that owns the socket and does one step at a time, so
    // its buffer and timer are never used by two threads at once.
    net::co_spawn(acceptor.get_executor(), serve(std::move(sock)), net::detached);
  }
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mock_upstream PORT [EVENTS] [INTERVAL_MS] [THREADS]\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  if (argc > 2) g_events = std::atoi(argv[2]);
  if (argc > 3) g_interval = std::chrono::milliseconds(std::atoi(argv[3]));
  const int threads = argc > 4 ? std::atoi(argv[4]) : 4;
  net::io_context ioc(threads);
  tcp::acceptor acceptor(ioc, {net::ip::make_address("127.0.0.1"), port});
  acceptor.listen(4096);
  net::co_spawn(ioc, accept_loop(acceptor), net::detached);
  std::vector<std::thread> pool;
  // The loop starts at 1 because the main thread also runs the context: 4 threads means 3 started
  // here.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
}
