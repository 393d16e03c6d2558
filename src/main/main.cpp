// Process entry: builds the runtime, drives the start routine on the main thread, and turns
// its outcome into the exit status (0 served and ended, 1 start-up error, 2 bad command line,
// 101 unrecoverable failure).

#include <signal.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "asio/cpus.hpp"
#include "errors/fd.hpp"
#include "main/runtime.hpp"
#include "main/start.hpp"

namespace {

struct DebugForm {
  std::string operator()(const tollmark::ConfigError& e) const { return e.debug(); }
  std::string operator()(const tollmark::AppError& e) const { return e.debug(); }
  std::string operator()(const tollmark::ExitNow&) const { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace tollmark;

  // A reader of standard output that goes away (tollmark | head) must not end the gateway:
  // writes to a closed pipe fail with EPIPE instead of raising SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);

  auto runtime = Runtime::build(available_cpus());
  if (!runtime) {
    write_all(STDERR_FILENO, fmt::format("Failed building the Runtime: {}\n", runtime.error()));
    return 101;
  }
  Runtime& rt = **runtime;

  std::optional<result<void, StartError>> outcome;
  std::exception_ptr crashed;
  boost::asio::co_spawn(rt.context(), async_main(argc, argv, rt),
                        [&](std::exception_ptr e, result<void, StartError> r) {
                          if (e)
                            crashed = e;
                          else
                            outcome.emplace(std::move(r));
                          rt.context().stop();
                        });
  rt.run();
  rt.stop();

  if (crashed) {
    // An exception escaping the start routine is a bug: say what it was and end as a
    // failure that cannot be recovered from.
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(crashed);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    write_all(STDERR_FILENO, fmt::format("the start routine failed: {}\n", what));
    return 101;
  }
  if (!outcome) return 101;
  if (outcome->has_value()) return 0;
  const StartError& error = outcome->error();
  if (const auto* exit = std::get_if<ExitNow>(&error)) return exit->status;
  write_all(STDERR_FILENO, fmt::format("Error: {}\n", std::visit(DebugForm{}, error)));
  return 1;
}
