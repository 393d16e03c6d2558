/*
 * Turns the command line into Args, or into a request to print something and exit. Parser walks
 * the arguments once from left to right; an option given without its value is remembered and takes
 * the next argument. Help, version and errors all leave through the same failure path and differ
 * only in status and output stream. The first of them ends the walk, so later arguments are not
 * looked at.
 */
#include "cli/args.hpp"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "errors/fd.hpp"
#include "text/utf8.hpp"

namespace tollmark {

namespace {

using cli::ExitRequest;

// Parser tells options apart by the address of their spec, so code must pass the two constants
// below and not copies of them.
struct OptionSpec {
  char short_name;
  std::string_view long_name;
  std::string_view display;  // how error messages name the option
};

constexpr OptionSpec kConfigOpt{'c', "config", "--config <CONFIG>"};
constexpr OptionSpec kLogLevelOpt{'l', "log-level", "--log-level <LOG_LEVEL>"};

// Every long name the parser knows, for the "similar argument" tip.
constexpr std::string_view kLongNames[] = {"config", "log-level", "help", "version"};

std::string_view file_name(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Jaro similarity, as command-line parsers use it to suggest a near option.
double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  size_t range = std::max(a.size(), b.size()) / 2;
  // The sizes are unsigned, so subtracting from 0 would wrap to a huge range. Lengths 5 and 6 give
  // 6 / 2 - 1 = 2.
  range = range > 0 ? range - 1 : 0;
  std::vector<bool> af(a.size()), bf(b.size());
  size_t matches = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    size_t lo = i > range ? i - range : 0;
    size_t hi = std::min(b.size(), i + range + 1);
    for (size_t j = lo; j < hi; ++j) {
      // Each character of b can be matched once only, so a repeated letter in a does not count the
      // same partner twice.
      if (!bf[j] && a[i] == b[j]) {
        af[i] = bf[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  size_t t = 0, j = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Both flag lists hold the same number of set entries, so the scan for the next one in b ends
    // before running off the list.
    if (!af[i]) continue;
    while (!bf[j]) ++j;
    if (a[i] != b[j]) ++t;
    ++j;
  }
  // Two swapped letters are seen as two mismatches but count as one transposition.
  t /= 2;
  double m = static_cast<double>(matches);
  return (m / a.size() + m / b.size() + (m - t) / m) / 3.0;
}

// Good for one run: the position, the seen flags and the collected result are not reset, and run
// moves the result out. The arguments are only viewed and must outlive the parser.
class Parser {
 public:
  explicit Parser(std::span<const std::string_view> args)
      : args_(args), bin_(args.empty() ? std::string(cli::kCommandName) : text::utf8_lossy(file_name(args[0]))) {}

  result<Args, ExitRequest> run() {
    bool escaped = false;  // after "--" everything is a positional argument
    for (i_ = 1; i_ < args_.size(); ++i_) {
      std::string_view a = args_[i_];
      if (pending_) {
        // A lone "-" or an empty argument is accepted as a value. After "--" anything is, so "-c
        // -- -x" sets the configuration path to "-x".
        if (a.size() > 1 && a[0] == '-' && !escaped) {
          if (a == "--") {
            escaped = true;
            continue;
          }
          // "-c --foo" complains about "--foo", while "-c -l" says that --config lacks its value.
          if (!known_option(a)) return unexpected_argument(a);
          return missing_value(*pending_);
        }
        if (auto e = set(*pending_, a)) return fail(std::move(*e));
        pending_ = nullptr;
        continue;
      }
      // The command takes no positional arguments, so whatever follows "--" is refused here unless
      // an option was still waiting for it.
      if (escaped || a.size() < 2 || a[0] != '-') return unexpected_argument(a);
      if (a == "--") {
        escaped = true;
        continue;
      }
      std::optional<ExitRequest> e = a[1] == '-' ? long_arg(a.substr(2)) : short_arg(a.substr(1));
      // Help and version also travel as failures, although their status is 0.
      if (e) return fail(std::move(*e));
    }
    if (pending_) return missing_value(*pending_);
    return std::move(args_out_);
  }

 private:
  // Whether the argument names an option this command has (an unknown one is
  // reported as such, even right after an option that still wants its value).
  static bool known_option(std::string_view a) {
    if (a.substr(0, 2) == "--") {
      // For "--config=x" the sign is at 8, and 8 - 2 leaves the six letters of "config".
      auto name = a.substr(2, a.find('=') == std::string_view::npos ? std::string_view::npos : a.find('=') - 2);
      return std::find(std::begin(kLongNames), std::end(kLongNames), name) != std::end(kLongNames);
    }
    // The caller has checked that there is a second character. Only that one is judged, so "-cfoo"
    // counts as known.
    return std::string_view("clhV").find(a[1]) != std::string_view::npos;
  }

  std::optional<ExitRequest> long_arg(std::string_view body) {
    auto eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos) value = body.substr(eq + 1);
    const OptionSpec* opt = nullptr;
    if (name == kConfigOpt.long_name) opt = &kConfigOpt;
    else if (name == kLogLevelOpt.long_name) opt = &kLogLevelOpt;
    if (opt) {
      // "--config=" sets an empty value at once. The short form differs: "-c=" drops the sign,
      // finds nothing left and waits for the next argument.
      if (value) return set(*opt, *value);
      pending_ = opt;
      return std::nullopt;
    }
    if (name == "help" || name == "version") {
      if (value) return too_many_values(*value, std::string("--").append(name));
      return name == "help" ? help() : version();
    }
    // Reached by arguments such as "--=x"; the whole argument is quoted because there is no name
    // to show.
    if (name.empty()) return unexpected_argument(args_[i_]).error;
    std::string tip;
    // A score must be above 0.7 to give a tip; exactly 0.7 is not enough while no tip is set.
    double best = 0.7;
    for (auto cand : kLongNames) {
      double c = jaro(name, cand);
      if (c > best) {  // the most similar one wins; ties keep the later name
        best = c;
        tip = cand;
      }
      else if (c == best && !tip.empty()) tip = cand;
    }
    if (!tip.empty()) tip = "  tip: a similar argument exists: '--" + tip + "'\n\n";
    return error("unexpected argument '--" + text::utf8_lossy(name) + "' found", tip);
  }

  std::optional<ExitRequest> short_arg(std::string_view cluster) {
    for (size_t k = 0; k < cluster.size(); ++k) {
      char c = cluster[k];
      if (c == 'h') return help();
      if (c == 'V') return version();
      const OptionSpec* opt = c == 'c' ? &kConfigOpt : c == 'l' ? &kLogLevelOpt : nullptr;
      if (!opt) {
        // Name the whole character, not just its first byte.
        size_t n = 1;
        while (k + n < cluster.size() && (static_cast<unsigned char>(cluster[k + n]) & 0xC0) == 0x80) ++n;
        return error("unexpected argument '-" + text::utf8_lossy(cluster.substr(k, n)) + "' found");
      }
      std::string_view rest = cluster.substr(k + 1);
      // Drops one sign only: "-c=a" and "-ca" both give "a", but "-c==a" gives "=a". Letters after
      // c or l are its value, so "-lc" sets the log level to "c".
      if (!rest.empty() && rest[0] == '=') rest.remove_prefix(1);
      if (rest.empty()) {
        pending_ = opt;
        return std::nullopt;
      }
      return set(*opt, rest);
    }
    return std::nullopt;
  }

  std::optional<ExitRequest> set(const OptionSpec& opt, std::string_view value) {
    if (!text::utf8_valid(value)) return error("invalid UTF-8 was detected in one or more arguments");
    bool& seen = &opt == &kConfigOpt ? seen_config_ : seen_log_level_;
    // Short and long forms share one flag, so "-c a --config b" is refused as well.
    if (seen) return error("the argument '" + std::string(opt.display) + "' cannot be used multiple times");
    seen = true;
    if (&opt == &kConfigOpt) args_out_.config = std::string(value);
    else args_out_.log_level = std::string(value);
    return std::nullopt;
  }

  ExitRequest help() const { return {0, cli::help_text(bin_), false}; }
  static ExitRequest version() { return {0, cli::version_text(), false}; }

  ExitRequest error(const std::string& message, const std::string& tip = {}) const {
    // A tip brings its own blank line at the end, so an empty one leaves no gap before the usage
    // text.
    std::string text = "error: " + message + "\n\n" + tip;
    text += "Usage: " + bin_ + " [OPTIONS]\n\nFor more information, try '--help'.\n";
    return {2, std::move(text), true};
  }

  // Wrapped for run, which returns a result; the option methods return the bare ExitRequest that
  // error builds.
  unexpected<ExitRequest> unexpected_argument(std::string_view a) const {
    return fail(error("unexpected argument '" + text::utf8_lossy(a) + "' found"));
  }
  unexpected<ExitRequest> missing_value(const OptionSpec& opt) const {
    return fail(error("a value is required for '" + std::string(opt.display) + "' but none was supplied"));
  }
  ExitRequest too_many_values(std::string_view value, const std::string& name) const {
    return error("unexpected value '" + text::utf8_lossy(value) + "' for '" + name + "' found; no more were expected");
  }

  std::span<const std::string_view> args_;
  std::string bin_;
  size_t i_ = 0;
  // Set while an option waits for its value, null otherwise.
  const OptionSpec* pending_ = nullptr;
  bool seen_config_ = false;
  bool seen_log_level_ = false;
  Args args_out_;
};

}  // namespace

result<Args, cli::ExitRequest> Args::parse(std::span<const std::string_view> args) {
  return Parser(args).run();
}

result<Args, cli::ExitRequest> Args::parse(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  // A negative count converted to size_t would ask for an enormous reservation.
  args.reserve(argc > 0 ? static_cast<size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return parse(std::span<const std::string_view>(args));
}

namespace cli {

std::string help_text(std::string_view bin_name) {
  std::string t(kAbout);
  t += "\n\nUsage: ";
  t += bin_name;
  // The default path is written out by hand here and has to be kept equal to the initial value of
  // Args::config.
  t +=
      " [OPTIONS]\n"
      "\n"
      "Options:\n"
      "  -c, --config <CONFIG>        Configuration file path [default: tollmark.yaml]\n"
      "  -l, --log-level <LOG_LEVEL>  Log level (trace, debug, info, warn, error)\n"
      "  -h, --help                   Print help\n"
      "  -V, --version                Print version\n";
  return t;
}

std::string version_text() { return std::string(kCommandName) + " " + std::string(kVersion) + "\n"; }

int finish(const ExitRequest& req) {
  write_all(req.to_stderr ? STDERR_FILENO : STDOUT_FILENO, req.text);
  return req.status;
}

}  // namespace cli

}  // namespace tollmark
