/*
 * Checks the record kept for one request: its starting values, its id, its elapsed time and the
 * rate-limit headers it collects. A trace comes from RequestTrace::make, which sets the start
 * times; set_elapsed later measures from there, and capture_rate_limits adds to a map in the
 * trace. The time arithmetic is tested apart from the real clock, with fixed time points.
 */
#include "trace/request_trace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace tollmark {
namespace {

using namespace std::chrono_literals;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(RequestTraceTest, MakeFillsFreshTrace) {
  auto before = std::chrono::system_clock::now();
  auto t = RequestTrace::make("gpt-4o", true, false);
  auto after = std::chrono::system_clock::now();

  EXPECT_EQ(t.requested_model, "gpt-4o");
  EXPECT_EQ(t.model, "gpt-4o");
  EXPECT_FALSE(t.profile.has_value());
  EXPECT_FALSE(t.error.has_value());
  EXPECT_TRUE(t.rate_limits.empty());
  EXPECT_EQ(t.prompt_tokens, 0u);
  EXPECT_EQ(t.completion_tokens, 0u);
  EXPECT_EQ(t.elapsed_ms, 0u);
  EXPECT_TRUE(t.stream);
  EXPECT_FALSE(t.bypass);
  EXPECT_FALSE(t.kind.has_value());
  // The creation time must lie between two readings of the same clock taken around the call.
  EXPECT_LE(before, t.created_at);
  EXPECT_LE(t.created_at, after);
  EXPECT_LE(t.started, std::chrono::steady_clock::now());

  // The opposite flags show that the two bool arguments are not swapped.
  auto b = RequestTrace::make("m", false, true);
  EXPECT_FALSE(b.stream);
  EXPECT_TRUE(b.bypass);
}

TEST(RequestTraceTest, IdIsPrefixedVersion4Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = RequestTrace::make("m", false, false).id;
    SCOPED_TRACE(id);
    // The prefix has 9 characters and the UUID 36. The size and prefix are asserted first because
    // the fixed positions below rely on them.
    ASSERT_EQ(id.size(), 45u);
    ASSERT_EQ(id.substr(0, 9), "tollmark-");
    std::string uuid = id.substr(9);
    for (std::size_t k = 0; k < uuid.size(); ++k) {
      // Hyphens split the digits into groups of 8, 4, 4, 4 and 12.
      if (k == 8 || k == 13 || k == 18 || k == 23)
        EXPECT_EQ(uuid[k], '-');
      else
        EXPECT_TRUE(is_lower_hex(uuid[k])) << "position " << k;
    }
    EXPECT_EQ(uuid[14], '4');                                   // version
    // The two top bits of this digit are 10, which leaves 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);  // variant
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(RequestTraceTest, ElapsedMillisecondsDropTheRemainder) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  struct Case {
    const char* name;
    std::chrono::nanoseconds delta;
    std::uint64_t want;
  } cases[] = {
      {"clock not advanced", 0ns, 0},
      {"just under a millisecond", 999'999ns, 0},
      {"one millisecond", 1ms, 1},
      {"one and a half seconds", 1500ms, 1500},
      {"seconds plus sub-millisecond rest", 2s + 999'999'999ns, 2999},
      {"a long call", 3600s + 7ms + 500us, 3'600'007},
      {"clock behind start", -5ms, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole milliseconds are cut, not rounded: 2 s and 999,999,999 ns give 2999. A negative span
    // gives 0 instead of wrapping to a huge unsigned number.
    EXPECT_EQ(RequestTrace::elapsed_ms_between(t0, t0 + c.delta), c.want);
  }
}

TEST(RequestTraceTest, SetElapsedMeasuresFromStart) {
  auto t = RequestTrace::make("m", false, false);
  // Moving the start back stands in for 1.5 seconds of waiting.
  t.started -= 1500ms;
  t.set_elapsed();
  EXPECT_GE(t.elapsed_ms, 1500u);
  // The wide upper bound tolerates a slow machine, yet still catches a wrong unit: in microseconds
  // the result would be at least 1,500,000.
  EXPECT_LT(t.elapsed_ms, 60'000u);
}

TEST(RequestTraceTest, CaptureRateLimits) {
  using Map = std::map<std::string, std::string>;
  // The prefixes are "x-ratelimit-" with its hyphen and "x-request-limit" without one, so
  // "x-ratelimit" alone does not match. Names are lowered before they are stored, which makes
  // differently cased repeats share one entry. A value with a control byte other than tab, DEL or
  // a high byte is skipped, so it cannot overwrite an earlier good one.
  struct Case {
    const char* name;
    text::HeaderList headers;
    Map want;
  } cases[] = {
      {"both prefixes, other headers ignored",
       {{"content-type", "application/json"},
        {"x-ratelimit-remaining-requests", "99"},
        {"x-request-limit-tokens", "5000"},
        {"x-request-id", "abc"}},
       {{"x-ratelimit-remaining-requests", "99"}, {"x-request-limit-tokens", "5000"}}},
      {"mixed-case name is stored lower-case", {{"X-RateLimit-Reset", "12s"}}, {{"x-ratelimit-reset", "12s"}}},
      {"name equal to either prefix matches",
       {{"x-request-limit", "1"}, {"x-ratelimit-", "2"}},
       {{"x-request-limit", "1"}, {"x-ratelimit-", "2"}}},
      {"near misses do not match",
       {{"x-ratelimits", "1"}, {"x-request-limi", "2"}, {"x-ratelimit", "3"}, {"a-x-ratelimit-b", "4"}},
       {}},
      {"tab and visible ASCII taken as is", {{"x-ratelimit-a", "\t 1 ~"}}, {{"x-ratelimit-a", "\t 1 ~"}}},
      {"empty value taken as empty text", {{"x-ratelimit-a", ""}}, {{"x-ratelimit-a", ""}}},
      {"control byte skips the header", {{"x-ratelimit-a", "1\r"}, {"x-ratelimit-b", std::string("1\0", 2)}}, {}},
      {"DEL and high bytes skip the header",
       {{"x-ratelimit-a", "\x7f"}, {"x-ratelimit-b", "\xc3\xa9"}, {"x-ratelimit-c", "ok"}},
       {{"x-ratelimit-c", "ok"}}},
      {"repeated header: last value wins",
       {{"x-ratelimit-a", "1"}, {"X-RATELIMIT-A", "2"}, {"x-ratelimit-a", "3"}},
       {{"x-ratelimit-a", "3"}}},
      {"a bad repeat keeps the earlier good value", {{"x-ratelimit-a", "1"}, {"x-ratelimit-a", "\x01"}},
       {{"x-ratelimit-a", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = RequestTrace::make("m", false, false);
    t.capture_rate_limits(c.headers);
    EXPECT_EQ(t.rate_limits, c.want);
  }
}

TEST(RequestTraceTest, CaptureReplacesEarlierCapture) {
  auto t = RequestTrace::make("m", false, false);
  t.capture_rate_limits({{"x-ratelimit-a", "1"}, {"x-ratelimit-b", "2"}});
  // A second capture merges by name: a takes the new value 9, while b, which is not repeated,
  // keeps its 2.
  t.capture_rate_limits({{"x-ratelimit-a", "9"}});
  EXPECT_EQ(t.rate_limits, (std::map<std::string, std::string>{{"x-ratelimit-a", "9"}, {"x-ratelimit-b", "2"}}));
}

}  // namespace
}  // namespace tollmark
