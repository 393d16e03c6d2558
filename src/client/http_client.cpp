/*
 * Runs requests over a set of transfer engines and hands the answers back to coroutines. send()
 * picks an engine, sets a Transfer up on the caller's thread and posts it to the engine's strand.
 * wait_head() waits for the head and passes the same Transfer to the Body, from which next() and
 * read_all() pull chunks. Both waiting loops look at the transfer first and wait only when there
 * is nothing to take.
 */
#include "client/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <type_traits>

#include "asio/cpus.hpp"
#include "client/curl_share.hpp"
#include "client/engine.hpp"
#include "client/transfer.hpp"

namespace asio = boost::asio;

namespace tollmark::client {

// ---- Body ----

Body& Body::operator=(Body&& other) noexcept {
  // Overwriting a body drops the transfer it held, so that one is cancelled first; the self check
  // keeps a self-assignment from cancelling a live transfer.
  if (this != &other) {
    if (transfer_) transfer_->cancel();
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

Body::~Body() {
  if (transfer_) transfer_->cancel();
}

void Body::cancel() {
  if (transfer_) transfer_->cancel();
}

namespace {

// Holds its own pointer, so the transfer lives on if the Body is destroyed during the wait. Chunks
// "ab" and "cd" before the end make read_all() return "abcd", while next() gives "ab", "cd", then
// nullopt.
template <class Out>
asio::awaitable<result<Out, ClientError>> pull(std::shared_ptr<detail::Transfer> t, bool all) {
  using Taken = detail::Transfer::Taken;
  std::string collected;
  for (;;) {
    Taken taken = t->take_chunk(all);
    if (auto* chunk = std::get_if<std::string>(&taken)) {
      if constexpr (std::is_same_v<Out, std::string>) {
        collected += *chunk;
        continue;
      } else {
        co_return Out(std::move(*chunk));
      }
    }
    if (std::holds_alternative<detail::Transfer::End>(taken)) {
      if constexpr (std::is_same_v<Out, std::string>) co_return std::move(collected);
      else co_return Out(std::nullopt);
    }
    // Buffered chunks come out before the failure, so next() still delivers them, while read_all()
    // drops what it collected.
    if (auto* err = std::get_if<ClientError>(&taken)) co_return fail(std::move(*err));
    // No wake-up is lost after take_chunk(): start_wait() checks readiness again under the mutex
    // and completes the wait if something has arrived.
    auto [ec] = co_await t->wait(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      t->cancel();
      co_return fail(ClientError(ClientError::Kind::Body, t->url(), {"operation was canceled"}));
    }
  }
}

}  // namespace

asio::awaitable<result<std::optional<std::string>, ClientError>> Body::next() {
  if (!transfer_) co_return std::optional<std::string>();
  co_return co_await pull<std::optional<std::string>>(transfer_, false);
}

asio::awaitable<result<std::string, ClientError>> Body::read_all() {
  if (!transfer_) co_return std::string();
  co_return co_await pull<std::string>(transfer_, true);
}

// ---- HttpClient ----

result<std::shared_ptr<HttpClient>, ClientError> HttpClient::create(asio::any_io_executor executor,
                                                                    ClientOptions options) {
  unsigned count = options.engines ? options.engines : std::min(available_cpus(), 8u);
  // Repeating one executor makes front() equal back() in build(), which leaves per_thread_ off.
  // With options.engines at 0, 16 CPUs give 8 engines and 4 give 4.
  std::vector<asio::any_io_executor> executors(count, executor);
  return create(executors, std::move(options));
}

result<std::shared_ptr<HttpClient>, ClientError> HttpClient::create(const std::vector<asio::any_io_executor>& executors,
                                                                    ClientOptions options) {
  if (executors.empty()) return fail(ClientError(ClientError::Kind::Builder, "", {"no executor to run transfers on"}));
  auto shared = detail::CurlShare::create();
  if (!shared) return fail(ClientError(ClientError::Kind::Builder, "", {"could not initialise libcurl"}));
  auto settings = std::make_shared<detail::TransferSettings>();
  settings->options = options;
  settings->proxy = options.proxy ? *options.proxy : ProxySettings::from_env();
  settings->share = shared->handle();
  return build(executors, std::move(options), std::move(shared), std::move(settings));
}

result<std::shared_ptr<HttpClient>, ClientError> HttpClient::build(
    const std::vector<asio::any_io_executor>& executors, ClientOptions options,
    std::shared_ptr<detail::CurlShare> shared, std::shared_ptr<detail::TransferSettings> settings) {
  std::vector<std::shared_ptr<detail::Engine>> engines;
  for (const auto& executor : executors) {
    auto e = std::make_shared<detail::Engine>(executor, shared);
    if (!e->init()) return fail(ClientError(ClientError::Kind::Builder, "", {"could not create a transfer engine"}));
    e->settings = settings;
    engines.push_back(std::move(e));
  }
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(options), std::move(engines)));
  // Several contexts, one engine each: a request takes the engine of its own thread.
  client->per_thread_ = executors.size() > 1 && executors.front() != executors.back();
  return client;
}

HttpClient::HttpClient(ClientOptions options, std::vector<std::shared_ptr<detail::Engine>> engines)
    : options_(std::move(options)), engines_(std::move(engines)) {}

HttpClient::~HttpClient() {
  // The captured pointer keeps the engine alive until shutdown() has run on its strand; the
  // destructor does not wait for that.
  for (auto& e : engines_) asio::post(e->strand(), [e] { e->shutdown(); });
}

detail::Engine& HttpClient::pick_engine() {
  // The calling thread's own engine: the request then never leaves its thread. Several
  // engines on one context share the work as below.
  if (per_thread_) {
    for (auto& e : engines_) {
      if (e->runs_in_this_thread()) {
        e->active().fetch_add(1, std::memory_order_relaxed);
        return *e;
      }
    }
  }
  // The least busy engine, the first one on ties: light load keeps to one connection pool.
  detail::Engine* best = engines_.front().get();
  unsigned best_load = best->active().load(std::memory_order_relaxed);
  // Loads 3, 1, 1 pick the second engine, as only a smaller load replaces the best; 0 ends the
  // scan. Callers at the same moment may pick the same engine.
  for (std::size_t i = 1; i < engines_.size() && best_load > 0; ++i) {
    unsigned load = engines_[i]->active().load(std::memory_order_relaxed);
    if (load < best_load) {
      best = engines_[i].get();
      best_load = load;
    }
  }
  best->active().fetch_add(1, std::memory_order_relaxed);
  return *best;
}

asio::awaitable<result<Response, ClientError>> HttpClient::failed(ClientError e) { co_return fail(std::move(e)); }

// Not a coroutine itself: the transfer is set up and posted during the call, before the result is
// awaited. Early errors go through failed() so that they too arrive by co_await.
asio::awaitable<result<Response, ClientError>> HttpClient::send(Request request) {
  using K = ClientError::Kind;
  // setup() raises the time-out given to curl to at least 1 ms, so zero has to be refused here.
  if (options_.total_timeout && options_.total_timeout->count() <= 0)
    return failed(ClientError(K::Request, std::move(request.url), {"operation timed out"}, false, true));

  detail::Engine& engine = pick_engine();
  auto t = std::make_shared<detail::Transfer>(engine.shared_from_this(), std::move(request), engine.settings);
  if (auto err = t->setup()) {
    // The transfer never reaches the engine, so the load added by pick_engine() is taken back
    // here.
    engine.active().fetch_sub(1, std::memory_order_relaxed);
    return failed(std::move(*err));
  }
  asio::post(engine.strand(), [t, e = engine.shared_from_this()] { e->add(t); });
  return wait_head(std::move(t));
}

asio::awaitable<result<Response, ClientError>> HttpClient::wait_head(std::shared_ptr<detail::Transfer> t) {
  for (;;) {
    auto head = t->take_head();
    // A ready head wins over a failure: a transfer that broke off after its head still gives a
    // Response, and the error comes from the body. Taking the head also switches the readiness
    // test to chunks.
    if (auto* h = std::get_if<ResponseHead>(&head)) {
      Response res;
      res.status = h->status;
      res.headers = std::move(h->headers);
      res.body = Body(t);
      co_return res;
    }
    if (auto* err = std::get_if<ClientError>(&head)) co_return fail(std::move(*err));
    auto [ec] = co_await t->wait(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      t->cancel();
      co_return fail(ClientError(ClientError::Kind::Request, t->url(), {"operation was canceled"}));
    }
  }
}

}  // namespace tollmark::client
