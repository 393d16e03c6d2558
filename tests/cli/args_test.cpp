/*
 * Runs command lines through Args::parse and checks the outcome to the letter. A call ends in one
 * of two ways: parsed options, or an exit request holding a status, an output choice and the full
 * text to print. Help and version take the second way too, with status 0 and standard output,
 * while refusals use status 2 and standard error. Most cases sit in tables and go through a small
 * helper that puts a program path in front; the last test calls the argc and argv form directly.
 */
#include "cli/args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tollmark {
namespace {

// The vector is taken by value, so inserting the program path does not touch the caller's table.
// The path has directories in it on purpose for the expected texts: the usage line shows only its
// last part, tollmark.
result<Args, cli::ExitRequest> parse(std::vector<std::string_view> argv) {
  argv.insert(argv.begin(), "/usr/local/bin/tollmark");
  return Args::parse(std::span<const std::string_view>(argv));
}

// Each refusal ends with this tail, so the table below stores only the part before it.
constexpr std::string_view kUsageTail = "Usage: tollmark [OPTIONS]\n\nFor more information, try '--help'.\n";

// A long option is split at its first equals sign, so "--config=x=y" gives "x=y", and an empty
// value is accepted. After "-c", a double dash is skipped and the next argument becomes the value.
// Log level text is not checked against the listed levels, and it stays unset when the option is
// absent.
TEST(ArgsTest, AcceptedForms) {
  struct Case {
    const char* name;
    std::vector<std::string_view> argv;
    std::string config;
    std::optional<std::string> log_level;
  } cases[] = {
      {"no arguments", {}, "tollmark.yaml", std::nullopt},
      {"short config, separate value", {"-c", "a.yaml"}, "a.yaml", std::nullopt},
      {"long config, separate value", {"--config", "a.yaml"}, "a.yaml", std::nullopt},
      {"long config joined by =", {"--config=a.yaml"}, "a.yaml", std::nullopt},
      {"short config attached", {"-ca.yaml"}, "a.yaml", std::nullopt},
      {"short config joined by =", {"-c=a.yaml"}, "a.yaml", std::nullopt},
      {"value with = inside", {"--config=x=y"}, "x=y", std::nullopt},
      {"empty value after long =", {"--config="}, "", std::nullopt},
      {"empty separate value", {"-c", ""}, "", std::nullopt},
      {"dash alone is a value", {"-c", "-"}, "-", std::nullopt},
      {"log level warn unchanged", {"-l", "warn"}, "tollmark.yaml", "warn"},
      {"log level any text", {"--log-level", "tollmark=loud,,x"}, "tollmark.yaml", "tollmark=loud,,x"},
      {"log level joined", {"--log-level=debug"}, "tollmark.yaml", "debug"},
      {"log level attached", {"-ltrace"}, "tollmark.yaml", "trace"},
      {"both options, any order", {"-l", "error", "--config", "b.yaml"}, "b.yaml", "error"},
      {"double dash with nothing after", {"-c", "a", "--"}, "a", std::nullopt},
      {"double dash between option and value", {"-c", "--", "a"}, "a", std::nullopt},
      {"unicode value", {"-c", "konfig-\xC3\xA9.yaml"}, "konfig-\xC3\xA9.yaml", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.argv);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->config, c.config);
    EXPECT_EQ(r->log_level, c.log_level);
  }
}

// What follows an option decides the message. After "-c", a known option, a final double dash or
// the end of the line means a missing value, but an unknown one such as "-z" is reported itself.
// Repeating an option is refused even with the same value. For "--log-lvl=x" only the name before
// the equals sign is quoted. Invalid UTF-8 in a value gets a general message, while in an
// unexpected argument it is shown with replacement characters.
TEST(ArgsTest, Refusals) {
  struct Case {
    const char* name;
    std::vector<std::string_view> argv;
    std::string message;  // text before the usage tail
  } cases[] = {
      {"positional", {"serve"}, "error: unexpected argument 'serve' found\n\n"},
      {"positional after options", {"-c", "a", "b"}, "error: unexpected argument 'b' found\n\n"},
      {"positional after double dash", {"--", "-c"}, "error: unexpected argument '-c' found\n\n"},
      {"lone dash", {"-"}, "error: unexpected argument '-' found\n\n"},
      {"unknown long", {"--quiet"}, "error: unexpected argument '--quiet' found\n\n"},
      {"near miss of version", {"--verbose"},
       "error: unexpected argument '--verbose' found\n\n  tip: a similar argument exists: '--version'\n\n"},
      {"unknown long with value", {"--bogus=1"}, "error: unexpected argument '--bogus' found\n\n"},
      {"near miss gets a tip", {"--conf"},
       "error: unexpected argument '--conf' found\n\n  tip: a similar argument exists: '--config'\n\n"},
      {"near miss of log-level", {"--log-lvl=x"},
       "error: unexpected argument '--log-lvl' found\n\n  tip: a similar argument exists: '--log-level'\n\n"},
      {"unknown short", {"-x"}, "error: unexpected argument '-x' found\n\n"},
      {"unknown short in a cluster", {"-x", "-c", "a"}, "error: unexpected argument '-x' found\n\n"},
      {"missing value at end", {"-c"},
       "error: a value is required for '--config <CONFIG>' but none was supplied\n\n"},
      {"missing value before another option", {"--log-level", "--config", "a"},
       "error: a value is required for '--log-level <LOG_LEVEL>' but none was supplied\n\n"},
      {"missing value before help", {"-c", "--help"},
       "error: a value is required for '--config <CONFIG>' but none was supplied\n\n"},
      {"missing value before double dash", {"-c", "--"},
       "error: a value is required for '--config <CONFIG>' but none was supplied\n\n"},
      {"unknown option where a value was due", {"-c", "-z"}, "error: unexpected argument '-z' found\n\n"},
      {"config twice", {"-c", "a", "--config=b"},
       "error: the argument '--config <CONFIG>' cannot be used multiple times\n\n"},
      {"log level twice", {"-lwarn", "-l", "warn"},
       "error: the argument '--log-level <LOG_LEVEL>' cannot be used multiple times\n\n"},
      {"value for a flag", {"--help=yes"},
       "error: unexpected value 'yes' for '--help' found; no more were expected\n\n"},
      {"invalid UTF-8 value", {"-c", "a\xFF"}, "error: invalid UTF-8 was detected in one or more arguments\n\n"},
      {"invalid UTF-8 positional", {"a\xFF"}, "error: unexpected argument 'a\xEF\xBF\xBD' found\n\n"},
      // A sequence cut short is one replacement character, not one per byte.
      {"cut-short sequence at the end", {"a\xE2\x82"}, "error: unexpected argument 'a\xEF\xBF\xBD' found\n\n"},
      {"cut-short sequence before ASCII", {"\xE2\x82z"}, "error: unexpected argument '\xEF\xBF\xBDz' found\n\n"},
      {"cut-short sequence in a long name", {"--a\xF0\x9F\x98"},
       "error: unexpected argument '--a\xEF\xBF\xBD' found\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.argv);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 2);
    EXPECT_TRUE(r.error().to_stderr);
    // The whole text is compared, so blank lines and the final newline count as well.
    EXPECT_EQ(r.error().text, c.message + std::string(kUsageTail));
  }
}

// Arguments are handled from left to right and the first decisive one wins: "-h --bogus" prints
// help, "--bogus --help" is an error, and "-hV" prints help because h comes first in the cluster.
TEST(ArgsTest, HelpAndVersion) {
  // Compared as one string, so the column spacing between options and descriptions must match too.
  const std::string help =
      "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs\n"
      "\n"
      "Usage: tollmark [OPTIONS]\n"
      "\n"
      "Options:\n"
      "  -c, --config <CONFIG>        Configuration file path [default: tollmark.yaml]\n"
      "  -l, --log-level <LOG_LEVEL>  Log level (trace, debug, info, warn, error)\n"
      "  -h, --help                   Print help\n"
      "  -V, --version                Print version\n";
  struct Case {
    const char* name;
    std::vector<std::string_view> argv;
    std::string text;
  } cases[] = {
      {"short help", {"-h"}, help},
      {"long help", {"--help"}, help},
      {"help wins over a later bad argument", {"-h", "--bogus"}, help},
      {"help in a cluster", {"-hV"}, help},
      {"help after valid options", {"-c", "a", "--help"}, help},
      {"short version", {"-V"}, "tollmark 0.1.0\n"},
      {"long version", {"--version"}, "tollmark 0.1.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.argv);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 0);
    EXPECT_FALSE(r.error().to_stderr);
    EXPECT_EQ(r.error().text, c.text);
  }
  // An error before the help request is still an error.
  auto r = parse({"--bogus", "--help"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 2);
}

// The program name comes from the first argument with its directories removed: "./build/gw-test"
// is shown as "gw-test".
TEST(ArgsTest, UsageNamesTheProgramFile) {
  const char* argv[] = {"./build/gw-test", "--nope"};
  auto r = Args::parse(2, argv);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text,
            "error: unexpected argument '--nope' found\n\n"
            "Usage: gw-test [OPTIONS]\n\nFor more information, try '--help'.\n");
  const char* help[] = {"gw", "-h"};
  auto h = Args::parse(2, help);
  ASSERT_FALSE(h.has_value());
  // The leading newline in the search text makes sure that the usage line starts a line of its
  // own.
  EXPECT_NE(h.error().text.find("\nUsage: gw [OPTIONS]\n"), std::string::npos);
  // No program path at all: the command's own name.
  auto none = Args::parse(0, nullptr);
  // With a count of 0 and a null array there is nothing to read, and the result is the same
  // default config path as for a command line without options.
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->config, "tollmark.yaml");
}

}  // namespace
}  // namespace tollmark
