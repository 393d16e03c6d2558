// The relay's line scan for usage figures, and TracedStream over a real upstream body: chunks
// passed on unchanged, the trace handed over once at the end, after a failure or on a drop.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <string>
#include <vector>

#include "chat/relay.hpp"
#include "chat/stream_harness.hpp"
#include "support/fake_upstream.hpp"

namespace tollmark::chat {
namespace {

using namespace std::chrono_literals;
using stream_test::LogCapture;
using stream_test::StreamHarness;
using test::FakeUpstream;
using test::Reply;

// Holds only the JSON document, without the field name, so that each case can put its own prefix
// and ending around it.
constexpr const char* kUsage1234 = R"({"usage":{"prompt_tokens":12,"completion_tokens":34}})";

TEST(LineUsageTest, ReadsOnlyWellFormedUsageLines) {
  struct Case {
    const char* name;
    std::string line;
    // The expected prompt and completion figures, in that order; nullopt means that the line must
    // not count as a usage line at all.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> usage;
  };
  const Case cases[] = {
      {"one space", std::string("data: ") + kUsage1234, {{12, 34}}},
      {"no space", std::string("data:") + kUsage1234, {{12, 34}}},
      {"two spaces", std::string("data:  ") + kUsage1234, {{12, 34}}},
      {"whitespace after", std::string("data: ") + kUsage1234 + " \t", {{12, 34}}},
      {"done", "data: [DONE]", std::nullopt},
      {"upper-case prefix", std::string("DATA: ") + kUsage1234, std::nullopt},
      {"space before prefix", std::string(" data: ") + kUsage1234, std::nullopt},
      {"other field", std::string("event: ") + kUsage1234, std::nullopt},
      {"bytes after document", std::string("data: ") + kUsage1234 + " x", std::nullopt},
      {"not json", "data: {usage", std::nullopt},
      {"zero and zero", R"(data: {"usage":{"prompt_tokens":0,"completion_tokens":0}})", std::nullopt},
      {"prompt only non-zero", R"(data: {"usage":{"prompt_tokens":5,"completion_tokens":0}})", {{5, 0}}},
      {"completion missing", R"(data: {"usage":{"prompt_tokens":5}})", std::nullopt},
      {"completion null", R"(data: {"usage":{"prompt_tokens":5,"completion_tokens":null}})", std::nullopt},
      {"completion negative", R"(data: {"usage":{"prompt_tokens":5,"completion_tokens":-1}})", std::nullopt},
      {"completion fraction", R"(data: {"usage":{"prompt_tokens":5,"completion_tokens":2.5}})", std::nullopt},
      {"integral float", R"(data: {"usage":{"prompt_tokens":5,"completion_tokens":2.0}})", std::nullopt},
      {"exponent", R"(data: {"usage":{"prompt_tokens":5,"completion_tokens":1e2}})", std::nullopt},
      {"string figure", R"(data: {"usage":{"prompt_tokens":"5","completion_tokens":2}})", std::nullopt},
      {"beyond 64 bits", R"(data: {"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":2}})",
       std::nullopt},
      {"largest 64-bit", R"(data: {"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":2}})",
       {{18446744073709551615u, 2}}},
      {"usage null", R"(data: {"choices":[],"usage":null})", std::nullopt},
      {"usage not object", R"(data: {"usage":[1,2]})", std::nullopt},
      {"nested deeper only", R"(data: {"x":{"usage":{"prompt_tokens":1,"completion_tokens":2}}})", std::nullopt},
      {"repeated key: last wins",
       R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":2},"usage":{"prompt_tokens":3,"completion_tokens":4}})",
       {{3, 4}}},
      {"escaped key", R"(data: {"\u0075sage":{"prompt_tokens":7,"completion_tokens":8}})", {{7, 8}}},
      {"array document", "data: [1]", std::nullopt},
      {"empty payload", "data:", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = line_usage(c.line);
    // This must be an ASSERT: it leaves the test on a mismatch, so c.usage is only dereferenced
    // below when it holds a value.
    ASSERT_EQ(got.has_value(), c.usage.has_value());
    if (got) {
      EXPECT_EQ(got->prompt_tokens, c.usage->first);
      EXPECT_EQ(got->completion_tokens, c.usage->second);
    }
  }
}

// A stream with usage on two lines (one ending in CRLF), events without usage and [DONE].
const std::string kStream = std::string("data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}],\"usage\":null}\n\n") +
                            "data: {\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":20}}\r\n\r\n" +
                            ": comment\n" + "data:{\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":20}}\n\n" +
                            "data: [DONE]\n\n";

TEST(UsageScannerTest, SumsUsageLinesWhereverTheChunksSplit) {
  {
    // Two lines of 10 and 20 tokens each give 20 and 40. The scanner adds up repeated figures and
    // does not keep just the last ones.
    UsageScanner whole;
    auto u = whole.feed(kStream);
    EXPECT_EQ(u.prompt_tokens, 20u);
    EXPECT_EQ(u.completion_tokens, 40u);
  }
  // Tries each split into two chunks, including an empty first or second one and the cut between
  // the CR and LF. The two results are added because feed() returns only what its own call
  // completed, not a running total.
  for (std::size_t cut = 0; cut <= kStream.size(); ++cut) {
    SCOPED_TRACE(cut);
    UsageScanner s;
    const TokenUsage first = s.feed(std::string_view(kStream).substr(0, cut));
    const TokenUsage total = add_usage(first, s.feed(std::string_view(kStream).substr(cut)));
    EXPECT_EQ(total.prompt_tokens, 20u);
    EXPECT_EQ(total.completion_tokens, 40u);
    // The stream ends in a line feed, so nothing may be left over, wherever the cut fell.
    EXPECT_EQ(s.pending(), 0u);
  }
  UsageScanner bytewise;
  TokenUsage total;
  // Each view points at the loop variable and is good for one call only, so the scanner has to
  // store the bytes of an unfinished line itself.
  for (char c : kStream) total = add_usage(total, bytewise.feed(std::string_view(&c, 1)));
  EXPECT_EQ(total.prompt_tokens, 20u);
  EXPECT_EQ(total.completion_tokens, 40u);
}

TEST(UsageScannerTest, UsageCountsWhenItsLineEndArrives) {
  UsageScanner s;
  const std::string line = std::string("data: ") + kUsage1234;
  EXPECT_EQ(s.feed(line).prompt_tokens, 0u);
  // Without a line end the whole line is held back, even though its JSON is already complete; the
  // lone line feed that follows releases its 12 and 34.
  EXPECT_EQ(s.pending(), line.size());
  auto u = s.feed("\n");
  EXPECT_EQ(u.prompt_tokens, 12u);
  EXPECT_EQ(u.completion_tokens, 34u);
  // The same line again without its end is never counted.
  EXPECT_EQ(s.feed(line).prompt_tokens, 0u);
}

TEST(UsageScannerTest, UnfinishedLineBeyondTheLimitIsDropped) {
  const std::string usage_line = std::string("data: ") + kUsage1234;
  {
    SCOPED_TRACE("over-long line across chunks loses its usage");
    UsageScanner s;
    // The prefix makes this six bytes longer than the limit and there is no line end, so the rest
    // is thrown away and pending() falls to zero.
    s.feed("data: " + std::string(UsageScanner::kMaxPendingLine, 'x'));
    EXPECT_EQ(s.pending(), 0u);
    // What follows up to the next line end is a line of its own, and so counts.
    auto u = s.feed(usage_line + "\n");
    EXPECT_EQ(u.prompt_tokens, 12u);
    // Ten bytes under the limit are still held. The next chunk adds 20 more and then the document
    // and line end, so the finished line starts with y instead of "data:" and yields nothing.
    s.feed(std::string(UsageScanner::kMaxPendingLine - 10, 'y'));
    auto lost = s.feed(std::string(20, 'y') + kUsage1234 + "\n");
    EXPECT_EQ(lost.prompt_tokens, 0u);
  }
  {
    SCOPED_TRACE("a rest of exactly the limit is kept");
    UsageScanner s;
    // Pads the line to exactly the limit. Trailing spaces do not disturb the parse, so the usage
    // still counts once the line feed comes; dropping starts only above the limit.
    const std::string filler(UsageScanner::kMaxPendingLine - usage_line.size(), ' ');
    s.feed(usage_line + filler);
    EXPECT_EQ(s.pending(), UsageScanner::kMaxPendingLine);
    EXPECT_EQ(s.feed("\n").prompt_tokens, 12u);
  }
  {
    SCOPED_TRACE("one chunk is scanned whole, however long");
    UsageScanner s;
    // The limit concerns what is kept between calls. Here the line end arrives in the same chunk,
    // so the padding does not cost the line its usage.
    const std::string big = usage_line + std::string(100000, ' ') + "\n";
    EXPECT_EQ(s.feed(big).prompt_tokens, 12u);
  }
}

// ---- TracedStream over a real upstream body

class TracedStreamTest : public ::testing::Test {
 protected:
  TracedStreamTest() : harness_(Config{}) {}

  // Sends GET /events to the fake and wraps the answer's body in a TracedStream.
  std::unique_ptr<TracedStream> open(RequestTrace trace) {
    auto& state = harness_.state();
    // The coroutine captures this function's locals by reference, which holds only because get()
    // below blocks until it has finished. That wait also needs the harness to run its context on
    // another thread, or it would never end.
    auto f = boost::asio::co_spawn(
        harness_.context(),
        [&]() -> boost::asio::awaitable<std::unique_ptr<TracedStream>> {
          client::Request req{"GET", upstream_.url("/events"), {}, ""};
          auto res = co_await state.client->send(std::move(req));
          // The exception travels through the future and comes out of get(), so a failed request
          // fails the test instead of returning a null stream.
          if (!res) throw std::runtime_error(res.error().text());
          // This is the executor of the harness's runtime, on which the coroutine itself runs; the
          // stream is given it along with the trace sink.
          auto executor = co_await boost::asio::this_coro::executor;
          co_return std::make_unique<TracedStream>(std::move(res->body), state.trace_sink, std::move(trace),
                                                   executor);
        },
        boost::asio::use_future);
    return f.get();
  }
  stream_test::Pulled pull(std::unique_ptr<TracedStream>& s) {
    http::Response r(200);
    // Takes the stream out of the caller's pointer, which is null afterwards, so each opened
    // stream can be pulled only once.
    r.stream = std::move(s);
    return harness_.pull(r);
  }
  static RequestTrace stream_trace() {
    auto t = RequestTrace::make("gpt-x", true, false);
    // Set by hand after make(), since the tests below check the remote_stream figures of the
    // stats.
    t.kind = TraceKind::RemoteStream;
    return t;
  }

  // Members are destroyed in reverse order, so the harness goes first, while the fake upstream and
  // the log capture are still there.
  LogCapture log_;
  FakeUpstream upstream_;
  StreamHarness harness_;
};

TEST_F(TracedStreamTest, CompleteStreamPassesBytesAndRecordsOnce) {
  std::vector<std::string> pieces;
  // Seven-byte pieces cut through prefixes, figures and line ends, so the totals come out right
  // only if unfinished lines survive from chunk to chunk.
  for (std::size_t i = 0; i < kStream.size(); i += 7) pieces.push_back(kStream.substr(i, 7));
  upstream_.route("/events", Reply::stream(pieces, 1ms));
  auto s = open(stream_trace());
  auto got = pull(s);
  EXPECT_FALSE(got.failure);
  EXPECT_EQ(got.body, kStream);
  ASSERT_TRUE(harness_.wait_for_traces(1));
  // wait_for_traces() is satisfied by the first trace; the pause gives a wrong second one time to
  // show up before the count is checked.
  std::this_thread::sleep_for(50ms);
  auto traces = harness_.traces();
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].prompt_tokens, 20u);
  EXPECT_EQ(traces[0].completion_tokens, 40u);
  EXPECT_FALSE(traces[0].error);
  auto lines = log_.lines_with("Stream complete (model=gpt-x elapsed=");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("s bytes=" + std::to_string(kStream.size()) + ")"), std::string::npos) << lines[0];
  EXPECT_EQ(harness_.stats().remote_stream_input_tokens, 20u);
}

TEST_F(TracedStreamTest, UpstreamBreakIsLoggedRecordedAndPassedOn) {
  Reply r;
  const std::string sent = "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\n";
  // The first chunk ends its line, so its 3 and 4 count. The second stops in the middle of a line
  // and adds only to the byte count.
  r.chunks = {{sent, 0ms}, {"data: par", 5ms}};
  r.cut = true;  // content-length promises more than is sent
  upstream_.route("/events", r);
  auto s = open(stream_trace());
  auto got = pull(s);
  ASSERT_TRUE(got.failure);
  ASSERT_TRUE(harness_.wait_for_traces(1));
  auto t = harness_.traces().at(0);
  EXPECT_EQ(t.error, "stream_mid_disconnect");
  EXPECT_EQ(t.prompt_tokens, 3u);
  EXPECT_EQ(t.completion_tokens, 4u);
  auto lines = log_.lines_with("Stream mid-response disconnect (model=gpt-x elapsed=");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos);
  // The 9 is the length of "data: par": bytes of the unfinished line are counted as passed on,
  // although they hold no usage.
  EXPECT_NE(lines[0].find("s bytes=" + std::to_string(sent.size() + 9) + " connect=false timeout=false): "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" → "), std::string::npos) << lines[0];
  EXPECT_EQ(harness_.stats().remote_stream_mid_errors, 1u);
  EXPECT_EQ(log_.count("Stream complete"), 0u);
}

TEST_F(TracedStreamTest, DropBeforeTheEndRecordsStreamDroppedAndCancelsTheUpstream) {
  upstream_.route("/events", Reply::stream({"data: a\n\n", "data: b\n\n"}, 2000ms));
  auto s = open(stream_trace());
  // Makes sure that the request has reached the upstream, so that the drop hits a live connection.
  ASSERT_TRUE(upstream_.wait_until([&] { return upstream_.request_count() == 1; }, 2s));
  // The harness releases the stream on its runtime; the next test shows that a release on another
  // thread leaves no trace.
  harness_.drop(std::shared_ptr<http::BodySource>(std::move(s)));
  ASSERT_TRUE(harness_.wait_for_traces(1));
  auto t = harness_.traces().at(0);
  EXPECT_EQ(t.error, "stream_dropped");
  EXPECT_GE(t.elapsed_ms, 0u);
  // One second is shorter than the 2000 ms set between the chunks, so the close comes from the
  // drop and not from the body running out.
  EXPECT_TRUE(upstream_.wait_until([&] { return upstream_.connections_closed() == 1; }, 1s));
  // A drop by the receiving side counts as a request but not as a mid-stream error, and it writes
  // no "Stream " line either.
  EXPECT_EQ(harness_.stats().remote_stream_mid_errors, 0u);
  EXPECT_EQ(harness_.stats().remote_stream_requests, 1u);
  EXPECT_EQ(log_.count("Stream "), 0u);
}

TEST_F(TracedStreamTest, DropOutsideTheRuntimeLosesTheTrace) {
  upstream_.route("/events", Reply::stream({"data: a\n\n"}, 2000ms));
  auto s = open(stream_trace());
  s.reset();  // on the test's own thread
  // An absent trace cannot be waited for, so the test allows a fixed time in which one could still
  // arrive.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(harness_.traces().empty());
}

TEST_F(TracedStreamTest, FinishedStreamRecordsNothingMoreWhenDropped) {
  upstream_.route("/events", Reply::stream({"data: a\n\n"}, 1ms));
  auto s = open(stream_trace());
  auto got = pull(s);  // pulls to the end, then drops on the runtime
  ASSERT_TRUE(harness_.wait_for_traces(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(harness_.traces().size(), 1u);
  // The later drop must neither add a trace nor turn the finished one into "stream_dropped".
  EXPECT_FALSE(harness_.traces()[0].error);
}

}  // namespace
}  // namespace tollmark::chat
