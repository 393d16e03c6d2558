/*
 * Checks the JSON document that reports configuration and counters. render_stats builds it from a
 * config, a request count and a Stats value; stats_document takes the count from a shared counter
 * and the numbers from shared statistics, and gives nothing when those cannot be read. Traces
 * enter through StatsRecorder, or the tests set fields of Stats directly. The expected text is
 * compared byte for byte, so key order, spacing and escapes are part of what is fixed.
 */
#include "trace/stats_document.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "trace/sink.hpp"

namespace tollmark {
namespace {

constexpr std::uint64_t kMax = ~std::uint64_t{0};

// Keys are in byte order at each level and there is no white space. Sections with no traffic are
// still written, with zeros or empty objects and arrays.
const char* const kFreshDocument =
    R"({"image_pipeline_enabled":true,)"
    R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,)"
    R"("stream_output_tokens":0,"stream_requests":0,"total_tokens":0},)"
    R"("local":{"input_tokens_estimated":0,"requests":0},)"
    R"("local_llm":"http://localhost:8081/v1/chat/completions",)"
    R"("per_model":{},"per_profile":{},)"
    R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,)"
    R"("stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,)"
    R"("total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},)"
    R"("requests_processed":0,"tool_execution_enabled":true,)"
    R"("upstream":"https://api.example.test/v1","upstreams":[]})";

// Just the upstream address is set; the other values in the expected documents, such as the local
// address and the two enabled flags, are the defaults of Config.
Config base_config() {
  Config c;
  c.server.upstream_url = "https://api.example.test/v1";
  return c;
}

// make gets false for both flags whatever the kind is. The stream and bypass counts expected below
// therefore come from kind, not from the flags.
RequestTrace traced(TraceKind kind, const char* model, std::uint64_t prompt, std::uint64_t completion,
                    std::optional<std::string> profile = std::nullopt) {
  auto t = RequestTrace::make(model, false, false);
  t.kind = kind;
  t.prompt_tokens = prompt;
  t.completion_tokens = completion;
  t.profile = std::move(profile);
  return t;
}

TEST(StatsDocumentTest, FreshStateWithoutUpstreams) {
  auto stats = Stats::new_shared();
  SharedCounter counter;
  auto doc = stats_document(base_config(), counter, *stats);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, kFreshDocument);
}

TEST(StatsDocumentTest, UpstreamsInFileOrder) {
  Config c = base_config();
  c.image_pipeline.enabled = false;
  c.tool_execution.enabled = false;
  c.llm.endpoint = "http://127.0.0.1:9/v1/chat/completions";
  UpstreamConfig keyed{"primary", "https://one.test/v1", std::string("sk-secret"), std::string("tool/1.0"),
                       {"gpt-4o", "gpt-4o-mini"}};
  // has_api_key tells whether a key is set and says nothing about its text: this entry reports
  // true like keyed, while keyless has no key and reports false. A missing user agent is written
  // as null, and a missing model list as an empty array.
  UpstreamConfig empty_key{"backup", "http://two.test", std::string(""), std::nullopt, {}};
  UpstreamConfig keyless{"local", "http://localhost:11434/v1", std::nullopt, std::string(""), {"qwen"}};
  c.upstreams = {keyed, empty_key, keyless};

  std::string doc = render_stats(c, 3, Stats{});
  // The key itself must not appear anywhere in the document.
  EXPECT_EQ(doc.find("sk-secret"), std::string::npos);
  const std::string want_upstreams =
      R"("upstreams":[)"
      R"({"has_api_key":true,"models":["gpt-4o","gpt-4o-mini"],"name":"primary","url":"https://one.test/v1","user_agent":"tool/1.0"},)"
      R"({"has_api_key":true,"models":[],"name":"backup","url":"http://two.test","user_agent":null},)"
      R"({"has_api_key":false,"models":["qwen"],"name":"local","url":"http://localhost:11434/v1","user_agent":""}]})";
  // Comparing from this key to the end of the text also proves that it comes last and that the
  // entries keep their order in the config, not the order of their names.
  EXPECT_EQ(doc.substr(doc.find(R"("upstreams":)")), want_upstreams);
  EXPECT_EQ(doc.substr(0, 25), R"({"image_pipeline_enabled")");
  EXPECT_NE(doc.find(R"("image_pipeline_enabled":false,)"), std::string::npos);
  EXPECT_NE(doc.find(R"("local_llm":"http://127.0.0.1:9/v1/chat/completions",)"), std::string::npos);
  EXPECT_NE(doc.find(R"("requests_processed":3,"tool_execution_enabled":false,)"), std::string::npos);
}

TEST(StatsDocumentTest, CountedTracesByKindModelAndProfile) {
  auto stats = Stats::new_shared();
  StatsRecorder rec(stats);
  // The expected remote section adds up from these traces: input is 10 plus 1 from the bypass
  // call, stream input is 3 + 0 + 2 = 5, and together they make 16. Bypass tokens join the
  // non-stream sums, but the call has its own request count, so requests stays 1. In the per-model
  // entry for claude it does count as a request.
  auto remote = traced(TraceKind::RemoteNonStream, "gpt-4o", 10, 20, "team");
  remote.capture_rate_limits({{"x-ratelimit-remaining-requests", "98"}, {"x-ratelimit-limit-requests", "100"}});
  rec.record_now(remote);
  // This trace carries no rate limits, and those captured from the first gpt-4o trace must still
  // be there afterwards.
  rec.record_now(traced(TraceKind::RemoteStream, "gpt-4o", 3, 4, "team"));
  rec.record_now(traced(TraceKind::RemoteBypass, "claude", 1, 2));
  auto cut = traced(TraceKind::LocalStream, "qwen", 5, 6, "solo");
  // The error raises stream_mid_errors in the remote section even though the trace is a local one;
  // its 5 and 6 tokens still go to the stream counts of llm.
  cut.error = "stream_mid_disconnect";
  rec.record_now(cut);
  // Local kinds are counted under llm, where 7 + 8 + 5 + 6 gives 26, and the local section stays
  // at zero. With no profile given, the trace adds to no per_profile entry.
  rec.record_now(traced(TraceKind::LocalNonStream, "qwen", 7, 8));
  // A trace without tokens still counts as a request, so this model ends with 2 stream requests
  // and 2 tokens.
  rec.record_now(traced(TraceKind::RemoteStream, "streamed-only", 0, 0));
  rec.record_now(traced(TraceKind::RemoteStream, "streamed-only", 2, 0));

  SharedCounter counter;
  // Nine increments against seven traces show that requests_processed comes from the counter and
  // not from the recorded traces.
  for (int i = 0; i < 9; ++i) counter.increment();
  auto doc = stats_document(base_config(), counter, *stats);
  ASSERT_TRUE(doc.has_value());
  const std::string want =
      R"({"image_pipeline_enabled":true,)"
      R"("llm":{"input_tokens":7,"output_tokens":8,"requests":1,"stream_input_tokens":5,)"
      R"("stream_output_tokens":6,"stream_requests":1,"total_tokens":26},)"
      R"("local":{"input_tokens_estimated":0,"requests":0},)"
      R"("local_llm":"http://localhost:8081/v1/chat/completions",)"
      R"("per_model":{)"
      R"("claude":{"input_tokens":1,"output_tokens":2,"rate_limits":{},"requests":1,"stream_requests":0,"total_tokens":3},)"
      R"("gpt-4o":{"input_tokens":13,"output_tokens":24,"rate_limits":{"x-ratelimit-limit-requests":"100",)"
      R"("x-ratelimit-remaining-requests":"98"},"requests":1,"stream_requests":1,"total_tokens":37},)"
      R"("qwen":{"input_tokens":12,"output_tokens":14,"rate_limits":{},"requests":1,"stream_requests":1,"total_tokens":26},)"
      R"("streamed-only":{"input_tokens":2,"output_tokens":0,"rate_limits":{},"requests":0,"stream_requests":2,"total_tokens":2}},)"
      R"("per_profile":{)"
      R"("solo":{"input_tokens":5,"output_tokens":6,"requests":0,"stream_requests":1,"total_tokens":11},)"
      R"("team":{"input_tokens":13,"output_tokens":24,"requests":1,"stream_requests":1,"total_tokens":37}},)"
      R"("remote":{"bypass_requests":1,"input_tokens":11,"output_tokens":22,"requests":1,)"
      R"("stream_input_tokens":5,"stream_mid_errors":1,"stream_output_tokens":4,"stream_requests":3,)"
      R"("total_input_tokens":16,"total_output_tokens":26,"total_tokens":42},)"
      R"("requests_processed":9,"tool_execution_enabled":true,)"
      R"("upstream":"https://api.example.test/v1","upstreams":[]})";
  EXPECT_EQ(*doc, want);
}

TEST(StatsDocumentTest, KeysInByteOrderAndTextsEscaped) {
  Stats s;
  // Naming a missing key in the map creates an entry with all counters at zero, which is enough to
  // make it appear in the document.
  s.per_model["b"];
  s.per_model["B"];
  s.per_model["\xc3\xa9"];  // é sorts after every ASCII name
  // The name is a, quote, backslash and line feed, so both map keys and values must go through the
  // JSON escape. It sorts between B (0x42) and b (0x62), as its first byte is 0x61.
  s.per_model["a\"\\\n"].rate_limits["x-ratelimit-z"] = "\t1";
  s.per_model["a\"\\\n"].rate_limits["x-ratelimit-a"] = "";
  s.per_profile["z"];
  s.per_profile["Z"];
  std::string doc = render_stats(base_config(), 0, s);
  const char* const zero = R"({"input_tokens":0,"output_tokens":0,"rate_limits":{},"requests":0,"stream_requests":0,"total_tokens":0})";
  const std::string want_models = std::string(R"("per_model":{"B":)") + zero + R"(,"a\"\\\n":{"input_tokens":0,"output_tokens":0,)"
                                  R"("rate_limits":{"x-ratelimit-a":"","x-ratelimit-z":"\t1"},"requests":0,"stream_requests":0,)"
                                  R"("total_tokens":0},"b":)" +
                                  zero + ",\"\xc3\xa9\":" + zero + "},";
  EXPECT_NE(doc.find(want_models), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("per_profile":{"Z":{)"), std::string::npos) << doc;
  EXPECT_LT(doc.find(R"("Z":)"), doc.find(R"("z":)"));
}

TEST(StatsDocumentTest, SumsWrapAtTwoToThe64) {
  // Unsigned sums wrap modulo 2 to the 64 and must do so without an error. For llm, max + 1 wraps
  // to 0, adding max gives max again, and adding 3 gives 2.
  Stats s;
  s.remote_input_tokens = kMax;
  s.remote_stream_input_tokens = 2;   // total_input 1
  s.remote_output_tokens = kMax;
  s.remote_stream_output_tokens = 0;  // total_output max; total_tokens 0
  s.llm_input_tokens = kMax;
  s.llm_output_tokens = 1;
  s.llm_stream_input_tokens = kMax;
  s.llm_stream_output_tokens = 3;  // total 2
  s.per_model["m"].input_tokens = kMax;
  s.per_model["m"].output_tokens = 1;
  s.per_profile["p"].input_tokens = kMax;
  s.per_profile["p"].output_tokens = kMax;
  std::string doc = render_stats(base_config(), kMax, s);
  EXPECT_NE(doc.find(R"("total_input_tokens":1,"total_output_tokens":18446744073709551615,"total_tokens":0})"),
            std::string::npos)
      << doc;
  // The "local" key that follows ties this total to the llm section, since other sections also end
  // in total_tokens.
  EXPECT_NE(doc.find(R"("stream_requests":0,"total_tokens":2},"local")"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("m":{"input_tokens":18446744073709551615,"output_tokens":1,"rate_limits":{},)"
                     R"("requests":0,"stream_requests":0,"total_tokens":0})"),
            std::string::npos)
      << doc;
  // Max plus max wraps to 2 to the 64 minus 2, which ends in 614.
  EXPECT_NE(doc.find(R"("stream_requests":0,"total_tokens":18446744073709551614})"), std::string::npos) << doc;
  // The full 20 digits must appear; a detour through a double would round them.
  EXPECT_NE(doc.find(R"("requests_processed":18446744073709551615,)"), std::string::npos) << doc;
}

TEST(StatsDocumentTest, PoisonedStatsGiveNoDocument) {
  auto stats = Stats::new_shared();
  SharedCounter counter;
  // The exception reaches the caller of write and also marks the statistics as unusable, because
  // the update may have stopped halfway.
  EXPECT_THROW(stats->write([](Stats&) { throw std::runtime_error("update failed"); }), std::runtime_error);
  // From then on stats_document returns an empty result rather than numbers that may not belong
  // together.
  EXPECT_FALSE(stats_document(base_config(), counter, *stats).has_value());
}

}  // namespace
}  // namespace tollmark
