#pragma once
// The start routine: command line, configuration, logging, the server and serving.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <variant>

#include "config/config.hpp"
#include "errors/errors.hpp"
#include "errors/result.hpp"
#include "main/runtime.hpp"

namespace tollmark {

// The process ends at once with this status; whatever it had to say is already written.
struct ExitNow {
  int status;
};

// Why the start routine ended: a ConfigError (configuration loading only), an AppError (every
// later step), or an immediate exit (help, version, a bad command line, a fatal set-up failure).
using StartError = std::variant<ConfigError, AppError, ExitNow>;

// Runs the start sequence and then serves until serving fails. Logging is set up on the
// thread that first resumes it; the runtime's workers are released once the listener is bound.
boost::asio::awaitable<result<void, StartError>> async_main(int argc, const char* const* argv, Runtime& runtime);

// Builds the Server from the configuration, binds, builds the router and serves.
boost::asio::awaitable<result<void, StartError>> run_server(Config config, Runtime& runtime);

}  // namespace tollmark
