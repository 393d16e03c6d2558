#pragma once
// The gateway's HTTP front (listener, both protocols, router) in-process on 127.0.0.1:0, served
// by four threads, for tests that give it their own routes. Link tollmark::test_support.
//
//   test::TestServer server({{"/get", {"GET"}, handler}}, {.idle_timeout = 300ms});
//   test::RawClient c(server.port());

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/listener.hpp"

namespace tollmark::test {

namespace net = boost::asio;

class TestServer {
 public:
  explicit TestServer(std::vector<http::Route> routes, http::ServeOptions options = {}) {
    auto acceptor = http::listen(ioc_.get_executor(), {net::ip::address_v4::loopback(), 0});
    if (!acceptor) throw std::runtime_error("listen: " + acceptor.error().message());
    acceptor_.emplace(std::move(*acceptor));
    port_ = acceptor_->local_endpoint().port();
    router_ = std::make_shared<const http::Router>(std::move(routes));
    net::co_spawn(ioc_, http::serve(*acceptor_, router_, options), [](std::exception_ptr, std::error_code) {});
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~TestServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  unsigned short port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  net::io_context ioc_;
  std::optional<net::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<const http::Router> router_;
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace tollmark::test
