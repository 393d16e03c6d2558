/*
 * Tests whether a host accepts TCP connections and logs the verdict. tcp_probe races connect_to,
 * which resolves the name and tries its addresses, against a timer. Failures travel as values up
 * to tcp_probe, which turns them into log lines.
 */
#include "chat/probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <system_error>
#include <utility>

#include "errors/errors.hpp"
#include "errors/result.hpp"
#include "logging/log.hpp"
#include "logging/task_failure.hpp"

namespace tollmark::chat {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Makes asio operations return their error code in a tuple instead of throwing it.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// The display text of a failed resolve or connect: operating-system errors in their usual
// form ("Connection refused (os error 111)"), resolver errors with their own message.
std::string failure_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return IoError::from_errno(ec.value()).display();
  return "failed to lookup address information: " + ec.message();
}

// A connected socket, or the text of the failure.
net::awaitable<result<tcp::socket, std::string>> connect_to(std::string_view address) {
  auto executor = co_await net::this_coro::executor;
  // The last colon splits host and port, as an IPv6 host has colons of its own: "[::1]:443" gives
  // "[::1]" and "443", and the brackets are then removed for the resolver.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) co_return fail(std::string("invalid socket address"));
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, use_tuple);
  if (rec) co_return fail(failure_text(rec));
  if (endpoints.empty()) co_return fail(std::string("could not resolve to any address"));

  boost::system::error_code last;
  for (const auto& entry : endpoints) {
    // Each address gets a fresh socket; one from a failed attempt is closed when it leaves the
    // scope.
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(entry.endpoint(), use_tuple);
    if (!ec) co_return std::move(socket);
    last = ec;
    // The attempt was cancelled, as happens when the deadline wins, so further addresses are not
    // tried.
    if (ec == net::error::operation_aborted) break;
  }
  // Only the last attempt's error is reported; `endpoints` is not empty, so `last` has been set.
  co_return fail(failure_text(last));
}

}  // namespace

net::awaitable<void> tcp_probe(std::string address, std::chrono::milliseconds limit) {
  using namespace net::experimental::awaitable_operators;
  auto executor = co_await net::this_coro::executor;
  net::steady_timer deadline(executor, limit);
  // The first side to finish cancels the other. A failed connect is returned, not thrown, so it
  // also ends the race, with index 0; index 1 means the timer ran out.
  auto outcome = co_await (connect_to(address) || deadline.async_wait(use_tuple));
  if (outcome.index() == 1) {
    logging::error(logging::kServerTarget, "TCP probe {} → timed out (5s)", address);
    co_return;
  }
  auto& connected = std::get<0>(outcome);
  if (!connected) {
    logging::error(logging::kServerTarget, "TCP probe {} → unreachable: {}", address, connected.error());
    co_return;
  }
  boost::system::error_code ignored;
  connected->close(ignored);
  logging::info(logging::kServerTarget, "TCP probe {} → reachable", address);
}

void spawn_tcp_probe(const net::any_io_executor& executor, std::string_view address) {
  net::co_spawn(executor, tcp_probe(std::string(address)),
                logging::on_task_failure(logging::kServerTarget, "TCP probe task"));
}

}  // namespace tollmark::chat
