#include "http/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>

#include "http/session.hpp"
#include "logging/log.hpp"
#include "logging/task_failure.hpp"

namespace tollmark::http {

using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

std::error_code to_std(const error_code& ec) { return static_cast<std::error_code>(ec); }

// A strand built straight over the io_context's executor when there is one: each completion
// then goes through one layer of type erasure rather than two.
net::any_io_executor connection_strand(const net::any_io_executor& executor) {
  if (auto* io = executor.target<net::io_context::executor_type>()) return net::make_strand(*io);
  return net::make_strand(executor);
}

// The sniff's deadline, shared with its timer's handler, which may run on another thread.
struct SniffDeadline {
  std::mutex mutex;
  bool active = true;
  int fd = -1;
};

void arm_sniff_timer(net::steady_timer& timer, const std::shared_ptr<SniffDeadline>& sniff,
                     std::chrono::steady_clock::time_point deadline) {
  timer.expires_at(deadline);  // a wait still pending ends with operation_aborted
  timer.async_wait([sniff](error_code ec) {
    std::lock_guard lock(sniff->mutex);
    if (!ec && sniff->active) ::shutdown(sniff->fd, SHUT_RDWR);
  });
}

// Reads until the bytes seen either differ from the HTTP/2 preface or hold all of it.
net::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router, ServeOptions options) {
  std::string received;
  bool h2 = false;
  // The sniff is bounded like a request head: a peer that sends nothing is dropped after the
  // idle time, one that has begun after the head time. The connection runs on no strand, so
  // the handler only shuts the socket down (the read then ends), and only while the sniff is
  // still going on.
  auto sniff = std::make_shared<SniffDeadline>();
  sniff->fd = socket.native_handle();
  net::steady_timer deadline(socket.get_executor());
  arm_sniff_timer(deadline, sniff, std::chrono::steady_clock::now() + options.idle_timeout);
  std::chrono::steady_clock::time_point started;
  for (;;) {
    auto n = std::min(received.size(), detail::kH2Preface.size());
    bool differs = received.compare(0, n, detail::kH2Preface.substr(0, n)) != 0;
    if (differs) break;
    if (n >= detail::kH2Preface.size()) {
      h2 = true;
      break;
    }
    char buf[4096];
    auto [ec, got] = co_await socket.async_read_some(net::buffer(buf), use_tuple);
    if (ec) {
      std::lock_guard lock(sniff->mutex);
      sniff->active = false;
      co_return;
    }
    if (received.empty()) {
      started = std::chrono::steady_clock::now();
      // Still a possible preface after the first bytes: from here the head time applies.
      if (detail::kH2Preface.starts_with(std::string_view(buf, std::min(got, detail::kH2Preface.size()))) &&
          got < detail::kH2Preface.size())
        arm_sniff_timer(deadline, sniff, std::min(deadline.expiry(), started + options.head_timeout));
    }
    received.append(buf, got);
  }
  {
    std::lock_guard lock(sniff->mutex);
    sniff->active = false;
  }
  deadline.cancel();
  if (h2) {
    // The HTTP/2 session runs several coroutines per connection (reader, writer, one per
    // stream) that share nghttp2's state: they get a strand, and the socket moves onto it.
    error_code ec;
    auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) co_return;
    auto strand = connection_strand(socket.get_executor());
    tcp::socket on_strand(strand, protocol, socket.release(ec));
    if (ec) co_return;
    auto session = detail::serve_h2(std::move(on_strand), std::move(received), std::move(router), options);
    co_await net::co_spawn(strand, std::move(session), net::use_awaitable);
  } else {
    co_await detail::serve_h1(std::move(socket), std::move(received), started, std::move(router), options);
  }
}

// Accept failures that concern one attempt, not the listener.
bool transient_accept_error(const error_code& ec) {
  switch (ec.value()) {
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EINTR:
    case EAGAIN:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

bool needs_backoff(const error_code& ec) {
  return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
}

}  // namespace

result<tcp::acceptor, std::error_code> listen(const net::any_io_executor& executor, const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(to_std(ec));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail(to_std(ec));
  acceptor.bind(endpoint, ec);
  if (ec) return fail(to_std(ec));
  acceptor.listen(1024, ec);
  if (ec) return fail(to_std(ec));
  return acceptor;
}

net::awaitable<std::error_code> serve(tcp::acceptor& acceptor, std::shared_ptr<const Router> router,
                                      ServeOptions options) {
  std::vector<net::any_io_executor> workers{acceptor.get_executor()};
  co_return co_await serve(acceptor, std::move(workers), std::move(router), options);
}

net::awaitable<std::error_code> serve(tcp::acceptor& acceptor, std::vector<net::any_io_executor> workers,
                                      std::shared_ptr<const Router> router, ServeOptions options) {
  if (workers.empty()) workers.push_back(acceptor.get_executor());
  net::steady_timer backoff(acceptor.get_executor());
  std::size_t turn = 0;
  for (;;) {
    const net::any_io_executor& executor = workers[turn];
    auto [ec, socket] = co_await acceptor.async_accept(executor, use_tuple);
    if (ec) {
      if (!transient_accept_error(ec)) co_return to_std(ec);
      if (needs_backoff(ec)) {
        logging::error(logging::kServerTarget, "accept error: {}", ec.message());
        backoff.expires_after(std::chrono::milliseconds(100));
        co_await backoff.async_wait(use_tuple);
      }
      continue;
    }
    turn = (turn + 1) % workers.size();
    error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    net::co_spawn(socket.get_executor(), serve_connection(std::move(socket), router, options),
                  logging::on_task_failure(logging::kServerTarget, "connection task"));
  }
}

}  // namespace tollmark::http
