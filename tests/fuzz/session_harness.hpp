#pragma once
// Drives one real protocol session over an in-memory stream: a connected pair of local stream
// sockets, one end handed to the session as its socket, the other written with the fuzzer's
// bytes (then shut for writing) and read until the session lets go. No network is involved.
//
// The routes cover what the sessions do differently: a plain answer, a JSON body read under a
// small limit, a streamed answer, and a handler that reads the body it was given.

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/json_body.hpp"
#include "http/router.hpp"
#include "http/session.hpp"

namespace tollmark::fuzz {

namespace net = boost::asio;

class CountingSource final : public http::BodySource {
 public:
  net::awaitable<http::NextChunk> next() override {
    if (left_ == 0) co_return http::NextChunk(std::optional<std::string>());
    --left_;
    co_return http::NextChunk(std::optional<std::string>(std::string(left_ == 1 ? 0 : 7, 'x')));
  }

 private:
  int left_ = 3;
};

inline std::shared_ptr<const http::Router> fuzz_router() {
  using http::Request;
  using http::Response;
  std::vector<http::Route> routes;
  routes.push_back({"/health", http::any_method, [](Request) -> net::awaitable<Response> {
                      co_return http::text_response(200, "ok");
                    }});
  routes.push_back({"/echo", {"POST", "PUT"}, [](Request r) -> net::awaitable<Response> {
                      std::string body = std::to_string(r.body.size()) + " " + std::to_string(r.headers.size());
                      co_return http::text_response(200, std::move(body));
                    }, http::json_body(4096)});
  routes.push_back({"/stream", {"GET"}, [](Request) -> net::awaitable<Response> {
                      co_return http::stream_response(200, {{"content-type", "text/event-stream"}},
                                                      std::make_unique<CountingSource>());
                    }});
  routes.push_back({"/drop", http::any_method, [](Request) -> net::awaitable<Response> {
                      co_return Response(204);
                    }});
  return std::make_shared<const http::Router>(std::move(routes));
}

// Feeds `input` to one session and returns what it wrote back. `received` is what the listener
// would already have read from the socket before handing it over. `session(socket, received,
// router, options)` starts the session.
template <class Session>
std::string run_session(Session session, std::string received, std::string_view input) {
  static net::io_context ioc(1);
  static const auto router = fuzz_router();
  ioc.restart();

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  net::ip::tcp::socket server_side(ioc);
  server_side.assign(net::ip::tcp::v4(), fds[0]);
  net::local::stream_protocol::socket peer(ioc);
  peer.assign(net::local::stream_protocol(), fds[1]);

  http::ServeOptions options;
  options.header_limit = 8 * 1024;
  options.max_concurrent_streams = 16;

  bool session_done = false;
  net::co_spawn(ioc, session(std::move(server_side), std::move(received), router, options),
                [&](std::exception_ptr e) {
                  if (e) std::rethrow_exception(e);
                  session_done = true;
                });

  std::string answer;
  auto writer = [&]() -> net::awaitable<void> {
    constexpr auto tuple = net::as_tuple(net::use_awaitable);
    co_await net::async_write(peer, net::buffer(input.data(), input.size()), tuple);
    boost::system::error_code ec;
    peer.shutdown(net::socket_base::shutdown_send, ec);
  };
  auto reader = [&]() -> net::awaitable<void> {
    constexpr auto tuple = net::as_tuple(net::use_awaitable);
    char buf[16 * 1024];
    for (;;) {
      auto [ec, n] = co_await peer.async_read_some(net::buffer(buf), tuple);
      answer.append(buf, n);
      if (ec) break;
    }
  };
  net::co_spawn(ioc, writer(), net::detached);
  net::co_spawn(ioc, reader(), net::detached);
  ioc.run();
  if (!session_done) {
    std::fprintf(stderr, "session did not finish\n");
    std::abort();
  }
  return answer;
}

}  // namespace tollmark::fuzz
