/*
 * Checks the text that the logging code writes to a file used as standard output and to dated log
 * files, with a settable clock supplying the timestamps. Tests go through install, which hands the
 * fixture's descriptor to setup and returns a Guard, then log and compare what read_file gives
 * back. Log files are read after the block holding the guard has closed. The clock, NO_COLOR and
 * the installed logger belong to the whole process, so SetUp and TearDown reset them around each
 * test, and a test that wants plain text sets NO_COLOR before install.
 */
#include "logging/log.hpp"
#include "logging/format.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tollmark::logging {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Microseconds since the Unix epoch. It is atomic because several tests log from threads of their
// own, and it is global because fake_clock is a plain function that can carry no state.
std::atomic<std::int64_t> g_fake_micros{0};
std::atomic<bool> g_clock_broken{false};

// Stands in for the system clock once SetUp has passed it to set_clock. The broken flag wins over
// the set time, and nullopt is how a clock reports that it has no time.
std::optional<system_clock::time_point> fake_clock() noexcept {
  if (g_clock_broken.load()) return std::nullopt;
  // The implicit conversion from microseconds compiles only where system_clock ticks at least that
  // finely, so no precision is lost here.
  return system_clock::time_point(std::chrono::microseconds(g_fake_micros.load()));
}

// 2026-01-02T03:04:05.678901Z
constexpr std::int64_t kJan2 = 1767323045678901;
// Integer division by this gives whole UTC days since the epoch: kJan2 yields 20455, and
// multiplying back gives 2026-01-02T00:00:00Z.
constexpr std::int64_t kMicrosPerDay = 86400000000;

void set_time(std::int64_t micros) { g_fake_micros.store(micros); }

// Binary mode keeps each byte as written. A file that cannot be opened gives an empty string, the
// same as an empty file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A closing newline adds no empty last entry, but empty lines in between count: "a\n\nb\n" gives
// "a", "" and "b". Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    // An unterminated tail still counts as a line. Using the text size as its end puts pos one
    // past the size, which ends the loop.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A second setup in one process is refused, so what an earlier test installed has to go before
    // this one can call install.
    test_hooks::reset();
    ::unsetenv("NO_COLOR");
    set_clock(&fake_clock);
    g_clock_broken = false;
    set_time(kJan2);
    // The process id and test name keep parallel runs and different tests apart.
    dir_ = fs::temp_directory_path() / ("tollmark-log-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory from an earlier run may still be there. Its log files
    // would be appended to and spoil the comparisons.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    stdout_path_ = dir_ / "stdout.txt";
    stdout_fd_ = ::open(stdout_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(stdout_fd_, 0);
  }
  void TearDown() override {
    // The reset comes first, while the descriptor that was given to setup is still open.
    test_hooks::reset();
    set_clock(nullptr);
    ::unsetenv("NO_COLOR");
    ::close(stdout_fd_);
    fs::remove_all(dir_);
  }

  // The caller has to keep the returned guard for as long as it wants to log. A file of nullopt
  // asks for standard output alone, while an empty string is still a request for a file.
  result<Guard, std::string> install(std::string_view filter, std::optional<std::string> file = std::nullopt) {
    Options o;
    o.filter = filter;
    o.file = std::move(file);
    // The fixture keeps ownership of the descriptor and closes it in TearDown.
    o.stdout_fd = stdout_fd_;
    return setup(o);
  }

  std::string out() const { return read_file(stdout_path_); }
  void clear_out() const {
    ASSERT_EQ(::ftruncate(stdout_fd_, 0), 0);
    // Truncating does not move the file offset. Without this seek, a write after an 80-byte line
    // would start at offset 80 and leave 80 NUL bytes in front.
    ASSERT_EQ(::lseek(stdout_fd_, 0, SEEK_SET), 0);
  }

  fs::path dir_;
  fs::path stdout_path_;
  int stdout_fd_ = -1;
};

TEST_F(LoggingTest, NothingBeforeSetup) {
  EXPECT_FALSE(enabled(Level::Error, kTarget));
  emit(Level::Error, kTarget, "dropped");
  error(kTarget, "also {}", "dropped");
  // Installing after the two events shows that they were dropped and not kept for later delivery.
  auto g = install("info");
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(g->holds_writer());
  EXPECT_EQ(out(), "");
  // Without a file no log file appears.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(LoggingTest, SecondSetupRefused) {
  auto g = install("info");
  ASSERT_TRUE(g.has_value());
  // The first guard is still alive here, and the refusal comes back as an error value, not as an
  // exception.
  auto again = install("debug");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(),
            "failed to set global default subscriber: a global default trace dispatcher has already been set");
}

TEST_F(LoggingTest, PlainLineFormat) {
  ::setenv("NO_COLOR", "1", 1);
  // The bare level is the default for targets without a rule of their own, such as "other". The
  // named rule raises tollmark::server to warn, which hides its info event below.
  auto g = install("debug,tollmark::server=warn");
  ASSERT_TRUE(g.has_value());
  info(kTarget, "Starting TOLLMARK v{}", "0.1.0");
  debug(kTarget, "confidence {:.2f}", 0.8f);
  trace(kTarget, "hidden");
  info(kServerTarget, "hidden too");
  warn(kServerTarget, "slow: {:.1f}s", 2.34);
  error("other", "boom");
  // Levels are right-aligned to five characters, so INFO and WARN have two spaces before them
  // while DEBUG and ERROR have one.
  EXPECT_EQ(out(),
            "2026-01-02T03:04:05.678901Z  INFO ThreadId(01) tollmark: Starting TOLLMARK v0.1.0\n"
            "2026-01-02T03:04:05.678901Z DEBUG ThreadId(01) tollmark: confidence 0.80\n"
            "2026-01-02T03:04:05.678901Z  WARN ThreadId(01) tollmark::server: slow: 2.3s\n"
            "2026-01-02T03:04:05.678901Z ERROR ThreadId(01) other: boom\n");
}

TEST_F(LoggingTest, TimestampEdges) {
  ::setenv("NO_COLOR", "1", 1);
  auto g = install("trace");
  ASSERT_TRUE(g.has_value());
  set_time(0);
  trace(kTarget, "epoch");
  // The division gives day 20455, the product is midnight at the start of 2026-01-02, and one
  // microsecond less is 23:59:59.999999 the day before.
  set_time(kJan2 / kMicrosPerDay * kMicrosPerDay - 1);  // last microsecond of 2026-01-01
  info(kTarget, "midnight");
  // The year 2000 is a leap year because it divides by 400. The 7 added microseconds check that
  // the fraction is padded to six digits.
  set_time(951782400000000 + 7);  // 2000-02-29T00:00:00.000007Z
  info(kTarget, "leap day");
  // A clock without a time must not lose the event: the line is still written, with a placeholder
  // where the timestamp goes.
  g_clock_broken = true;
  info(kTarget, "no clock");
  EXPECT_EQ(out(),
            "1970-01-01T00:00:00.000000Z TRACE ThreadId(01) tollmark: epoch\n"
            "2026-01-01T23:59:59.999999Z  INFO ThreadId(01) tollmark: midnight\n"
            "2000-02-29T00:00:00.000007Z  INFO ThreadId(01) tollmark: leap day\n"
            "<unknown time>  INFO ThreadId(01) tollmark: no clock\n");
}

TEST_F(LoggingTest, ColouredLineFormat) {
  auto g = install("trace");
  ASSERT_TRUE(g.has_value());
  // The padding sits inside the coloured part, so the space before INFO and WARN follows the
  // colour code.
  const std::pair<Level, std::string> levels[] = {
      {Level::Trace, "\x1b[35mTRACE"}, {Level::Debug, "\x1b[34mDEBUG"}, {Level::Info, "\x1b[32m INFO"},
      {Level::Warn, "\x1b[33m WARN"},  {Level::Error, "\x1b[31mERROR"},
  };
  std::string expected;
  for (const auto& [level, coloured] : levels) {
    log(level, kServerTarget, "hello");
    expected += "\x1b[2m2026-01-02T03:04:05.678901Z\x1b[0m " + coloured +
                "\x1b[0m ThreadId(01) \x1b[2mtollmark::server\x1b[0m\x1b[2m:\x1b[0m hello\n";
  }
  EXPECT_EQ(out(), expected);
}

// Colour goes off just when NO_COLOR holds non-empty, valid UTF-8. Unset, empty and undecodable
// values leave it on, and both outputs must agree.
TEST_F(LoggingTest, NoColorRuleForBothOutputs) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool colour;
  } cases[] = {
      {"unset", std::nullopt, true},
      {"empty", "", true},
      {"set to 1", "1", false},
      {"set to a word", "yes please", false},
      {"not valid UTF-8", "\xff\xfe", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_hooks::reset();
    clear_out();
    if (c.value) ::setenv("NO_COLOR", c.value->c_str(), 1);
    else ::unsetenv("NO_COLOR");
    // Each case gets its own directory, since log files are appended to and one case's line would
    // otherwise show up in the next. Setup has to create that directory.
    fs::path file = dir_ / c.name / "app.log";
    {
      auto g = install("info", file.string());
      ASSERT_TRUE(g.has_value()) << g.error();
      // Changing the variable later has no effect: it is read once at set-up.
      ::setenv("NO_COLOR", c.colour ? "1" : "", 1);
      info(kTarget, "line");
    }
    std::string file_text = read_file(dir_ / c.name / "app.log.2026-01-02");
    EXPECT_EQ(out().find('\x1b') != std::string::npos, c.colour);
    EXPECT_EQ(file_text.find('\x1b') != std::string::npos, c.colour);
    EXPECT_EQ(lines_of(out()).size(), 1u);
    EXPECT_EQ(lines_of(file_text).size(), 1u);
  }
}

TEST_F(LoggingTest, MessagesStayOnOneLine) {
  ::setenv("NO_COLOR", "1", 1);
  auto g = install("info");
  ASSERT_TRUE(g.has_value());
  struct Case {
    const char* name;
    // The NUL case passes its length, 4, because the text would otherwise end at the NUL. The
    // separator literal is split before "b", which would be read as another hex digit of the
    // escape.
    std::string message;
    std::string shown;
  } cases[] = {
      {"plain text and unicode kept", "model=caf\xC3\xA9 \xE2\x86\x92 ok\tx\\y", "model=caf\xC3\xA9 \xE2\x86\x92 ok\tx\\y"},
      {"line feed", "gpt-4\n2026-01-02T00:00:00.000000Z ERROR forged", "gpt-4\\n2026-01-02T00:00:00.000000Z ERROR forged"},
      {"carriage return", "a\r\nb", "a\\r\\nb"},
      {"escape sequence", "\x1b[31mred", "\\u{1b}[31mred"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\u{0}b\\u{7f}"},
      {"C1 control", "x\xC2\x85y", "x\\u{85}y"},
      {"line separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\\u{2028}b\\u{2029}"},
      {"other three-byte text", "\xE2\x80\x94", "\xE2\x80\x94"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_out();
    info(kTarget, "{}", c.message);
    EXPECT_EQ(out(), "2026-01-02T03:04:05.678901Z  INFO ThreadId(01) tollmark: " + c.shown + "\n");
  }
}

TEST_F(LoggingTest, ThreadIdsCountFromMain) {
  ::setenv("NO_COLOR", "1", 1);
  auto g = install("info");
  ASSERT_TRUE(g.has_value());
  // Returns the "ThreadId(NN)" part with its closing bracket. The line must contain one, as
  // standard output lines do.
  auto thread_id_of = [](const std::string& line) {
    auto b = line.find("ThreadId(");
    return line.substr(b, line.find(')', b) - b + 1);
  };
  info(kTarget, "main");
  std::thread([] {
    info(kTarget, "first");
    info(kTarget, "again");
  }).join();
  // The first thread was joined before this one starts, so the order of first events, and with it
  // the numbering, is certain.
  std::thread([] { info(kTarget, "second"); }).join();
  auto lines = lines_of(out());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(thread_id_of(lines[0]), "ThreadId(01)");
  EXPECT_EQ(thread_id_of(lines[1]), thread_id_of(lines[2]));
  EXPECT_NE(thread_id_of(lines[1]), "ThreadId(01)");
  EXPECT_NE(thread_id_of(lines[3]), thread_id_of(lines[1]));
  // Numbers are handed out in order of the first event, two digits at least.
  int a = std::stoi(thread_id_of(lines[1]).substr(9));
  // The prefix "ThreadId(" is 9 characters and stoi stops at the bracket. Comparing b with a + 1
  // avoids assuming a value for a, as earlier tests in the process may have logged from threads
  // too.
  int b = std::stoi(thread_id_of(lines[3]).substr(9));
  EXPECT_EQ(b, a + 1);
  // A one-digit number is padded: 9 characters of prefix, 2 digits and the bracket make 12. From
  // 10 on, no fixed size is asked for.
  EXPECT_EQ(thread_id_of(lines[1]).size(), a < 10 ? 12u : thread_id_of(lines[1]).size());
}

TEST_F(LoggingTest, FileNaming) {
  ::setenv("NO_COLOR", "1", 1);
  struct Case {
    const char* name;
    std::string value;
    fs::path expected;  // below dir_
  } cases[] = {
      {"plain name in the working directory", "app.log", "app.log.2026-01-02"},
      {"directories created", "logs/deep/app.log", "logs/deep/app.log.2026-01-02"},
      {"absolute value", (dir_ / "abs" / "gw.log").string(), "abs/gw.log.2026-01-02"},
      {"empty value gives the date alone", "", "2026-01-02"},
      {"directory only gives the date alone", "only/", "only/2026-01-02"},
  };
  auto cwd = fs::current_path();
  // Relative file values resolve against the working directory, so it moves into dir_ for the loop
  // and is put back before TearDown deletes dir_.
  fs::current_path(dir_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_hooks::reset();
    {
      auto g = install("info", c.value);
      ASSERT_TRUE(g.has_value()) << g.error();
      EXPECT_TRUE(g->holds_writer());
      // The day's file exists as soon as the set-up does.
      EXPECT_TRUE(fs::exists(dir_ / c.expected));
      info(kTarget, "to the file");
    }
    EXPECT_EQ(read_file(dir_ / c.expected), "2026-01-02T03:04:05.678901Z  INFO tollmark: to the file\n");
  }
  fs::current_path(cwd);
  EXPECT_EQ(daily_file_name("app.log", system_clock::time_point(std::chrono::microseconds(kJan2))),
            "app.log.2026-01-02");
}

TEST_F(LoggingTest, FileAppendsAndHasNoThreadId) {
  fs::path file = dir_ / "app.log";
  // The temporary stream closes at the end of the statement, so the old line is on disk before
  // setup opens the file.
  std::ofstream(dir_ / "app.log.2026-01-02") << "earlier run\n";
  {
    auto g = install("info", file.string());
    ASSERT_TRUE(g.has_value());
    info(kTarget, "one");
    std::thread([] { warn(kServerTarget, "two"); }).join();
  }
  EXPECT_EQ(read_file(dir_ / "app.log.2026-01-02"),
            "earlier run\n"
            "\x1b[2m2026-01-02T03:04:05.678901Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mtollmark\x1b[0m\x1b[2m:\x1b[0m one\n"
            "\x1b[2m2026-01-02T03:04:05.678901Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "\x1b[2mtollmark::server\x1b[0m\x1b[2m:\x1b[0m two\n");
  auto lines = lines_of(out());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" ThreadId(01) "), std::string::npos);
  EXPECT_NE(lines[1].find(" ThreadId("), std::string::npos);
}

TEST_F(LoggingTest, RotatesAtUtcMidnight) {
  ::setenv("NO_COLOR", "1", 1);
  // Day 20455 plus one, times the length of a day, is the first microsecond of 2026-01-03.
  const std::int64_t midnight = (kJan2 / kMicrosPerDay + 1) * kMicrosPerDay;  // 2026-01-03T00:00:00Z
  set_time(midnight - 1000000);
  {
    auto g = install("info", (dir_ / "app.log").string());
    ASSERT_TRUE(g.has_value());
    info(kTarget, "before midnight");
    // The clock moves on right after each event, so a line has to land in the file for its own
    // time, whenever it is written out.
    set_time(midnight - 1);
    info(kTarget, "last microsecond");
    set_time(midnight);
    info(kTarget, "after midnight");
    // Skipping 2026-01-04 shows that a day without events gets no file.
    set_time(midnight + 2 * kMicrosPerDay);
    info(kTarget, "two days later");
  }
  EXPECT_EQ(read_file(dir_ / "app.log.2026-01-02"),
            "2026-01-02T23:59:59.000000Z  INFO tollmark: before midnight\n"
            "2026-01-02T23:59:59.999999Z  INFO tollmark: last microsecond\n");
  EXPECT_EQ(read_file(dir_ / "app.log.2026-01-03"), "2026-01-03T00:00:00.000000Z  INFO tollmark: after midnight\n");
  EXPECT_EQ(read_file(dir_ / "app.log.2026-01-05"), "2026-01-05T00:00:00.000000Z  INFO tollmark: two days later\n");
  EXPECT_FALSE(fs::exists(dir_ / "app.log.2026-01-04"));
}

// Points fd 2 at a file for the life of the object.
class StderrCapture {
 public:
  explicit StderrCapture(fs::path path) : path_(std::move(path)) {
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Puts stderr back even when a failed ASSERT leaves the test early.
  ~StderrCapture() { restore(); }
  // The first call restores descriptor 2 and closes the copy. Later calls, such as the
  // destructor's, find saved_ at -1 and just read the file.
  std::string restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
    return read_file(path_);
  }

 private:
  fs::path path_;
  int saved_ = -1;
};

TEST_F(LoggingTest, FailedRotationKeepsThePreviousFile) {
  ::setenv("NO_COLOR", "1", 1);
  fs::create_directories(dir_ / "app.log.2026-01-03");  // the next day's name is taken by a directory
  StderrCapture err(dir_ / "stderr.txt");
  {
    auto g = install("info", (dir_ / "app.log").string());
    ASSERT_TRUE(g.has_value());
    info(kTarget, "day one");
    set_time(kJan2 + kMicrosPerDay);
    info(kTarget, "day two");
    // A second event on the blocked day checks that the failure is reported once, not per line:
    // the stderr text below must match exactly.
    info(kTarget, "day two again");
  }
  EXPECT_EQ(err.restore(), "Couldn't create writer for logs: Is a directory (os error 21)\n");
  EXPECT_EQ(read_file(dir_ / "app.log.2026-01-02"),
            "2026-01-02T03:04:05.678901Z  INFO tollmark: day one\n"
            "2026-01-03T03:04:05.678901Z  INFO tollmark: day two\n"
            "2026-01-03T03:04:05.678901Z  INFO tollmark: day two again\n");
}

TEST_F(LoggingTest, SetupFailsWhenTheFileCannotBeCreated) {
  std::ofstream(dir_ / "plain") << "x";
  fs::create_directories(dir_ / "taken.log.2026-01-02");
  struct Case {
    const char* name;
    fs::path file;
    std::string error;
  } cases[] = {
      {"directory below a regular file", dir_ / "plain" / "app.log",
       "initializing rolling file appender failed: failed to create log directory: Not a directory (os error 20)"},
      {"day's name taken by a directory", dir_ / "taken.log",
       "initializing rolling file appender failed: failed to create initial log file: Is a directory (os error 21)"},
  };
  // There is no reset between the cases. A failed setup installs nothing, so the second case
  // reaches its own error and not the refusal of a second setup.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = install("info", c.file.string());
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error(), c.error);
    // Nothing was installed.
    EXPECT_FALSE(enabled(Level::Error, kTarget));
  }
}

TEST_F(LoggingTest, FullQueueDropsWithoutBlocking) {
  ::setenv("NO_COLOR", "1", 1);
  constexpr std::size_t kCapacity = 128000;
  constexpr std::size_t kExtra = 500;
  fs::path file = dir_ / "app.log";
  {
    auto g = install("info", file.string());
    ASSERT_TRUE(g.has_value());
    // Pausing before the first event keeps lines from leaving the queue, so the count after the
    // loop is exact.
    test_hooks::pause_writer(true);
    auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kCapacity + kExtra; ++i) info(kTarget, "line {}", i);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(test_hooks::queued_lines(), kCapacity);
    EXPECT_LT(took, std::chrono::seconds(20));  // a blocked producer would never get here
    // The writer has to run again before the guard goes, so that the queued lines can reach the
    // file.
    test_hooks::pause_writer(false);
  }
  auto file_lines = lines_of(read_file(dir_ / "app.log.2026-01-02"));
  ASSERT_EQ(file_lines.size(), kCapacity);
  // The oldest lines were kept, in order; the newest were dropped.
  EXPECT_EQ(file_lines.front(), "2026-01-02T03:04:05.678901Z  INFO tollmark: line 0");
  EXPECT_EQ(file_lines.back(), "2026-01-02T03:04:05.678901Z  INFO tollmark: line 127999");
  // Standard output got every event.
  EXPECT_EQ(lines_of(out()).size(), kCapacity + kExtra);
}

TEST_F(LoggingTest, ConcurrentEventsStayWholeAndOrdered) {
  ::setenv("NO_COLOR", "1", 1);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  {
    auto g = install("info", (dir_ / "app.log").string());
    ASSERT_TRUE(g.has_value());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        // The run of x grows with the thread number, 40 for thread 0 and 47 for thread 7, so a
        // torn or mixed line shows up at its end.
        for (int i = 0; i < kPerThread; ++i) info(kTarget, "t={} i={} {}", t, i, std::string(40 + t, 'x'));
      });
    for (auto& th : threads) th.join();
  }
  for (const auto& [name, text] : {std::pair{"stdout", out()}, {"file", read_file(dir_ / "app.log.2026-01-02")}}) {
    SCOPED_TRACE(name);
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
    // Holds the index expected next from each thread. Order is required within a thread; lines of
    // different threads may interleave freely.
    std::vector<int> next(kThreads, 0);
    for (const auto& l : lines) {
      // Searching from the target on lets one check serve both outputs, as only standard output
      // has a thread id before it.
      auto p = l.find("tollmark: t=");
      ASSERT_NE(p, std::string::npos) << l;
      int t = 0, i = 0;
      ASSERT_EQ(std::sscanf(l.c_str() + p, "tollmark: t=%d i=%d", &t, &i), 2) << l;
      ASSERT_TRUE(t >= 0 && t < kThreads);
      EXPECT_EQ(i, next[t]++);
      EXPECT_EQ(l.substr(l.size() - 40 - t), std::string(40 + t, 'x'));
    }
  }
}

}  // namespace
}  // namespace tollmark::logging
