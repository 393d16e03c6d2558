#pragma once
// The command line: where the configuration file is, and an optional log filter.
//
// Parsing never ends the process itself: it returns either the parsed Args or
// an ExitRequest that tells the caller what to print and with which status
// to exit (help and version: stdout, status 0; a malformed command line:
// stderr, status 2). See cli::finish for the usual way to act on it.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "errors/result.hpp"
#include "version/version.hpp"

namespace tollmark {

namespace cli {

// "Exit now with `status`, after writing `text` to stdout or stderr."
struct ExitRequest {
  int status = 0;
  std::string text;  // complete output, trailing line break included
  bool to_stderr = false;
};

}  // namespace cli

struct Args {
  // Path of the configuration file exactly as given.
  std::string config = "tollmark.yaml";
  // Filter text that overrides logging.level; any text is accepted here.
  std::optional<std::string> log_level;

  // argv[0] is the program's own path; its file name appears in the usage line.
  static result<Args, cli::ExitRequest> parse(int argc, const char* const* argv);
  // Same, over already split arguments (args[0] being the program path).
  static result<Args, cli::ExitRequest> parse(std::span<const std::string_view> args);
};

namespace cli {

inline constexpr std::string_view kCommandName = "tollmark";
inline constexpr std::string_view kAbout =
    "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs";

// The help text for a program whose file name is `bin_name`.
std::string help_text(std::string_view bin_name);
// "tollmark <version>\n" ("tollmark 0.1.0\n")
std::string version_text();

// Writes the request's text to its stream (one write, unbuffered) and returns
// its status, so main can do: `if (!args) return cli::finish(args.error());`
int finish(const ExitRequest& req);

}  // namespace cli

}  // namespace tollmark
