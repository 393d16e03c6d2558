// Reading and writing chat bodies of about 10 KB, 200 KB and 2 MB, beside two JSON libraries
// parsing the same bytes into their DOM in the same run.
//
//   ninja -C build json_bench && ./build/bench/json/json_bench --benchmark_min_time=0.5

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <cstdint>
#include <string>

#include "json/writer.hpp"
#include "records/chat.hpp"

namespace {

// A deterministic chat body of at least `target` bytes: a system prompt, tools with JSON
// schemas, then alternating user and assistant turns with code, prose and some non-ASCII
// text, a few tool calls and image parts.
std::string make_body(std::size_t target) {
  // The fixed seed makes each run build the same bytes, so figures from different runs can be
  // compared.
  std::uint32_t seed = 12345;
  // A linear congruential step; the unsigned arithmetic wraps modulo 2^32, and the assignment
  // hands back the new state as the drawn value.
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  static const char* words[] = {"the",   "gateway", "routes", "requests", "to",     "a",     "local",  "model",
                                "when",  "context", "fits",   "otherwise", "remote", "über",  "naïve",  "→",
                                "fn",    "main()",  "{",      "}",        "return", "err;",  "\"quoted\"", "path/to/file.rs"};
  // Builds n words, each followed by one separator. The tab test draws again only when the newline
  // test fails, so a word uses two or three draws, and adding a draw anywhere changes all text
  // after it.
  auto text = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      s += words[next() % (sizeof words / sizeof *words)];
      s += (next() % 12 == 0) ? "\n" : (next() % 17 == 0 ? "\t" : " ");
    }
    return s;
  };
  // The words hold double quotes and the separators include newlines and tabs, so text has to be
  // escaped before it is spliced in. The writer also supplies the surrounding quotes, which is why
  // the literals around each call have none.
  auto quoted = [](const std::string& s) {
    std::string out;
    tollmark::json::write_string(out, s);
    return out;
  };
  std::string b = R"({"model":"gpt-4o","temperature":0.7,"max_tokens":4096,"stream":true,)"
                  R"("stream_options":{"include_usage":true},"tools":[)";
  for (int t = 0; t < 8; ++t) {
    if (t) b += ',';
    b += R"({"type":"function","function":{"name":"tool_)" + std::to_string(t) + R"(","description":)" + quoted(text(20)) +
         R"(,"parameters":{"type":"object","properties":{"path":{"type":"string","description":"file path"},)"
         R"("line":{"type":"integer","minimum":1},"recursive":{"type":"boolean","default":false},)"
         R"("globs":{"type":"array","items":{"type":"string"}}},"required":["path"]}}})";
  }
  // The system message opens the array, so each later turn can start with a comma without checking
  // whether it is the first.
  b += R"(],"tool_choice":"auto","user":"dev-42","messages":[{"role":"system","content":)" + quoted(text(80)) + "}";
  // The size is tested only between turns, so the body ends past the target by up to one turn,
  // plus the closing brackets.
  for (int turn = 0; b.size() < target; ++turn) {
    b += ',';
    switch (turn % 5) {
      case 0: b += R"({"role":"user","content":)" + quoted(text(40 + next() % 200)) + "}"; break;
      case 1:
        // The arguments are a JSON document held inside a JSON string, so they go through quoted()
        // and their own quotes arrive escaped.
        b += R"({"role":"assistant","content":"","tool_calls":[{"id":"call_)" + std::to_string(turn) +
             R"(","type":"function","function":{"name":"tool_1","arguments":)" +
             quoted(R"({"path":"src/main.rs","line":)" + std::to_string(turn) + "}") + "}}]}";
        break;
      // The matching call is always the turn just before: turn 7 is a tool result (7 % 5 = 2) and
      // answers call_6.
      case 2: b += R"({"role":"tool","tool_call_id":"call_)" + std::to_string(turn - 1) + R"(","content":)" + quoted(text(100 + next() % 300)) + "}"; break;
      case 3:
        // Here the content is an array of parts instead of a string, so readers meet both forms.
        b += R"({"role":"user","content":[{"type":"text","text":)" + quoted(text(30)) +
             R"(},{"type":"image_url","image_url":{"url":"https://example.com/img.png","detail":"low"}}]})";
        break;
      default: b += R"({"role":"assistant","content":)" + quoted(text(60 + next() % 400)) + "}"; break;
    }
  }
  b += "]}";
  return b;
}

// The first call builds all three bodies, whichever size was asked for. The benchmarks call this
// before their timed loops, and the reference stays valid because the strings are static.
const std::string& body(std::int64_t kb) {
  static const std::string small = make_body(10 * 1024);
  static const std::string medium = make_body(200 * 1024);
  // The target is 2,093,056 bytes, 4 KB short of 2 MiB, and the last turn carries the body past
  // it.
  static const std::string large = make_body(2 * 1024 * 1024 - 4096);
  return kb == 10 ? small : kb == 200 ? medium : large;
}

// The arguments are the kilobyte figures body() selects on; 2048 has no test of its own there and
// gets the large body as the fallback.
void Sizes(benchmark::internal::Benchmark* b) { b->Arg(10)->Arg(200)->Arg(2048); }

void BM_ReadRecords(benchmark::State& state) {
  const std::string& text = body(state.range(0));
  for (auto _ : state) {
    // The result is created and destroyed inside the iteration, so freeing the records is part of
    // the measured time.
    auto r = tollmark::read_chat_completion_request(text);
    if (!r) state.SkipWithError(r.error().detail().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRecords)->Apply(Sizes);

void BM_WriteRecords(benchmark::State& state) {
  const std::string& text = body(state.range(0));
  auto r = tollmark::read_chat_completion_request(text);
  // Throughput here is counted in bytes produced, which need not equal the input size, so the
  // output is measured once before timing.
  std::size_t written = tollmark::write_json(*r).size();
  for (auto _ : state) {
    std::string out = tollmark::write_json(*r);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
}
BENCHMARK(BM_WriteRecords)->Apply(Sizes);

void BM_ReadFreeValue(benchmark::State& state) {
  const std::string& text = body(state.range(0));
  for (auto _ : state) {
    // Same input as BM_ReadRecords, but parsed without a target record type, so the two can be set
    // side by side.
    auto r = tollmark::json::parse(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadFreeValue)->Apply(Sizes);

void BM_NlohmannDomParse(benchmark::State& state) {
  const std::string& text = body(state.range(0));
  for (auto _ : state) {
    // With its default arguments this parse throws on malformed input, so there is no result to
    // test.
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannDomParse)->Apply(Sizes);

void BM_NlohmannDump(benchmark::State& state) {
  const std::string& text = body(state.range(0));
  auto doc = nlohmann::json::parse(text);
  std::size_t written = doc.dump().size();
  for (auto _ : state) {
    std::string out = doc.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
}
BENCHMARK(BM_NlohmannDump)->Apply(Sizes);

void BM_SimdjsonDomParse(benchmark::State& state) {
  const std::string& text = body(state.range(0));
  // simdjson may read beyond the end of its input, so the text is copied into a buffer with spare
  // bytes, outside the timed loop.
  simdjson::padded_string padded(text);
  // One parser serves all iterations and reuses its buffers. Each parsed document lives inside the
  // parser and is valid only until the next parse.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    if (doc.error()) state.SkipWithError("simdjson refused the body");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonDomParse)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
