// The classifier on a 200 KB last user message and the trimming of a 500-message
// conversation, beside single scans of the same bytes (memchr, string_view::find)
// as the floor they are measured against.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "routing/intent.hpp"
#include "routing/keywords.hpp"
#include "routing/lowercase.hpp"
#include "routing/trim.hpp"

namespace {

using namespace tollmark;

constexpr std::size_t kMessageBytes = 200 * 1024;

// Keyword lists tried one after another with find(), the plain reading of the rules.
int naive_first_list(std::string_view lowered) {
  const auto lists = routing_detail::keyword_lists();
  for (std::size_t l = 0; l < lists.size(); ++l)
    for (std::string_view kw : lists[l].keywords)
      if (lowered.find(kw) != std::string_view::npos) return static_cast<int>(l);
  return -1;
}

// Prose-like text of about `bytes` bytes holding no keyword at all, so that every
// scan runs to the end. With `non_ascii`, about one word in twenty is Greek,
// Cyrillic or accented Latin.
std::string keyword_free_text(std::size_t bytes, bool non_ascii) {
  static const char* const ascii_words[] = {
      "The", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "and", "then", "we", "write", "some",
      "code", "that", "parses", "input", "into", "tokens", "before", "it", "returns", "values", "to", "caller",
      "with", "care", "for", "memory", "layout", "Function", "module", "struct", "vector", "string", "map",
      "iterator", "when", "loop", "ends", "early", "result", "is", "stored", "in", "cache", "line", "of",
      "sixty", "four", "bytes", "per", "entry", "while", "other", "threads", "wait", "on", "mutex", "queue",
      "{", "}", "(x,", "y);", "return", "0;", "//", "note:", "TODO", "config", "value", "key", "option"};
  static const char* const other_words[] = {"caf\u00E9", "\u03BB\u03CC\u03B3\u03BF\u03C2", "\u041F\u0420\u0418\u0412\u0415\u0422",
                                            "na\u00EFve", "\u00DCBER", "\u039F\u0394\u039F\u03A3"};
  std::mt19937 rng(1234);
  std::string text;
  text.reserve(bytes + 64);
  while (text.size() < bytes) {
    const std::size_t before = text.size();
    if (non_ascii && rng() % 20 == 0)
      text += other_words[rng() % std::size(other_words)];
    else
      text += ascii_words[rng() % std::size(ascii_words)];
    text += rng() % 12 == 0 ? "\n" : " ";
    // Drop the word again when it completes a keyword with what stands before it.
    const std::size_t from = before > 64 ? before - 64 : 0;
    if (naive_first_list(lowercase_text(std::string_view(text).substr(from))) >= 0) text.resize(before);
  }
  return text;
}

std::vector<ChatMessage> conversation_of(std::string text) {
  ChatMessage sys;
  sys.role = Role::System;
  sys.content = MessageContent("You are a careful assistant.");
  ChatMessage last;
  last.role = Role::User;
  last.content = MessageContent(std::move(text));
  return {sys, last};
}

const std::string& ascii_text() {
  static const std::string t = keyword_free_text(kMessageBytes, false);
  return t;
}
const std::string& mixed_text() {
  static const std::string t = keyword_free_text(kMessageBytes, true);
  return t;
}

void set_bytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// --- baselines over the message bytes -------------------------------------

void BM_Baseline_Memchr(benchmark::State& state) {
  const std::string& t = ascii_text();
  for (auto _ : state) benchmark::DoNotOptimize(std::memchr(t.data(), '\x01', t.size()));
  set_bytes(state, t.size());
}
BENCHMARK(BM_Baseline_Memchr);

void BM_Baseline_FindKeyword(benchmark::State& state) {
  // One keyword the text does not hold: a single substring scan of all of it.
  const std::string_view t = ascii_text();
  for (auto _ : state) benchmark::DoNotOptimize(t.find("how does this work"));
  set_bytes(state, t.size());
}
BENCHMARK(BM_Baseline_FindKeyword);

void BM_Baseline_NaiveKeywordScans(benchmark::State& state) {
  // The rules read literally: lower-case, then up to 84 find() calls.
  const std::string& t = ascii_text();
  for (auto _ : state) benchmark::DoNotOptimize(naive_first_list(lowercase_text(t)));
  set_bytes(state, t.size());
}
BENCHMARK(BM_Baseline_NaiveKeywordScans);

// --- the classifier ----------------------------------------------------------

void BM_LowercaseText(benchmark::State& state) {
  const std::string& t = state.range(0) ? mixed_text() : ascii_text();
  for (auto _ : state) benchmark::DoNotOptimize(lowercase_text(t));
  set_bytes(state, t.size());
}
BENCHMARK(BM_LowercaseText)->ArgName("non_ascii")->Arg(0)->Arg(1);

void BM_KeywordScan(benchmark::State& state) {
  const std::string lowered = lowercase_text(ascii_text());
  for (auto _ : state) benchmark::DoNotOptimize(routing_detail::first_matching_list(lowered));
  set_bytes(state, lowered.size());
}
BENCHMARK(BM_KeywordScan);

void BM_ClassifyIntent(benchmark::State& state) {
  const std::string& t = state.range(0) ? mixed_text() : ascii_text();
  const std::vector<ChatMessage> messages = conversation_of(t);
  if (classify_intent(messages).intent != Intent::UNKNOWN) state.SkipWithError("text holds a keyword");
  for (auto _ : state) benchmark::DoNotOptimize(classify_intent(messages));
  set_bytes(state, t.size());
}
BENCHMARK(BM_ClassifyIntent)->ArgName("non_ascii")->Arg(0)->Arg(1);

void BM_ClassifyIntent_KeywordAtEnd(benchmark::State& state) {
  // A DEBUG keyword in the last bytes: the scan cannot stop before it.
  const std::vector<ChatMessage> messages = conversation_of(ascii_text() + " stack trace");
  if (classify_intent(messages).intent != Intent::DEBUG) state.SkipWithError("expected DEBUG");
  for (auto _ : state) benchmark::DoNotOptimize(classify_intent(messages));
  set_bytes(state, ascii_text().size());
}
BENCHMARK(BM_ClassifyIntent_KeywordAtEnd);

// --- trimming ------------------------------------------------------------------

// 500 messages: a system prompt, then user and assistant turns of 200 to 600 bytes.
const std::vector<ChatMessage>& long_conversation() {
  static const std::vector<ChatMessage> messages = [] {
    std::mt19937 rng(99);
    const std::string& source = ascii_text();
    std::vector<ChatMessage> out;
    ChatMessage sys;
    sys.role = Role::System;
    sys.content = MessageContent(source.substr(0, 1500));
    out.push_back(sys);
    for (int i = 1; i < 500; ++i) {
      ChatMessage m;
      m.role = i % 2 == 1 ? Role::User : Role::Assistant;
      const std::size_t len = 200 + rng() % 400;
      m.content = MessageContent(source.substr(rng() % (source.size() - len), len));
      out.push_back(std::move(m));
    }
    return out;
  }();
  return messages;
}

std::size_t conversation_bytes() {
  std::size_t n = 0;
  for (const auto& m : long_conversation()) n += m.content.text().size();
  return n;
}

void BM_Baseline_MemchrConversation(benchmark::State& state) {
  const auto& messages = long_conversation();
  for (auto _ : state)
    for (const auto& m : messages) {
      const std::string& t = m.content.text();
      benchmark::DoNotOptimize(std::memchr(t.data(), '\x01', t.size()));
    }
  set_bytes(state, conversation_bytes());
}
BENCHMARK(BM_Baseline_MemchrConversation);

void BM_Baseline_CopyConversation(benchmark::State& state) {
  const auto& messages = long_conversation();
  for (auto _ : state) {
    std::vector<ChatMessage> copy = messages;
    benchmark::DoNotOptimize(copy.data());
  }
  set_bytes(state, conversation_bytes());
}
BENCHMARK(BM_Baseline_CopyConversation);

void BM_TrimContext(benchmark::State& state) {
  // Budget 6144 (max_context 8192) keeps a few turns; a huge one keeps all 500.
  const auto& messages = long_conversation();
  const std::uint64_t budget = state.range(0) ? local_context_budget(8192) : std::uint64_t{1} << 40;
  std::size_t kept = 0;
  for (auto _ : state) {
    auto out = trim_context(messages, budget);
    kept = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["kept"] = static_cast<double>(kept);
  set_bytes(state, conversation_bytes());
}
BENCHMARK(BM_TrimContext)->ArgName("budget_6144")->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
