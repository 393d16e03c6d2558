/*
 * Takes the process from its command line to a serving listener as one coroutine chain, where the
 * first step to fail ends the chain with a StartError. async_main() parses the arguments, loads
 * the configuration and sets up logging, then hands the configuration to run_server(), which
 * builds the server, binds and serves. The order matters: logging needs the loaded configuration,
 * and failures before or during its set-up cannot be logged, so they are returned or written to
 * standard error.
 */
#include "main/start.hpp"

#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "cli/args.hpp"
#include "errors/fd.hpp"
#include "http/router.hpp"
#include "http/listener.hpp"
#include "logging/log.hpp"
#include "server/routes.hpp"
#include "state/socket_address.hpp"
#include "state/state.hpp"
#include "version/version.hpp"

namespace tollmark {

namespace net = boost::asio;

net::awaitable<result<void, StartError>> run_server(Config config, Runtime& runtime) {
  auto executor = runtime.context().get_executor();

  const auto workers = runtime.executors();
  auto server = Server::make(std::move(config), workers);
  if (!server) co_return fail(StartError(std::move(server).error()));

  auto acceptor = http::listen(executor, server->bind_addr);
  if (!acceptor) co_return fail(StartError(AppError::io(IoError::from_errno(acceptor.error().value()))));

  // Comes after the bind, so the line appears only when the address was really obtained.
  logging::info(logging::kServerTarget, "Starting TOLLMARK proxy server on {}", display_socket_addr(server->bind_addr));

  auto router_state = AppState::try_clone(server->state, executor);
  if (!router_state) {
    write_all(STDERR_FILENO, fmt::format("Failed to clone pipeline: {}\n", router_state.error().debug()));
    co_return fail(StartError(ExitNow{101}));
  }
  auto shared_state = std::make_shared<const AppState>(std::move(*router_state));
  auto router = std::make_shared<const http::Router>(route_table(shared_state));

  // Released only once the router is complete, so no worker runs during set-up. It must come
  // before serve(), which is given the workers' executors: work posted to a parked worker's
  // context would not run.
  runtime.release_workers();
  std::error_code failure = co_await http::serve(*acceptor, workers, router);
  if (failure) {
    auto error = IoError::custom(IoErrorKind::Other, fmt::format("Server error: {}", failure.message()));
    co_return fail(StartError(AppError::io(std::move(error))));
  }
  co_return result<void, StartError>{};
}

net::awaitable<result<void, StartError>> async_main(int argc, const char* const* argv, Runtime& runtime) {
  auto args = Args::parse(argc, argv);
  if (!args) co_return fail(StartError(ExitNow{cli::finish(args.error())}));

  auto loaded = Config::load(args->config);
  if (!loaded) co_return fail(StartError(std::move(loaded).error()));

  // A level given on the command line wins over the configured one. The reference may point into
  // loaded->config, so it must not be used after the move below.
  const std::string& filter = args->log_level ? *args->log_level : loaded->config.logging.level;
  auto log_guard = logging::setup(filter, loaded->config.logging.file);
  if (!log_guard) {
    write_all(STDERR_FILENO, log_guard.error() + "\n");
    co_return fail(StartError(ExitNow{101}));
  }

  logging::info(logging::kTarget, "Starting TOLLMARK v{}", kVersion);
  logging::info(logging::kTarget, "Configuration loaded from: {}", loaded->path);

  // The await keeps log_guard alive in this coroutine's frame for as long as the server runs.
  auto served = co_await run_server(std::move(loaded->config), runtime);
  // log_guard goes out of scope here: the file writer flushes what is still queued.
  co_return served;
}

}  // namespace tollmark
