/*
 * Checks that request traces recorded into a shared Stats object end up in the right counters and
 * in the right per-model and per-profile entries. The usual path is that trace_of builds a
 * RequestTrace, StatsRecorder::record_now adds it to the SharedStats, snapshot copies the result
 * out, and the expect_ helpers compare that copy with literal figures. The later tests cover
 * rate-limit merging, 64-bit wraparound, the poisoned state left by a throwing writer, and exact
 * totals under concurrent writers. Tests build their own shared state, so no counts carry over
 * between them.
 */
#include "trace/stats.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "trace/sink.hpp"

namespace tollmark {
namespace {

using Counter = std::uint64_t Stats::*;

// Pairs a pointer to member with a printable name, so a loop over the counters can say which one
// was wrong.
struct NamedCounter {
  const char* name;
  Counter member;
};

// expect_counters checks just what is listed here. A counter added to Stats needs a row too, or a
// stray change to it goes unnoticed.
const NamedCounter kCounters[] = {
    {"local_requests", &Stats::local_requests},
    {"local_input_tokens_estimated", &Stats::local_input_tokens_estimated},
    {"remote_requests", &Stats::remote_requests},
    {"remote_input_tokens", &Stats::remote_input_tokens},
    {"remote_output_tokens", &Stats::remote_output_tokens},
    {"remote_stream_requests", &Stats::remote_stream_requests},
    {"remote_stream_input_tokens", &Stats::remote_stream_input_tokens},
    {"remote_stream_output_tokens", &Stats::remote_stream_output_tokens},
    {"remote_bypass_requests", &Stats::remote_bypass_requests},
    {"remote_stream_mid_errors", &Stats::remote_stream_mid_errors},
    {"llm_stream_requests", &Stats::llm_stream_requests},
    {"llm_stream_input_tokens", &Stats::llm_stream_input_tokens},
    {"llm_stream_output_tokens", &Stats::llm_stream_output_tokens},
    {"llm_requests", &Stats::llm_requests},
    {"llm_input_tokens", &Stats::llm_input_tokens},
    {"llm_output_tokens", &Stats::llm_output_tokens},
};

// Every counter equals its value in `want`, or 0 when not listed.
void expect_counters(const Stats& s, const std::vector<std::pair<Counter, std::uint64_t>>& want) {
  // Walking the table rather than `want` is what catches unexpected increments: a counter the
  // caller left out is still compared, with 0.
  for (const auto& c : kCounters) {
    std::uint64_t expected = 0;
    // If `want` names a counter twice, the later value wins. A member absent from kCounters is
    // never matched and so is ignored.
    for (const auto& [m, v] : want)
      if (m == c.member) expected = v;
    EXPECT_EQ(s.*(c.member), expected) << c.name;
  }
}

// Tests fill this by position, so field order matters. Streamed requests are counted in
// stream_requests and not in requests: one streamed trace with 3 prompt and 4 completion tokens
// gives {0, 1, 3, 4}.
struct Figures {
  std::uint64_t requests, stream_requests, input_tokens, output_tokens;
};

// The entry `name` of per_model or per_profile holds exactly these figures.
template <class Entries>
void expect_entry(const Entries& entries, const std::string& name, Figures f) {
  auto it = entries.find(name);
  // A fatal assertion, because the lines below dereference the iterator. It leaves this helper
  // only; the calling test carries on.
  ASSERT_NE(it, entries.end()) << "no entry for " << name;
  EXPECT_EQ(it->second.requests, f.requests);
  EXPECT_EQ(it->second.stream_requests, f.stream_requests);
  EXPECT_EQ(it->second.input_tokens, f.input_tokens);
  EXPECT_EQ(it->second.output_tokens, f.output_tokens);
}

void expect_model(const Stats& s, const std::string& model, Figures f) { expect_entry(s.per_model, model, f); }
void expect_profile(const Stats& s, const std::string& profile, Figures f) { expect_entry(s.per_profile, profile, f); }

// Builds a trace for model "m1" unless told otherwise. A nullopt kind, profile or error stays
// unset in the trace, which is a different input from an empty string.
RequestTrace trace_of(std::optional<TraceKind> kind, std::uint64_t prompt, std::uint64_t completion,
                      std::optional<std::string> profile = std::nullopt,
                      std::optional<std::string> error = std::nullopt, std::string model = "m1") {
  auto t = RequestTrace::make(std::move(model), false, false);
  t.kind = kind;
  t.prompt_tokens = prompt;
  t.completion_tokens = completion;
  t.profile = std::move(profile);
  t.error = std::move(error);
  return t;
}

// Copies the whole Stats inside the read callback, so later checks work on a private copy. On a
// poisoned lock, read yields no value: the test is marked failed and zeroed stats are returned, so
// this helper suits healthy state only.
Stats snapshot(const SharedStats& shared) {
  auto s = shared.read([](const Stats& st) { return st; });
  EXPECT_TRUE(s.has_value());
  return s.value_or(Stats{});
}

TEST(StatsTest, NewSharedStartsEmpty) {
  auto shared = Stats::new_shared();
  EXPECT_FALSE(shared->poisoned());
  Stats s = snapshot(*shared);
  EXPECT_TRUE(s.per_model.empty());
  EXPECT_TRUE(s.per_profile.empty());
  expect_counters(s, {});
}

// Records one trace per case into fresh state. The table pins down that bypass traces have their
// own request counter but share the remote token counters, and that the exact error text
// "stream_mid_disconnect" raises remote_stream_mid_errors whatever the kind, even for a local
// stream or an unset kind.
TEST(StatsTest, OneTraceOfEachKind) {
  using K = TraceKind;
  struct Case {
    const char* name;
    RequestTrace trace;
    std::vector<std::pair<Counter, std::uint64_t>> counters;
    std::optional<Figures> model;    // entry of "m1"; nullopt: no entry at all
    std::optional<Figures> profile;  // entry of "p1"; nullopt: per_profile stays empty
  } cases[] = {
      {"remote, no usage, no profile", trace_of(K::RemoteNonStream, 0, 0), {{&Stats::remote_requests, 1}},
       Figures{1, 0, 0, 0}, std::nullopt},
      {"remote with usage and profile", trace_of(K::RemoteNonStream, 12, 34, "p1"),
       {{&Stats::remote_requests, 1}, {&Stats::remote_input_tokens, 12}, {&Stats::remote_output_tokens, 34}},
       Figures{1, 0, 12, 34}, Figures{1, 0, 12, 34}},
      {"bypass leaves remote_requests alone", trace_of(K::RemoteBypass, 5, 6, "p1"),
       {{&Stats::remote_bypass_requests, 1}, {&Stats::remote_input_tokens, 5}, {&Stats::remote_output_tokens, 6}},
       Figures{1, 0, 5, 6}, Figures{1, 0, 5, 6}},
      {"bypass, no usage, no profile", trace_of(K::RemoteBypass, 0, 0), {{&Stats::remote_bypass_requests, 1}},
       Figures{1, 0, 0, 0}, std::nullopt},
      {"local with usage and profile", trace_of(K::LocalNonStream, 7, 8, "p1"),
       {{&Stats::llm_requests, 1}, {&Stats::llm_input_tokens, 7}, {&Stats::llm_output_tokens, 8}},
       Figures{1, 0, 7, 8}, Figures{1, 0, 7, 8}},
      {"local, no usage, no profile", trace_of(K::LocalNonStream, 0, 0), {{&Stats::llm_requests, 1}},
       Figures{1, 0, 0, 0}, std::nullopt},
      {"remote stream without usage counts the request only", trace_of(K::RemoteStream, 0, 0, "p1"),
       {{&Stats::remote_stream_requests, 1}}, Figures{0, 1, 0, 0}, Figures{0, 1, 0, 0}},
      {"remote stream with prompt only", trace_of(K::RemoteStream, 10, 0, "p1"),
       {{&Stats::remote_stream_requests, 1}, {&Stats::remote_stream_input_tokens, 10}}, Figures{0, 1, 10, 0},
       Figures{0, 1, 10, 0}},
      {"remote stream with usage, no profile", trace_of(K::RemoteStream, 3, 4),
       {{&Stats::remote_stream_requests, 1},
        {&Stats::remote_stream_input_tokens, 3},
        {&Stats::remote_stream_output_tokens, 4}},
       Figures{0, 1, 3, 4}, std::nullopt},
      {"local stream without usage", trace_of(K::LocalStream, 0, 0, "p1"), {{&Stats::llm_stream_requests, 1}},
       Figures{0, 1, 0, 0}, Figures{0, 1, 0, 0}},
      {"local stream with completion only", trace_of(K::LocalStream, 0, 9, "p1"),
       {{&Stats::llm_stream_requests, 1}, {&Stats::llm_stream_output_tokens, 9}}, Figures{0, 1, 0, 9},
       Figures{0, 1, 0, 9}},
      {"local stream with usage, no profile", trace_of(K::LocalStream, 20, 30),
       {{&Stats::llm_stream_requests, 1}, {&Stats::llm_stream_input_tokens, 20}, {&Stats::llm_stream_output_tokens, 30}},
       Figures{0, 1, 20, 30}, std::nullopt},
      {"local stream cut mid-answer counts a mid error",
       trace_of(K::LocalStream, 0, 0, std::nullopt, "stream_mid_disconnect"),
       {{&Stats::llm_stream_requests, 1}, {&Stats::remote_stream_mid_errors, 1}}, Figures{0, 1, 0, 0},
       std::nullopt},
      {"dropped stream counts no error", trace_of(K::RemoteStream, 0, 0, std::nullopt, "stream_dropped"),
       {{&Stats::remote_stream_requests, 1}}, Figures{0, 1, 0, 0}, std::nullopt},
      {"error text must match exactly", trace_of(K::RemoteStream, 0, 0, std::nullopt, "stream_mid_disconnect "),
       {{&Stats::remote_stream_requests, 1}}, Figures{0, 1, 0, 0}, std::nullopt},
      {"unset kind changes no counter", trace_of(std::nullopt, 5, 5, "p1"), {}, std::nullopt, std::nullopt},
      {"unset kind still counts a mid error", trace_of(std::nullopt, 0, 0, "p1", "stream_mid_disconnect"),
       {{&Stats::remote_stream_mid_errors, 1}}, std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    // Adds the case name to failures raised inside the helpers, whose own line numbers are the
    // same for every case.
    SCOPED_TRACE(c.name);
    auto shared = Stats::new_shared();
    StatsRecorder(shared).record_now(c.trace);
    Stats s = snapshot(*shared);
    expect_counters(s, c.counters);
    if (c.model) {
      EXPECT_EQ(s.per_model.size(), 1u);
      expect_model(s, "m1", *c.model);
      // Comes after expect_model because indexing with [] may itself create a missing entry, which
      // would hide its absence.
      EXPECT_TRUE(s.per_model["m1"].rate_limits.empty());
    } else {
      EXPECT_TRUE(s.per_model.empty());
    }
    if (c.profile) {
      EXPECT_EQ(s.per_profile.size(), 1u);
      expect_profile(s, "p1", *c.profile);
    } else {
      EXPECT_TRUE(s.per_profile.empty());
    }
  }
}

// Mixes kinds, models and profiles to show that the three groupings add up independently.
TEST(StatsTest, TracesAccumulatePerModelAndProfile) {
  auto shared = Stats::new_shared();
  StatsRecorder rec(shared);
  rec.record_now(trace_of(TraceKind::RemoteNonStream, 10, 20, "team", std::nullopt, "gpt"));
  rec.record_now(trace_of(TraceKind::RemoteStream, 1, 2, "team", std::nullopt, "gpt"));
  // Has no profile, so its 100 and 200 tokens count for "gpt" and the remote totals but for no
  // profile.
  rec.record_now(trace_of(TraceKind::RemoteBypass, 100, 200, std::nullopt, std::nullopt, "gpt"));
  rec.record_now(trace_of(TraceKind::LocalNonStream, 3, 4, "solo", std::nullopt, "qwen"));
  rec.record_now(trace_of(TraceKind::LocalStream, 0, 0, "team", std::nullopt, "qwen"));

  Stats s = snapshot(*shared);
  expect_counters(s, {{&Stats::remote_requests, 1},
                      {&Stats::remote_input_tokens, 110},
                      {&Stats::remote_output_tokens, 220},
                      {&Stats::remote_stream_requests, 1},
                      {&Stats::remote_stream_input_tokens, 1},
                      {&Stats::remote_stream_output_tokens, 2},
                      {&Stats::remote_bypass_requests, 1},
                      {&Stats::llm_requests, 1},
                      {&Stats::llm_input_tokens, 3},
                      {&Stats::llm_output_tokens, 4},
                      {&Stats::llm_stream_requests, 1}});
  EXPECT_EQ(s.per_model.size(), 2u);
  // Input is 10 + 1 + 100 = 111 and output 20 + 2 + 200 = 222. The plain and bypass traces make 2
  // requests, the stream makes 1.
  expect_model(s, "gpt", {2, 1, 111, 222});
  expect_model(s, "qwen", {1, 1, 3, 4});
  EXPECT_EQ(s.per_profile.size(), 2u);
  // Spans both models: one plain "gpt" request plus one stream each from "gpt" and "qwen". Input
  // is 10 + 1 + 0 = 11.
  expect_profile(s, "team", {1, 2, 11, 22});
  expect_profile(s, "solo", {1, 0, 3, 4});
}

// Limits merge by name instead of being replaced as a set: the second trace changes remaining from
// 99 to 98, while the limit of 100, which it doesn't mention, survives.
TEST(StatsTest, RateLimitsKeepLastValuePerName) {
  auto shared = Stats::new_shared();
  StatsRecorder rec(shared);
  auto first = trace_of(TraceKind::RemoteNonStream, 0, 0);
  first.capture_rate_limits({{"x-ratelimit-remaining-requests", "99"}, {"x-ratelimit-limit-requests", "100"}});
  auto second = trace_of(TraceKind::RemoteNonStream, 0, 0);
  second.capture_rate_limits({{"x-ratelimit-remaining-requests", "98"}});
  rec.record_now(first);
  rec.record_now(second);

  Stats s = snapshot(*shared);
  EXPECT_EQ(s.per_model["m1"].rate_limits,
            (std::map<std::string, std::string>{{"x-ratelimit-limit-requests", "100"},
                                                {"x-ratelimit-remaining-requests", "98"}}));
  EXPECT_EQ(s.per_model["m1"].requests, 2u);
}

// With no kind, the 4 + 4 tokens and the profile are ignored, yet the rate limits still need a
// model entry to live in, so "m1" appears with zero figures.
TEST(StatsTest, RateLimitsWithoutKindStillCreateModelEntry) {
  auto shared = Stats::new_shared();
  auto t = trace_of(std::nullopt, 4, 4, "p1");
  t.rate_limits["x-ratelimit-reset"] = "1s";
  StatsRecorder(shared).record_now(t);
  Stats s = snapshot(*shared);
  ASSERT_EQ(s.per_model.size(), 1u);
  expect_model(s, "m1", {0, 0, 0, 0});
  EXPECT_EQ(s.per_model["m1"].rate_limits.at("x-ratelimit-reset"), "1s");
  EXPECT_TRUE(s.per_profile.empty());
  expect_counters(s, {});
}

TEST(StatsTest, CountersWrapAtTwoToThe64) {
  auto shared = Stats::new_shared();
  StatsRecorder rec(shared);
  // The largest 64-bit value, 2^64 - 1. Adding 2 wraps to 1, in the global counter and in both
  // entries alike.
  const std::uint64_t max = ~std::uint64_t{0};
  rec.record_now(trace_of(TraceKind::LocalNonStream, max, 0, "p1"));
  rec.record_now(trace_of(TraceKind::LocalNonStream, 2, 0, "p1"));
  Stats s = snapshot(*shared);
  EXPECT_EQ(s.llm_input_tokens, 1u);
  expect_model(s, "m1", {2, 0, 1, 0});
  expect_profile(s, "p1", {2, 0, 1, 0});
}

// Once a write callback throws, the state is treated as unreliable: later writes are skipped and
// reads give no value, while record_now swallows the condition instead of throwing.
TEST(StatsTest, PoisonedLockMakesRecordsSilentNoOps) {
  auto shared = Stats::new_shared();
  StatsRecorder rec(shared);
  rec.record_now(trace_of(TraceKind::RemoteNonStream, 1, 1, "p1"));

  // A writer that fails half-way through its update.
  EXPECT_THROW(shared->write([](Stats& s) {
    // Changes the data before throwing, so the update really is left half done.
    s.remote_requests += 1000;
    throw std::bad_alloc();
  }),
               std::bad_alloc);
  EXPECT_TRUE(shared->poisoned());

  EXPECT_NO_THROW(rec.record_now(trace_of(TraceKind::RemoteNonStream, 5, 5, "p1")));
  EXPECT_NO_THROW(rec.record_now(trace_of(TraceKind::LocalStream, 5, 5, "p2", "stream_mid_disconnect")));
  bool ran = false;
  // The flag proves that the callback was never run, beyond write reporting failure.
  EXPECT_FALSE(shared->write([&](Stats&) { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(shared->read([](const Stats& s) { return s.remote_requests; }).has_value());
  EXPECT_TRUE(shared->poisoned());
}

TEST(StatsTest, ReaderFailureDoesNotPoison) {
  auto shared = Stats::new_shared();
  // The explicit int return type is needed because a lambda that only throws would deduce void,
  // leaving read no value type to hand back.
  EXPECT_THROW(shared->read([](const Stats&) -> int { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_FALSE(shared->poisoned());
  // A reader can't leave a partial update behind, so recording and reading must still work after
  // its exception.
  StatsRecorder(shared).record_now(trace_of(TraceKind::LocalNonStream, 0, 0));
  EXPECT_EQ(snapshot(*shared).llm_requests, 1u);
}

// Eight writers share one recorder while a reader polls. Lost updates would show up as totals
// below the exact figures.
TEST(StatsTest, ConcurrentRecordsGiveExactTotals) {
  auto shared = Stats::new_shared();
  auto rec = std::make_shared<StatsRecorder>(shared);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      auto r = shared->read([](const Stats& s) { return s.remote_requests + s.llm_stream_requests; });
      ASSERT_TRUE(r.has_value());
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w) {
    // `w` is captured by value because the loop changes it while threads run. The rest is captured
    // by reference, which holds because the threads are joined before those locals go away.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string model = (i % 2 == 0) ? "even" : "odd";
        auto kind = (i % 2 == 0) ? TraceKind::RemoteNonStream : TraceKind::LocalStream;
        auto t = trace_of(kind, 3, 5, std::string(w % 2 == 0 ? "p0" : "p1"), std::nullopt, model);
        // Writers overwrite the same name, so the final value depends on scheduling; the test
        // therefore checks only that one name remains.
        t.rate_limits["x-ratelimit-writer"] = std::to_string(w);
        rec->record_now(t);
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set after the writers finish, so the reader polls throughout their run, and before
  // reader.join(), which would otherwise wait forever.
  stop = true;
  reader.join();

  Stats s = snapshot(*shared);
  // 8 * 2000 / 2 = 8000 records for each parity of `i`, hence 8000 per model.
  constexpr std::uint64_t half = kThreads * kPerThread / 2;
  expect_counters(s, {{&Stats::remote_requests, half},
                      {&Stats::remote_input_tokens, 3 * half},
                      {&Stats::remote_output_tokens, 5 * half},
                      {&Stats::llm_stream_requests, half},
                      {&Stats::llm_stream_input_tokens, 3 * half},
                      {&Stats::llm_stream_output_tokens, 5 * half}});
  expect_model(s, "even", {half, 0, 3 * half, 5 * half});
  expect_model(s, "odd", {0, half, 3 * half, 5 * half});
  // Four of the eight writers use "p0", giving 4 * 2000 = 8000 records, split into 4000 plain and
  // 4000 streamed. Input tokens are 3 * 8000 = 24000.
  expect_profile(s, "p0", {half / 2, half / 2, 3 * half, 5 * half});
  expect_profile(s, "p1", {half / 2, half / 2, 3 * half, 5 * half});
  EXPECT_EQ(s.per_model["even"].rate_limits.size(), 1u);
}

TEST(SharedCounterTest, ConcurrentIncrementsAreExact) {
  SharedCounter counter;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) counter.increment();
    });
  for (auto& t : threads) t.join();
  // 8 threads * 10000 increments. The joins above come first, so no increment is still pending at
  // the load.
  EXPECT_EQ(counter.load(), 80000u);
}

}  // namespace
}  // namespace tollmark
