// Start-up through the real executable: exit statuses, the exact "Error: " lines, and which
// start-up lines reach standard output.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/gateway.hpp"
#include "e2e/process.hpp"
#include "support/loopback.hpp"

namespace tollmark::e2e {
namespace {

constexpr const char* kStartLine = "INFO ThreadId(01) tollmark: Starting TOLLMARK v0.1.0\n";

// Runs the gateway in a fresh working directory whose HOME has no configuration folder, so the
// search finds only what a case puts there.
struct Sandbox {
  TempDir dir;
  SpawnOptions spawn(std::vector<std::string> args) const {
    SpawnOptions o;
    o.argv = {gateway_binary()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir.path();
    o.env["HOME"] = dir.path() + "/home";
    o.env["XDG_CONFIG_HOME"] = std::nullopt;
    o.env["NO_COLOR"] = "1";
    return o;
  }
};

int count_lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

TEST(StartupTest, FailuresPrintTheDebugFormAndExitWithOne) {
  struct Case {
    const char* name;
    const char* config;  // nullptr: no file is written
    std::string stderr_text;
    bool logs_start_lines;  // the two INFO lines come before the failure
  };
  const Case cases[] = {
      {"no configuration anywhere", nullptr,
       "Error: NotFound(\"Configuration file not found: tollmark.yaml. Create one from config/default.yaml\")\n",
       false},
      {"validation", "image_pipeline:\n  jpeg_quality: 0\n",
       "Error: Validation(\"image_pipeline.jpeg_quality must be between 1 and 100\")\n", false},
      {"empty bind", "server:\n  bind: \"\"\n", "Error: Validation(\"server.bind must not be empty\")\n", false},
      {"host name instead of an address", "server:\n  bind: \"localhost:8080\"\n",
       "Error: Config(Validation(\"Invalid bind address: invalid socket address syntax\"))\n", true},
      {"address without a port", "server:\n  bind: \"127.0.0.1\"\n",
       "Error: Config(Validation(\"Invalid bind address: invalid socket address syntax\"))\n", true},
      {"IPv6 address without brackets", "server:\n  bind: \"::1:8080\"\n",
       "Error: Config(Validation(\"Invalid bind address: invalid socket address syntax\"))\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    if (c.config) box.dir.write("tollmark.yaml", c.config);
    auto r = run(box.spawn({}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.stderr_text);
    if (c.logs_start_lines) {
      EXPECT_EQ(count_lines(r.out), 2) << r.out;
      EXPECT_NE(r.out.find(kStartLine), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("tollmark: Configuration loaded from: tollmark.yaml\n"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find(kReadyLine), std::string::npos);
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(StartupTest, UnparsableYamlIsAParseError) {
  Sandbox box;
  box.dir.write("tollmark.yaml", "server: [unclosed\n");
  auto r = run(box.spawn({}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: Parse(", 0), 0u) << r.err;
  EXPECT_EQ(count_lines(r.err), 1) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(StartupTest, PortInUseIsAnIoErrorAfterTheStartLines) {
  // Hold the port with a listening socket of our own.
  test::LoopbackSocket holder;
  holder.listen(1);

  Sandbox box;
  box.dir.write("tollmark.yaml", config_for_port(holder.port()));
  auto r = run(box.spawn({}));
  holder.close();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Io(Os { code: 98, kind: AddrInUse, message: \"Address already in use\" })\n");
  EXPECT_EQ(count_lines(r.out), 2) << r.out;
  EXPECT_NE(r.out.find(kStartLine), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(kReadyLine), std::string::npos) << r.out;
}

TEST(StartupTest, CommandLineOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    bool on_stdout;
    std::string starts_with;
  };
  const Case cases[] = {
      {"unknown option", {"--bogus"}, 2, false, "error: unexpected argument '--bogus' found\n"},
      {"option given twice", {"-c", "a.yaml", "-c", "b.yaml"}, 2, false, "error: "},
      {"missing option value", {"--config"}, 2, false, "error: "},
      {"help", {"--help"}, 0, true, "Local LLM preprocessor - guards the boundary"},
      {"short help", {"-h"}, 0, true, "Local LLM preprocessor - guards the boundary"},
      {"version", {"--version"}, 0, true, "tollmark 0.1.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    // A configuration that would start the server: the command line must end things first.
    box.dir.write("tollmark.yaml", config_for_port(free_port()));
    auto r = run(box.spawn(c.args));
    EXPECT_EQ(r.status, c.status);
    const std::string& shown = c.on_stdout ? r.out : r.err;
    const std::string& silent = c.on_stdout ? r.err : r.out;
    EXPECT_EQ(shown.rfind(c.starts_with, 0), 0u) << shown;
    EXPECT_EQ(silent, "");
  }
}

TEST(StartupTest, VersionIsExact) {
  Sandbox box;
  auto r = run(box.spawn({"-V"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "tollmark 0.1.0\n");
}

TEST(StartupTest, LogFilterOptionBeatsTheConfiguredLevel) {
  // A bind address that fails after logging is installed, so each run ends by itself.
  struct Case {
    const char* name;
    const char* level;  // logging.level in the file
    std::vector<std::string> args;
    bool shows_info;
  };
  const Case cases[] = {
      {"configured info", "info", {}, true},
      {"configured warn", "warn", {}, false},
      {"option warn over configured info", "info", {"-l", "warn"}, false},
      {"option info over configured warn", "warn", {"--log-level", "info"}, true},
      {"option off", "info", {"--log-level=off"}, false},
      {"unparsable option falls back to info", "warn", {"-l", "no such level!"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.dir.write("tollmark.yaml",
                  std::string("server:\n  bind: \"localhost:1\"\nlogging:\n  level: ") + c.level + "\n");
    auto r = run(box.spawn(c.args));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Config(Validation(\"Invalid bind address: invalid socket address syntax\"))\n");
    if (c.shows_info)
      EXPECT_NE(r.out.find(kStartLine), std::string::npos) << r.out;
    else
      EXPECT_EQ(r.out, "");
  }
}

TEST(StartupTest, LogFileThatCannotBeCreatedExitsWith101) {
  Sandbox box;
  box.dir.write("blocker", "a file where a directory is needed");
  box.dir.write("tollmark.yaml", config_for_port(free_port(), "logging:\n  file: \"blocker/gateway.log\"\n"));
  auto r = run(box.spawn({}));
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.err.rfind("initializing rolling file appender failed", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(StartupTest, FallsBackToConfigDefaultYamlAndServes) {
  Sandbox box;
  const unsigned short port = free_port();
  box.dir.write("config/default.yaml", config_for_port(port));
  Process gateway(box.spawn({"--config", "missing.yaml"}));
  ASSERT_TRUE(gateway.wait_for_stdout(kReadyLine)) << gateway.out() << gateway.err();
  const std::string out = gateway.out();
  EXPECT_NE(out.find("tollmark: Configuration loaded from: config/default.yaml\n"), std::string::npos) << out;
  EXPECT_NE(out.find("tollmark::server: Starting TOLLMARK proxy server on 127.0.0.1:" + std::to_string(port) + "\n"),
            std::string::npos)
      << out;
  // The start-up lines come in order and all from the main thread.
  EXPECT_LT(out.find(kStartLine), out.find("Configuration loaded from"));
  EXPECT_NE(out.find("INFO ThreadId(01) tollmark::server: Starting TOLLMARK proxy server"), std::string::npos);
  gateway.kill();
}

TEST(StartupTest, Ipv6BindAddressIsShownInBrackets) {
  Sandbox box;
  const unsigned short port = free_port();
  box.dir.write("tollmark.yaml", "server:\n  bind: \"[::1]:" + std::to_string(port) + "\"\n");
  Process gateway(box.spawn({}));
  bool up = gateway.wait_for_stdout(kReadyLine);
  if (!up && gateway.err().find("AddrNotAvailable") != std::string::npos)
    GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(up) << gateway.out() << gateway.err();
  EXPECT_NE(gateway.out().find("Starting TOLLMARK proxy server on [::1]:" + std::to_string(port) + "\n"),
            std::string::npos)
      << gateway.out();
  auto r = fetch("http://[::1]:" + std::to_string(port) + "/health");
  EXPECT_EQ(r.status, 200) << r.curl_error;
  gateway.kill();
}

}  // namespace
}  // namespace tollmark::e2e
