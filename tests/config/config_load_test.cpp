// Finding, reading and validating the configuration file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "config/config.hpp"

namespace tollmark {
namespace {

namespace fs = std::filesystem;

// A fresh working directory and user configuration folder per test.
class ConfigLoadTest : public ::testing::Test {
 protected:
  // Each test starts from an empty work folder. The user file path sits beside that folder, not in
  // it, and is only named here, never created, so a search finds nothing until a test writes a
  // file.
  void SetUp() override {
    char tmpl[] = "/tmp/tollmark-config-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the template is a writable array
    // and not a pointer to a literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    work_ = root_ / "work";
    fs::create_directories(work_);
    search_.base_dir = work_;
    search_.user_file = root_ / "xdg" / "tollmark" / "config.yaml";
  }
  void TearDown() override {
    // The error_code overloads report through ec instead of throwing, so trouble during cleanup
    // does not turn into a test failure.
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  static void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the test reads it back. Binary mode keeps the bytes exactly as given.
    std::ofstream(p, std::ios::binary) << text;
  }

  fs::path root_, work_;
  ConfigSearch search_;
};

// Files are added from lowest to highest precedence and earlier ones stay in place, so each load
// shows the new file winning over those before it: user file, then config/default.yaml, then the
// path asked for. The distinct bind values show whose contents were read.
TEST_F(ConfigLoadTest, SearchOrder) {
  // Nothing exists: NotFound names the given path as typed.
  auto none = Config::load("my/tollmark.yaml", search_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().debug(),
            R"(NotFound("Configuration file not found: my/tollmark.yaml. Create one from config/default.yaml"))");

  write(*search_.user_file, "server: {bind: 'user:1'}\n");
  auto user = Config::load("tollmark.yaml", search_);
  ASSERT_TRUE(user) << user.error().debug();
  // A user file is reported by its full path, while the two files under base_dir are reported
  // relative to it, as the later checks expect.
  EXPECT_EQ(user->path, search_.user_file->string());
  EXPECT_EQ(user->config.server.bind, "user:1");

  write(work_ / "config/default.yaml", "server: {bind: 'default:1'}\n");
  auto def = Config::load("tollmark.yaml", search_);
  ASSERT_TRUE(def) << def.error().debug();
  EXPECT_EQ(def->path, "config/default.yaml");
  EXPECT_EQ(def->config.server.bind, "default:1");

  write(work_ / "tollmark.yaml", "server: {bind: 'given:1'}\n");
  auto given = Config::load("tollmark.yaml", search_);
  ASSERT_TRUE(given) << given.error().debug();
  EXPECT_EQ(given->path, "tollmark.yaml");
  EXPECT_EQ(given->config.server.bind, "given:1");
}

TEST_F(ConfigLoadTest, ChosenFileFailureEndsTheSearch) {
  // A loadable default is in place throughout, so a search that moved on after a failure would
  // succeed and break the assertions below.
  write(work_ / "config/default.yaml", "{}\n");
  fs::create_directories(work_ / "dir.yaml");
  auto dir = Config::load("dir.yaml", search_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().debug(), R"(FileRead(Os { code: 21, kind: IsADirectory, message: "Is a directory" }))");

  // This file parses, so the error shows that load also validates what it has read.
  write(work_ / "bad.yaml", "server:\n  bind: \"\"\n");
  auto invalid = Config::load("bad.yaml", search_);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().debug(), R"(Validation("server.bind must not be empty"))");

  write(work_ / "broken.yaml", "upstreams:\n  - name: a\n");
  auto broken = Config::load("broken.yaml", search_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().debug(), R"(Parse(Error("missing field `url`")))");
}

TEST_F(ConfigLoadTest, FileReadForms) {
  // Byte 0xE9 opens a three-byte UTF-8 sequence, but a newline follows it, so the text is invalid
  // UTF-8.
  write(work_ / "latin1.yaml", "server:\n  bind: caf\xe9\n");
  auto latin1 = Config::from_file(work_ / "latin1.yaml");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().debug(),
            R"(FileRead(Error { kind: InvalidData, message: "stream did not contain valid UTF-8" }))");
  EXPECT_EQ(latin1.error().display(), "Failed to read configuration file: stream did not contain valid UTF-8");

  // Read directly, a missing file is a FileRead error carrying the system code; the NotFound error
  // with its hint comes from the search in load.
  auto missing = Config::from_file(work_ / "missing.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().debug(), R"(FileRead(Os { code: 2, kind: NotFound, message: "No such file or directory" }))");

  if (::geteuid() != 0) {  // root reads files whatever their mode
    write(work_ / "secret.yaml", "{}\n");
    fs::permissions(work_ / "secret.yaml", fs::perms::none);
    auto denied = Config::from_file(work_ / "secret.yaml");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().debug(),
              R"(FileRead(Os { code: 13, kind: PermissionDenied, message: "Permission denied" }))");
  }

  // C3 A9 is a complete two-byte UTF-8 sequence, so the same word is accepted and its bytes come
  // back unchanged.
  write(work_ / "utf8.yaml", "server:\n  bind: \"caf\xc3\xa9\"\n");
  auto ok = Config::from_file(work_ / "utf8.yaml");
  ASSERT_TRUE(ok) << ok.error().debug();
  EXPECT_EQ(ok->server.bind, "caf\xc3\xa9");
}

TEST_F(ConfigLoadTest, ShippedDefaultLoads) {
  const char* src = std::getenv("TOLLMARK_SOURCE_DIR");
  // Without the variable, the test has to run from the folder that contains config/default.yaml.
  fs::path dir = src ? fs::path(src) : fs::current_path();
  auto cfg = Config::from_file(dir / "config/default.yaml");
  ASSERT_TRUE(cfg) << cfg.error().debug();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(cfg->server.upstream_url.rfind("https://", 0), 0u);
}

TEST(UserConfigFileTest, FollowsXdgThenHome) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  // The values are copied because setenv may invalidate pointers returned by getenv. Afterwards
  // the old pointers serve only to tell whether each variable was set.
  std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";

  ::setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  ::setenv("HOME", "/h/me", 1);
  EXPECT_EQ(user_config_file(), fs::path("/x/cfg/tollmark/config.yaml"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  // A relative XDG_CONFIG_HOME is ignored, giving the same result as an unset one: .config under
  // HOME.
  EXPECT_EQ(user_config_file(), fs::path("/h/me/.config/tollmark/config.yaml"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(user_config_file(), fs::path("/h/me/.config/tollmark/config.yaml"));

  // No else is needed here, since the variable is already unset by this point; HOME still holds
  // the test value and must be restored or removed.
  if (old_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
  else ::unsetenv("HOME");
}

// Validation reports one error, the first it meets. With bind and endpoint both empty, bind is
// named. Upstreams are checked one at a time, so a repeated model in the first is reported before
// an empty url in the second. The NaN case pins down that NaN is accepted, which a check rewritten
// as "not within 0 to 1" would change.
TEST(ConfigValidateTest, ChecksInOrder) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to plain function pointers, so a case cannot hold state of
    // its own.
    void (*change)(Config&);
    const char* error;  // nullptr: passes
  } cases[] = {
      {"defaults", [](Config&) {}, nullptr},
      {"empty bind", [](Config& c) { c.server.bind.clear(); }, "server.bind must not be empty"},
      {"empty bind and endpoint", [](Config& c) { c.server.bind.clear(); c.llm.endpoint.clear(); },
       "server.bind must not be empty"},
      {"empty endpoint", [](Config& c) { c.llm.endpoint.clear(); }, "llm.endpoint must not be empty"},
      {"threshold 0.0", [](Config& c) { c.routing.confidence_threshold = 0.0f; }, nullptr},
      {"threshold 1.0", [](Config& c) { c.routing.confidence_threshold = 1.0f; }, nullptr},
      {"threshold NaN", [](Config& c) { c.routing.confidence_threshold = std::numeric_limits<float>::quiet_NaN(); },
       nullptr},
      {"threshold 1.01", [](Config& c) { c.routing.confidence_threshold = 1.01f; },
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"threshold -0.1", [](Config& c) { c.routing.confidence_threshold = -0.1f; },
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"max_dimension 0", [](Config& c) { c.image_pipeline.max_dimension = 0; },
       "image_pipeline.max_dimension must be greater than 0"},
      {"jpeg_quality 0", [](Config& c) { c.image_pipeline.jpeg_quality = 0; },
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"jpeg_quality 1", [](Config& c) { c.image_pipeline.jpeg_quality = 1; }, nullptr},
      {"jpeg_quality 100", [](Config& c) { c.image_pipeline.jpeg_quality = 100; }, nullptr},
      {"jpeg_quality 101", [](Config& c) { c.image_pipeline.jpeg_quality = 101; },
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"upstream empty url", [](Config& c) { c.upstreams = {{"a", "", {}, {}, {}}}; },
       "upstreams[a] url must not be empty"},
      {"upstream empty url and name", [](Config& c) { c.upstreams = {{"", "", {}, {}, {}}}; },
       "upstreams[] url must not be empty"},
      {"model in two upstreams",
       [](Config& c) { c.upstreams = {{"a", "u", {}, {}, {"m1", "m2"}}, {"b", "v", {}, {}, {"m2"}}}; },
       "upstreams: model 'm2' is mapped to multiple upstreams"},
      {"model twice in one upstream", [](Config& c) { c.upstreams = {{"a", "u", {}, {}, {"m", "m"}}}; },
       "upstreams: model 'm' is mapped to multiple upstreams"},
      {"repeat found before a later empty url",
       [](Config& c) { c.upstreams = {{"a", "u", {}, {}, {"m", "m"}}, {"b", "", {}, {}, {}}}; },
       "upstreams: model 'm' is mapped to multiple upstreams"},
      {"models compared byte for byte", [](Config& c) { c.upstreams = {{"a", "u", {}, {}, {"m", "M", "m "}}}; },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new default Config for each case keeps changes from leaking into the next. Defaults pass
    // on their own, so a failure comes from the change alone.
    Config cfg;
    c.change(cfg);
    auto r = cfg.validate();
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r.has_value()) << r.error().debug();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ConfigError::Kind::Validation);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ConfigValidateTest, ReadValuesAreValidatedAfterReading) {
  // 0 reads (it fits u8) and then fails validation; NaN passes.
  auto zero = parse_config_yaml("image_pipeline:\n  jpeg_quality: 0\n");
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->validate());
  auto nan = parse_config_yaml("routing:\n  confidence_threshold: .nan\n");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(nan->validate());
  // A timeout of zero passes both stages, unlike a jpeg_quality of zero, which parses but is then
  // rejected.
  auto no_timeout = parse_config_yaml("server:\n  upstream_timeout_secs: 0\n");
  ASSERT_TRUE(no_timeout);
  EXPECT_TRUE(no_timeout->validate());
}

}  // namespace
}  // namespace tollmark
