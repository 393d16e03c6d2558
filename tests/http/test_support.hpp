#pragma once
// An in-process server on 127.0.0.1:0 and small clients for it: curl in a subprocess (both
// protocols) and a raw blocking socket (HTTP/1.1 framing cases).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/server.hpp"

namespace tollmark::http::testing {

class TestServer {
 public:
  explicit TestServer(std::vector<Route> routes, ServeOptions options = {}) {
    auto acceptor = listen(ioc_.get_executor(), {net::ip::address_v4::loopback(), 0});
    if (!acceptor) throw std::runtime_error("listen: " + acceptor.error().message());
    acceptor_.emplace(std::move(*acceptor));
    port_ = acceptor_->local_endpoint().port();
    router_ = std::make_shared<const Router>(std::move(routes));
    net::co_spawn(ioc_, serve(*acceptor_, router_, options), [](std::exception_ptr, std::error_code) {});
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
  std::shared_ptr<const Router> router_;
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
};

struct CommandResult {
  int exit_code = -1;
  std::string out;
};

inline CommandResult run_command(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = ::pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

enum class Protocol { http1, h2c };

inline std::string protocol_flag(Protocol p) { return p == Protocol::h2c ? "--http2-prior-knowledge" : "--http1.1"; }

struct Reply {
  int exit_code = -1;
  unsigned status = 0;
  std::string version;  // "HTTP/1.1", "HTTP/2"
  HeaderList headers;   // names lower-cased
  std::string body;

  std::string header(std::string_view name) const {
    auto v = first_value(headers, name);
    return v ? std::string(*v) : std::string("<none>");
  }
};

// Splits curl's -i output: header blocks (interim 1xx ones skipped), then the body.
inline Reply parse_reply(int exit_code, const std::string& out) {
  Reply r;
  r.exit_code = exit_code;
  std::size_t pos = 0;
  for (;;) {
    auto end = out.find("\r\n\r\n", pos);
    if (end == std::string::npos || out.compare(pos, 5, "HTTP/") != 0) break;
    std::string block = out.substr(pos, end - pos);
    pos = end + 4;
    auto line_end = block.find("\r\n");
    std::string status_line = block.substr(0, line_end);
    auto sp = status_line.find(' ');
    r.version = status_line.substr(0, sp);
    r.status = static_cast<unsigned>(std::stoul(status_line.substr(sp + 1, 3)));
    r.headers.clear();
    while (line_end != std::string::npos) {
      auto start = line_end + 2;
      line_end = block.find("\r\n", start);
      std::string line = block.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.push_back({name, value});
    }
    if (r.status >= 200) break;
  }
  r.body = out.substr(std::min(pos, out.size()));
  return r;
}

// Runs curl against the server; `args` are shell words (URL included).
inline Reply curl(Protocol p, const std::string& args) {
  auto res = run_command("curl -s -i --max-time 10 " + protocol_flag(p) + " " + args + " 2>/dev/null");
  return parse_reply(res.exit_code, res.out);
}

// A blocking loopback socket with a receive time-out.
class RawClient {
 public:
  explicit RawClient(unsigned short port, int timeout_ms = 3000) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until the peer closes (true) or the time-out passes (false).
  bool read_to_end(std::string& out) {
    char buf[65536];
    for (;;) {
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads until `out` holds `needle` (true) or the connection ends or times out (false).
  bool read_until(std::string& out, std::string_view needle) {
    char buf[65536];
    while (out.find(needle) == std::string::npos) {
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      out.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Reads what arrives within `wait_ms`: the bytes (empty when none came), or nullopt once the
  // peer has closed or reset the connection.
  std::optional<std::string> read_some(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return std::string();
    char buf[65536];
    auto n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::string();
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  // True once the peer has closed (or reset) the connection, waiting up to `wait_ms` for it.
  // Bytes that arrive meanwhile are left unread.
  bool peer_closed(int wait_ms) {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    if (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) return true;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace tollmark::http::testing
