// Outgoing request building through the real client, sent to a listener of this process on
// 127.0.0.1: methods, header names and values, the URL's scheme and path-and-query come from
// the fuzzer. Each request is either refused before anything is sent, or arrives with its
// method as given and each of its headers as one line, exactly as given: never split into two
// headers, never cut. The host is always the loopback listener; no proxy is used.

#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/http_client.hpp"

namespace {

namespace net = boost::asio;
using tollmark::client::ClientError;
using tollmark::client::HttpClient;

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "client request: %s\n", what.c_str());
  std::abort();
}

// Accepts one connection at a time, keeps each request head by its x-fuzz-seq header and
// answers 204 with `connection: close`.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      fault("cannot listen on 127.0.0.1");
    port_ = ntohs(a.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  unsigned short port() const { return port_; }

  // The head of request `seq`, waiting up to `wait` for it; empty when it did not come.
  std::string take(const std::string& seq, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, wait, [&] { return heads_.count(seq) != 0; });
    auto it = heads_.find(seq);
    if (it == heads_.end()) return {};
    std::string head = std::move(it->second);
    heads_.clear();
    return head;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string in;
      char buf[8192];
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        if (in[0] == '\x16') break;  // a TLS handshake (https): no HTTP/1.1 head will come
      }
      auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = in.substr(0, end + 2);
        std::string seq;
        auto at = head.find("\r\nx-fuzz-seq: ");
        if (at != std::string::npos) seq = head.substr(at + 14, head.find("\r\n", at + 2) - at - 14);
        {
          std::lock_guard lock(mutex_);
          heads_[seq] = std::move(head);
          cv_.notify_all();
        }
        // Kept before answering: an answered request finds its head waiting.
        static constexpr std::string_view kAnswer = "HTTP/1.1 204 No Content\r\nconnection: close\r\n\r\n";
        (void)!::send(c, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
      }
      // Let the client read the answer and close first, so that an unread body sends no reset.
      ::shutdown(c, SHUT_WR);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      // Both sides are done: close without TIME_WAIT, which many short connections would pile up.
      linger off{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &off, sizeof off);
      ::close(c);
    }
  }

  int fd_ = -1;
  unsigned short port_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::string> heads_;
};

struct Harness {
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  std::shared_ptr<HttpClient> client;
  Listener listener;
  std::thread runner;

  Harness() {
    tollmark::client::ClientOptions o;
    o.engines = 1;
    o.proxy = tollmark::client::ProxySettings{};
    o.connect_timeout = std::chrono::seconds(2);
    o.total_timeout = std::chrono::seconds(5);
    auto c = HttpClient::create(ioc.get_executor(), o);
    if (!c) fault("cannot create the client");
    client = std::move(*c);
    runner = std::thread([this] { ioc.run(); });
    runner.detach();
  }
};

bool is_letters(std::string_view s) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return !s.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* h = new Harness();
  static std::uint64_t counter = 0;
  FuzzedDataProvider in(data, size);

  tollmark::client::Request req;
  req.method = in.ConsumeRandomLengthString(16);
  // Only the scheme and what follows the authority vary: the host stays the listener.
  std::string scheme = in.ConsumeBool() ? in.ConsumeRandomLengthString(8) : "http";
  if (!is_letters(scheme)) scheme = "http";
  std::string path = in.ConsumeRandomLengthString(256);
  req.url = scheme + "://127.0.0.1:" + std::to_string(h->listener.port()) + "/" + path;
  const std::string seq = std::to_string(++counter);
  req.headers.push_back({"x-fuzz-seq", seq});
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 8);
  for (std::size_t i = 0; i < count && in.remaining_bytes() != 0; ++i) {
    std::string name = in.ConsumeRandomLengthString(32);
    std::string value = in.ConsumeRandomLengthString(128);
    req.headers.push_back({std::move(name), std::move(value)});
  }
  req.body = in.ConsumeRandomLengthString(64);
  const tollmark::client::Request sent_copy = req;

  std::promise<tollmark::result<tollmark::client::Response, ClientError>> done;
  auto future = done.get_future();
  auto task = [&]() -> net::awaitable<void> {
    auto r = co_await h->client->send(std::move(req));
    if (r) (void)co_await r->body.read_all();
    done.set_value(std::move(r));
  };
  net::co_spawn(h->ioc, task(), net::detached);
  auto result = future.get();
  if (!result && result.error().is_builder()) return 0;

  // An answered request's head is already there; a failed one may have sent nothing.
  std::string head = h->listener.take(seq, result ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(0));
  if (head.empty()) {
    // Refused by curl itself (a URL it would not use, a scheme not allowed, TLS to a plain
    // listener): nothing reached the listener under this number.
    if (result) fault("an answer without a request: " + sent_copy.url);
    return 0;
  }
  // The request line: the method as given, one line.
  auto line_end = head.find("\r\n");
  std::string_view request_line(head.data(), line_end);
  if (request_line.substr(0, sent_copy.method.size() + 1) != sent_copy.method + " ")
    fault("method changed: " + std::string(request_line));
  // Each header given is one line, exactly as given, in order.
  std::vector<std::string_view> lines;
  for (std::size_t pos = line_end + 2; pos < head.size();) {
    auto e = head.find("\r\n", pos);
    lines.emplace_back(head.data() + pos, e - pos);
    pos = e + 2;
  }
  std::size_t at = 0;
  for (const auto& hd : sent_copy.headers) {
    // A value of white space only is the empty value (field values exclude surrounding white space).
    const bool blank = hd.value.find_first_not_of(" \t") == std::string::npos;
    const std::string want = blank ? hd.name + ":" : hd.name + ": " + hd.value;
    while (at < lines.size() && lines[at] != want) ++at;
    if (at == lines.size()) fault("header not sent intact: " + want + "\n" + head);
    ++at;
  }
  for (auto l : lines) {
    if (l.find('\n') != std::string_view::npos || l.find('\r') != std::string_view::npos)
      fault("a bare line break in the head:\n" + head);
  }
  return 0;
}
