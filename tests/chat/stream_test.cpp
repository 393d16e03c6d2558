// The streaming flow against fake local and remote model servers: where each request goes, what
// it carries, the two fallbacks, the hand-backs, the answer head and the log lines.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "chat/stream.hpp"
#include "chat/stream_harness.hpp"
#include "json/reader.hpp"
#include "routing/trim.hpp"
#include "support/fake_upstream.hpp"
#include "support/header_value.hpp"
#include "support/loopback.hpp"

namespace tollmark::chat {
namespace {

using namespace std::chrono_literals;
using stream_test::chat_request;
using stream_test::LogCapture;
using stream_test::StreamHarness;
using test::FakeUpstream;
using test::joined;
using test::RecordedRequest;
using test::Reply;

constexpr const char* kLocalModel = "local-model";
constexpr const char* kShellText = "list the files in this folder";

// Two content deltas, one usage event and the end marker. The traces are later checked against the
// numbers in the usage event, 9 prompt and 2 completion tokens, so a change here must be repeated
// in those checks. Relayed bodies are compared with these strings joined end to end.
const std::vector<std::string> kEvents = {
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n",
    "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n",
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":2}}\n\n",
    "data: [DONE]\n\n",
};

// Builds a streamed reply that sends the same events whatever the status, so a test can tell the
// effect of the status from that of the body. The list is taken by value, which is why its entries
// can be moved into the reply.
Reply sse(unsigned status = 200, http::HeaderList extra = {}) {
  Reply r = Reply::stream(kEvents, 1ms);
  r.status = status;
  for (auto& h : extra) r.headers.push_back(std::move(h));
  return r;
}

// A body that does not parse is reported with its text and replaced by a default value. EXPECT is
// used because gtest's ASSERT macros return without a value and so cannot stand in a function that
// returns one.
json::Value body_of(const RecordedRequest& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v.has_value()) << r.body;
  return v ? *v : json::Value();
}

// An empty optional means the header was not sent, so the tests compare the result with
// std::nullopt to show that a header was held back.
std::optional<std::string> header(const RecordedRequest& r, std::string_view name) {
  return test::header_value(r.headers, name);
}

// gtest builds a new fixture for each test, so request counts and log counts start afresh there,
// but they add up across the cases inside one test. Members are destroyed in reverse order: the
// harness goes first, while both fake servers and the log capture still exist.
class StreamFlowTest : public ::testing::Test {
 protected:
  // The two addresses have different shapes. The local endpoint is the full URL, path included,
  // while the remote one is a base ending in /v1 to which the flow adds /chat/completions, as the
  // recorded targets show.
  Config config() const {
    Config c;
    c.llm.endpoint = local_.url("/v1/chat/completions");
    c.llm.model = kLocalModel;
    c.server.upstream_url = remote_.url("/v1");
    c.server.upstream_timeout_secs = 20;
    return c;
  }
  // Replaces the harness of an earlier call, so a reference obtained before is dangling
  // afterwards. The new harness is built before the old one is destroyed, and the two exist
  // together for a moment.
  StreamHarness& harness(Config c) {
    harness_ = std::make_unique<StreamHarness>(std::move(c));
    return *harness_;
  }
  StreamHarness& harness() { return harness(config()); }

  LogCapture log_;
  FakeUpstream local_;
  FakeUpstream remote_;
  std::unique_ptr<StreamHarness> harness_;
};

TEST_F(StreamFlowTest, RemoteStreamIsRelayedWithUsageReportingSwitchedOn) {
  remote_.set_script([](const RecordedRequest&) { return sse(); });
  auto& h = harness();
  struct Case {
    const char* name;
    std::optional<StreamOptions> sent;
    bool include_usage;
  };
  // Only a missing option is filled in. A client that sent false keeps false, even though the
  // remote server could then be asked for usage numbers.
  const Case cases[] = {{"absent: added", std::nullopt, true},
                        {"false: kept", StreamOptions{false}, false},
                        {"true: kept", StreamOptions{true}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = chat_request("gpt-x", "hello there");
    req.stream_options = c.sent;
    auto answer = h.call(std::move(req), "Bearer client-key");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200u);
    auto pulled = h.pull(*answer);
    EXPECT_FALSE(pulled.failure);
    EXPECT_EQ(pulled.body, joined(kEvents));
    // Calls run one after another, so the last recorded request belongs to the current case.
    auto sent = body_of(remote_.requests().back());
    // This has to stop the test on failure, because the next line dereferences the pointer that
    // find returns.
    ASSERT_NE(sent.find("stream_options"), nullptr);
    EXPECT_EQ(sent.find("stream_options")->find("include_usage")->as_bool(), c.include_usage);
    EXPECT_EQ(sent.find("model")->as_string(), "gpt-x");
  }
  // This is the request of the third case. No upstream entry is configured here, so the client's
  // own authorization value goes through and no user agent is sent.
  const RecordedRequest r = remote_.requests().back();
  EXPECT_EQ(r.target, "/v1/chat/completions");
  EXPECT_EQ(header(r, "authorization"), "Bearer client-key");
  EXPECT_EQ(header(r, "user-agent"), std::nullopt);
  // One harness served all three cases, hence three traces. Their order does not matter, since the
  // loop expects the same values in each.
  ASSERT_TRUE(h.wait_for_traces(3));
  for (const auto& t : h.traces()) {
    EXPECT_EQ(t.kind, TraceKind::RemoteStream);
    EXPECT_EQ(t.model, "gpt-x");
    EXPECT_TRUE(t.stream);
    EXPECT_EQ(t.prompt_tokens, 9u);
    EXPECT_EQ(t.completion_tokens, 2u);
  }
  EXPECT_EQ(local_.request_count(), 0u);
  EXPECT_EQ(log_.count("ERROR"), 0u);
}

// Of the five extra headers two survive. X-Request-Limit comes out in lower case; x-request-id,
// the bare x-ratelimit without a dash, and the header whose value holds bytes outside ASCII are
// dropped. The three fixed headers come first, and the order is part of the check.
TEST_F(StreamFlowTest, AnswerHeadCarriesFixedHeadersThenRateLimitsWhateverTheStatus) {
  auto& h = harness();
  for (unsigned status : {200u, 429u, 500u}) {
    SCOPED_TRACE(status);
    // The status is captured by value because the script stays with the fake server after this
    // loop variable is gone.
    remote_.set_script([status](const RecordedRequest&) {
      return sse(status, {{"x-ratelimit-remaining-requests", "99"},
                          {"x-request-id", "req-1"},
                          {"X-Request-Limit", "7"},
                          {"x-ratelimit-bad", "caf\xc3\xa9"},
                          {"x-ratelimit", "no dash"}});
    });
    auto answer = h.call(chat_request("gpt-x", "hello there"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, status);
    const http::HeaderList want = {{"content-type", "text/event-stream"},
                                   {"cache-control", "no-cache"},
                                   {"x-accel-buffering", "no"},
                                   {"x-ratelimit-remaining-requests", "99"},
                                   {"x-request-limit", "7"}};
    // Sizes must match before the loop indexes both lists, or it could read past the end of the
    // shorter one.
    ASSERT_EQ(answer->headers.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(answer->headers[i].name, want[i].name);
      EXPECT_EQ(answer->headers[i].value, want[i].value);
    }
    EXPECT_EQ(h.pull(*answer).body, joined(kEvents));
    // The log is not cleared between statuses. Each status makes a different search text, so a
    // line from an earlier round cannot be counted again.
    const std::string line6 = "Stream upstream returned non-2xx: " + std::to_string(status);
    EXPECT_EQ(log_.count(line6), status == 200 ? 0u : 1u);
  }
  EXPECT_EQ(log_.count("Stream upstream returned non-2xx: 429 Too Many Requests (model=gpt-x local=false)"), 1u);
  ASSERT_TRUE(h.wait_for_traces(3));
  // All three replies carried the same extra headers, so any of the traces would serve. Only the
  // two rate limit headers are stored, not the fixed ones.
  const auto t = h.traces().back();
  EXPECT_EQ(t.rate_limits.size(), 2u);
  EXPECT_EQ(t.rate_limits.at("x-ratelimit-remaining-requests"), "99");
  EXPECT_EQ(t.rate_limits.at("x-request-limit"), "7");
}

// The last user message decides the route here: its text is recognised as a shell request,
// although the client named gpt-x. The upstream entry for gpt-x has a key and an agent of its own,
// and the client sends a key too; the checks on the local request show that none of them reaches
// the local server.
TEST_F(StreamFlowTest, FastRouteSendsTrimmedRequestToTheLocalEndpoint) {
  local_.set_script([](const RecordedRequest&) { return sse(); });
  Config c = config();
  c.llm.max_context = 400;  // budget 300: the old turns do not fit
  c.upstreams.push_back(UpstreamConfig{"up", remote_.url("/v1"), "up-key", "up-agent", {"gpt-x"}});
  auto& h = harness(c);
  auto req = chat_request("gpt-x", std::string(300, 'a'));
  ChatMessage sys;
  sys.role = Role::System;
  sys.content = "be brief";
  req.messages.insert(req.messages.begin(), sys);
  ChatMessage reply;
  reply.role = Role::Assistant;
  reply.content = "ok";
  req.messages.push_back(reply);
  ChatMessage last;
  last.role = Role::User;
  last.content = kShellText;
  req.messages.push_back(last);
  // The expected count comes from the same trimming function the flow is checked against, not from
  // a fixed number. The two assertions below make sure the trim is partial; if everything or
  // nothing were kept, the comparison of counts would prove little.
  const auto kept = trim_context(req.messages, local_context_budget(400));
  ASSERT_GT(kept.size(), 0u);
  ASSERT_LT(kept.size(), req.messages.size());

  // The request is passed as a copy because its message count is needed again for the log line. It
  // holds four messages: system, long user turn, assistant reply and shell question.
  auto answer = h.call(req, "Bearer client-key");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(h.pull(*answer).body, joined(kEvents));
  ASSERT_EQ(local_.request_count(), 1u);
  EXPECT_EQ(remote_.request_count(), 0u);
  const RecordedRequest r = local_.requests()[0];
  EXPECT_EQ(r.target, "/v1/chat/completions");
  EXPECT_EQ(header(r, "authorization"), std::nullopt);
  EXPECT_EQ(header(r, "user-agent"), std::nullopt);
  auto sent = body_of(r);
  EXPECT_EQ(sent.find("model")->as_string(), kLocalModel);
  EXPECT_EQ(sent.find("messages")->as_array().size(), kept.size());
  EXPECT_EQ(log_.count(fmt::format("Fast routing: intent=SHELL conf=0.80 model={} → local LLM, messages {}/{}",
                                   kLocalModel, kept.size(), req.messages.size())),
            1u);
  ASSERT_TRUE(h.wait_for_traces(1));
  EXPECT_EQ(h.traces()[0].kind, TraceKind::LocalStream);
  // The trace names the model that answered and, separately, the one the client asked for.
  EXPECT_EQ(h.traces()[0].model, kLocalModel);
  EXPECT_EQ(h.traces()[0].requested_model, "gpt-x");
  EXPECT_EQ(h.stats().llm_stream_requests, 1u);
}

// Naming the local model with ordinary text makes this an explicit local request. A 500 still goes
// through the streaming path, with the event stream content type and a warning line; a local 400
// is treated differently, as LocalFourHundredFallsBackOnOverflowOrIsHandedBack shows.
TEST_F(StreamFlowTest, LocalStatusOtherThan400IsStreamed) {
  local_.set_script([](const RecordedRequest&) { return sse(500); });
  auto& h = harness();
  auto answer = h.call(chat_request(kLocalModel, "hello"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 500u);
  EXPECT_EQ(http::first_value(answer->headers, "content-type"), "text/event-stream");
  h.pull(*answer);
  EXPECT_EQ(log_.count("Stream upstream returned non-2xx: 500 Internal Server Error (model=local-model local=true)"),
            1u);
  ASSERT_TRUE(h.wait_for_traces(1));
  EXPECT_EQ(h.traces()[0].kind, TraceKind::LocalStream);
  EXPECT_TRUE(h.traces()[0].rate_limits.empty());
}

// The four blocks share the remote server and the log, so their order matters: the remote count is
// 1 after the first block, still 1 after the second and 2 after the third. The config is copied
// into each harness, which lets later blocks change it.
TEST_F(StreamFlowTest, FailedLocalSendFallsBackOnlyWhenNotExplicit) {
  remote_.set_script([](const RecordedRequest&) { return sse(503); });
  Config c = config();
  c.llm.endpoint = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/v1/chat/completions";
  {
    SCOPED_TRACE("fast route: falls back with the client's model and messages, whatever the status");
    auto& h = harness(c);
    auto req = chat_request("gpt-x", "first question");
    ChatMessage last;
    last.role = Role::User;
    last.content = kShellText;
    req.messages.push_back(last);
    auto answer = h.call(req, "Basic dXNlcg==");
    ASSERT_TRUE(answer.has_value());
    // After a failed local send the remote answer is streamed on with its own status, here 503,
    // and without the non-2xx line. The overflow fallback differs: it hands a remote failure back
    // as a plain body.
    EXPECT_EQ(answer->status, 503u);
    EXPECT_EQ(h.pull(*answer).body, joined(kEvents));
    ASSERT_EQ(remote_.request_count(), 1u);
    const RecordedRequest r = remote_.requests()[0];
    EXPECT_EQ(header(r, "authorization"), "Basic dXNlcg==");
    auto sent = body_of(r);
    EXPECT_EQ(sent.find("model")->as_string(), "gpt-x");
    EXPECT_EQ(sent.find("messages")->as_array().size(), 2u);
    EXPECT_TRUE(sent.find("stream_options")->find("include_usage")->as_bool());
    // The elapsed time varies from run to run, so the line is found by the text before it and the
    // remaining parts are checked separately.
    auto line4 = log_.lines_with("Local LLM stream failed (model=gpt-x elapsed=");
    ASSERT_EQ(line4.size(), 1u);
    EXPECT_NE(line4[0].find("s connect=true timeout=false): "), std::string::npos) << line4[0];
    EXPECT_NE(line4[0].find(" — falling back to remote"), std::string::npos) << line4[0];
    EXPECT_EQ(log_.count("Fallback request:"), 0u);
    EXPECT_EQ(log_.count("non-2xx"), 0u);
    ASSERT_TRUE(h.wait_for_traces(1));
    EXPECT_EQ(h.traces()[0].kind, TraceKind::RemoteStream);
    EXPECT_EQ(h.traces()[0].model, "gpt-x");
  }
  {
    SCOPED_TRACE("explicit local request: 502 text, no remote call");
    auto& h = harness(c);
    auto answer = h.call(chat_request(kLocalModel, "hello"));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind(), AppError::Kind::Upstream);
    EXPECT_EQ(answer.error().display().rfind("Upstream error: Local LLM unavailable: ", 0), 0u)
        << answer.error().display();
    // The single request is the one from the block above; this call added none.
    EXPECT_EQ(remote_.request_count(), 1u);
    EXPECT_EQ(log_.count(" — explicit local request, not falling back"), 1u);
    // The absence of a trace cannot be waited for, so the test gives a late one a short time to
    // turn up before checking.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(h.traces().empty());
  }
  {
    SCOPED_TRACE("local model named, fast route passed, nothing fits: not explicit, falls back");
    // The budget is now too small for even the single message. The local server is skipped and the
    // remote one receives the local model's name unchanged, because the client's request is
    // forwarded as it came.
    c.llm.max_context = 100;
    auto& h = harness(c);
    auto answer = h.call(chat_request(kLocalModel, kShellText));
    ASSERT_TRUE(answer.has_value());
    h.pull(*answer);
    EXPECT_EQ(log_.count("Fast routing: intent=SHELL conf=0.80 — all 1 messages exceed local budget, falling back to remote"),
              1u);
    EXPECT_EQ(remote_.request_count(), 2u);
    EXPECT_EQ(body_of(remote_.requests()[1]).find("model")->as_string(), kLocalModel);
  }
  {
    SCOPED_TRACE("fallback send fails too");
    // With room for the message again, the local send is tried and fails, and then the fallback
    // hits a dead port as well. The client sees the fallback's error, and no probe is started,
    // unlike after a failed direct remote send.
    c.llm.max_context = 8192;
    c.server.upstream_url = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/v1";
    auto& h = harness(c);
    auto answer = h.call(chat_request("gpt-x", kShellText));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().display().rfind("Upstream error: Fallback to remote stream failed: ", 0), 0u)
        << answer.error().display();
    EXPECT_EQ(log_.count("TCP probe"), 0u);
  }
}

// Each entry in lines must be logged exactly once and each entry in absent not at all. The two
// fast route cases that fall back have lower-case "context" or "exceed" in the local error; the
// capital "Context window full" does not count as overflow. The explicit request is handed back
// even on overflow. In the logged text the invalid byte FF becomes the replacement character EF BF
// BD.
TEST_F(StreamFlowTest, LocalFourHundredFallsBackOnOverflowOrIsHandedBack) {
  struct Case {
    const char* name;
    std::string model;
    std::string text;
    std::string local_body;
    bool falls_back;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  };
  const std::string overflow = R"({"error":"This model's maximum context length is 4096 tokens"})";
  const std::string capital = R"({"error":"Context window full"})";
  const std::string exceed = "{\"error\":\"prompt exceeds the limit \xff\"}";
  const Case cases[] = {
      {"overflow, fast route", "gpt-x", kShellText, overflow, true,
       {"Local LLM 400 (model=gpt-x): " + overflow, "Context overflow — falling back to remote for model=gpt-x",
        "Fallback request: url=" + remote_.url("/v1/chat/completions") + " model=gpt-x auth_source=none",
        "Fallback to remote succeeded: status=200 OK"},
       {"Context overflow on explicit"}},
      {"exceed with invalid UTF-8, fast route", "gpt-x", kShellText, exceed, true,
       {"Local LLM 400 (model=gpt-x): {\"error\":\"prompt exceeds the limit \xef\xbf\xbd\"}"}, {}},
      {"capital Context only", "gpt-x", kShellText, capital, false, {"Local LLM 400 (model=gpt-x): " + capital},
       {"Context overflow"}},
      {"overflow, explicit local request", kLocalModel, "hello", overflow, false,
       {"Local LLM 400 (model=local-model): " + overflow,
        "Context overflow on explicit local request (model=local-model) — not falling back"},
       {"Fallback request"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = c.local_body;
    local_.set_script([body](const RecordedRequest&) {
      Reply r = Reply::text(400, body, "application/json");
      // Added so that the header count on the handed-back answer proves that only the content type
      // is passed along.
      r.headers.push_back({"x-ratelimit-remaining-requests", "5"});
      return r;
    });
    remote_.set_script([](const RecordedRequest&) { return sse(); });
    // The remote server lives through all cases, so each case compares with the count it started
    // from.
    const std::size_t remote_before = remote_.request_count();
    auto& h = harness();
    auto req = chat_request(c.model, c.text);
    ChatMessage earlier;
    earlier.role = Role::User;
    earlier.content = std::string(50000, 'z');  // trimmed away on the fast route
    req.messages.insert(req.messages.begin(), earlier);
    auto answer = h.call(req);
    ASSERT_TRUE(answer.has_value());
    for (const auto& line : c.lines) EXPECT_EQ(log_.count(line), 1u) << line << "\n" << log_.text();
    for (const auto& line : c.absent) EXPECT_EQ(log_.count(line), 0u) << line;
    if (c.falls_back) {
      EXPECT_EQ(answer->status, 200u);
      EXPECT_EQ(h.pull(*answer).body, joined(kEvents));
      ASSERT_EQ(remote_.request_count(), remote_before + 1);
      auto sent = body_of(remote_.requests().back());
      EXPECT_EQ(sent.find("model")->as_string(), c.model);
      EXPECT_EQ(sent.find("messages")->as_array().size(), 2u);  // the client's, untrimmed
      ASSERT_TRUE(h.wait_for_traces(1));
      EXPECT_EQ(h.traces()[0].kind, TraceKind::RemoteStream);
      EXPECT_EQ(h.traces()[0].model, c.model);
    } else {
      EXPECT_EQ(answer->status, 400u);
      // A handed-back answer has no stream. Its body is held whole and keeps the original bytes,
      // including any that the log line would replace.
      EXPECT_FALSE(answer->stream);
      EXPECT_EQ(answer->body, c.local_body);
      ASSERT_EQ(answer->headers.size(), 1u);
      EXPECT_EQ(answer->headers[0].name, "content-type");
      EXPECT_EQ(answer->headers[0].value, "application/json");
      EXPECT_EQ(remote_.request_count(), remote_before);
      std::this_thread::sleep_for(30ms);
      EXPECT_TRUE(h.traces().empty());
    }
    // The harness goes before the log is cleared, so that anything written while it shuts down is
    // erased too and cannot disturb the counts of the next case.
    harness_.reset();
    log_.clear();
  }
}

TEST_F(StreamFlowTest, OverflowFallbackNamesItsAuthSourceAndHandsBackAFailure) {
  local_.set_script([](const RecordedRequest&) {
    return Reply::text(400, R"({"error":"context length exceeded"})", "application/json");
  });
  struct Case {
    const char* name;
    std::optional<std::string> api_key;
    std::optional<std::string> client;
    const char* source;
    std::optional<std::string> sent;
  };
  // The order of preference is the upstream's key, then the client's value, then nothing. In the
  // first case both are present and "Bearer up-key" is sent, not "Bearer mine".
  const Case cases[] = {
      {"upstream key", "up-key", "Bearer mine", "upstream-config", "Bearer up-key"},
      {"client value", std::nullopt, "Bearer mine", "client-passthrough", "Bearer mine"},
      {"neither", std::nullopt, std::nullopt, "none", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remote_.set_script([](const RecordedRequest&) {
      Reply r = Reply::text(503, R"({"error":"overloaded"})", "application/json");
      r.headers.push_back({"x-ratelimit-remaining-requests", "0"});
      return r;
    });
    Config cfg = config();
    cfg.upstreams.push_back(UpstreamConfig{"up", remote_.url("/v1"), c.api_key, std::nullopt, {"gpt-x"}});
    auto& h = harness(cfg);
    auto answer = h.call(chat_request("gpt-x", kShellText), c.client);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(log_.count(std::string("Fallback request: url=") + remote_.url("/v1/chat/completions") +
                         " model=gpt-x auth_source=" + c.source),
              1u);
    // Both sides are optionals, so the last case also checks that no authorization header is sent
    // at all.
    EXPECT_EQ(header(remote_.requests().back(), "authorization"), c.sent);
    EXPECT_EQ(answer->status, 503u);
    EXPECT_FALSE(answer->stream);
    EXPECT_EQ(answer->body, R"({"error":"overloaded"})");
    // The rate limit header of the remote reply is left out; the content type alone remains.
    ASSERT_EQ(answer->headers.size(), 1u);
    EXPECT_EQ(answer->headers[0].value, "application/json");
    EXPECT_EQ(log_.count(R"(Fallback to remote failed: status=503 Service Unavailable body={"error":"overloaded"})"),
              1u);
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(h.traces().empty());
    harness_.reset();
    log_.clear();
  }
}

TEST_F(StreamFlowTest, FailedRemoteSendLogsAndStartsTheProbe) {
  Config c = config();
  // Kept in a variable because the same port is needed twice, in the base URL and in the expected
  // probe line.
  const std::uint16_t dead = test::free_port();
  c.server.upstream_url = "http://127.0.0.1:" + std::to_string(dead) + "/v1";
  auto& h = harness(c);
  auto answer = h.call(chat_request("gpt-x", "hello there"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().display().rfind("Upstream error: Failed to call upstream: ", 0), 0u)
      << answer.error().display();
  auto line5 = log_.lines_with("Stream connect failed (model=gpt-x elapsed=");
  ASSERT_EQ(line5.size(), 1u);
  // The size is that of the message text: "hello there" has 11 characters.
  EXPECT_NE(line5[0].find("s body_bytes=~11 connect=true timeout=false body=false decode=false): "),
            std::string::npos)
      << line5[0];
  EXPECT_NE(line5[0].find(" → "), std::string::npos);
  EXPECT_NE(line5[0].find(" | debug: ClientError { kind: Request, url: "), std::string::npos) << line5[0];
  // The probe goes to the host part followed by :443; here that host still holds the port.
  EXPECT_TRUE(log_.wait_for("TCP probe 127.0.0.1:" + std::to_string(dead) + ":443 → unreachable: "));
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(h.traces().empty());
}

TEST(ProbeHostTest, KeepsTheHostPartOfTheBaseUrl) {
  struct Case {
    const char* base;
    const char* host;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", "api.example.com"},
      {"api.example.com", "api.example.com"},
      {"http://h:8443/v1", "h:8443"},
      {"https://https://http://h/x", "h"},
      {"http://https://h", "https:"},
      {"https://user@h/v1", "user@h"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(probe_host(c.base), c.host);
  }
}

}  // namespace
}  // namespace tollmark::chat
