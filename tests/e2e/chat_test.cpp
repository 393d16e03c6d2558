// The chat route through the real executable against fake upstreams on loopback: what a client
// sees (status, body, headers in order) and the log lines the gateway writes.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/gateway.hpp"
#include "e2e/process.hpp"
#include "support/curl.hpp"
#include "support/fake_upstream.hpp"
#include "support/loopback.hpp"
#include "support/proxy_environment.hpp"

namespace tollmark::e2e {
namespace {

using tollmark::test::FakeUpstream;
using tollmark::test::RecordedRequest;
using tollmark::test::Reply;

// Starts the gateway executable with a configuration that points at fake servers on loopback,
// sends it chat requests, and checks the reply, what the fakes received and the log text on
// stdout. ChatFakes owns the fakes and must exist before a Gateway, because their ports go into
// the configuration. ChatRoute runs its tests over two protocols; ChatLogs looks at log lines and
// counters. Log checks usually wait for a line with wait_for_stdout first, as a reply can reach
// the client before its line can be read.
constexpr const char* kCompletion =
    R"({"id":"c1","object":"chat.completion","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}})";
// An ordinary request under the default configuration: the model is not the local one and the text
// leads to no fast route, so it goes to the remote upstream.
constexpr const char* kPlain = R"({"model":"gpt-x","messages":[{"role":"user","content":"hello"}]})";
// Same model, but the text is classified as SHELL with confidence 0.80. That intent is on the
// default fast list and just meets the default threshold of 0.8, so the local server answers.
constexpr const char* kShell = R"({"model":"gpt-x","messages":[{"role":"user","content":"list the files"}]})";
// Names the model of the `llm` section, which sends it to the local server directly. Unlike the
// fast route, this path does not fall back to the remote upstream.
constexpr const char* kLocal = R"({"model":"local-model","messages":[{"role":"user","content":"hello"}]})";

// The log lines (without timestamps) that hold `text`.
std::vector<std::string> lines_with(const std::string& out, const std::string& text) {
  std::vector<std::string> found;
  std::istringstream in(out);
  std::string line;
  // getline also yields a last line that has no newline yet, so a line still being written can be
  // among the results.
  while (std::getline(in, line))
    if (line.find(text) != std::string::npos) found.push_back(line);
  return found;
}

// True when `text` holds `message`, where "{elapsed}" in `message` stands for any figure with
// one decimal ("0.0", "12.3").
bool holds_message(std::string_view text, std::string_view message) {
  const auto mark = message.find("{elapsed}");
  if (mark == std::string_view::npos) return text.find(message) != std::string_view::npos;
  const std::string_view before = message.substr(0, mark);
  // 9 is the length of "{elapsed}".
  const std::string_view after = message.substr(mark + 9);
  // Tries one occurrence of the leading part after another, because an earlier one may be followed
  // by something else. With "elapsed=" before the mark and "s" after it, "elapsed=12.3s" matches:
  // `i` stops at the point and the rest is compared from two characters further on.
  for (auto at = text.find(before); at != std::string_view::npos; at = text.find(before, at + 1)) {
    std::size_t i = at + before.size();
    // Remembers where the digits should start, so that finding none can be told from finding some.
    const std::size_t digits = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    // Needs a digit, a point and another digit. The length test stands before the two reads of
    // `text`, so a line that is cut off in the middle of the figure is not read past its end.
    if (i == digits || i + 1 >= text.size() || text[i] != '.' || !std::isdigit(static_cast<unsigned char>(text[i + 1])))
      continue;
    // The remainder must follow the single decimal at once, so "12.34s" does not match a message
    // that continues with "s".
    if (text.substr(i + 2).starts_with(after)) return true;
  }
  return false;
}

// True when a line at `level` from the server target holds `message` (see holds_message).
bool has_line(const std::string& out, const std::string& level, const std::string& message) {
  for (const auto& line : lines_with(out, " tollmark::server: ")) {
    // The level is the last word before the thread id. Cutting the line there and testing its end
    // keeps a level name inside the message from counting; lines without a thread id are skipped.
    auto at = line.find(" ThreadId(");
    if (at == std::string::npos || !line.substr(0, at).ends_with(level)) continue;
    // 19 is the length of " tollmark::server: ". The search cannot come up empty, because
    // lines_with returned only lines that hold this text.
    if (holds_message(std::string_view(line).substr(line.find(" tollmark::server: ") + 19), message)) return true;
  }
  return false;
}

// A remote upstream (server.upstream_url) and a local model server (llm.endpoint) answering a
// completion with usage, and a port that refuses connections.
class ChatFakes {
 protected:
  ChatFakes() {
    tollmark::test::clear_proxy_environment();
    // Both fakes give the same body, so a reply alone does not show which one served it. The tests
    // tell them apart by request counts and recorded requests.
    remote_.set_script([](const RecordedRequest&) { return Reply::text(200, kCompletion, "application/json"); });
    local_.set_script([](const RecordedRequest&) { return Reply::text(200, kCompletion, "application/json"); });
  }
  // The configuration after `server.bind`; `extra` follows the `llm` section.
  std::string yaml_with(const std::string& llm_endpoint, const std::string& extra = "") const {
    // The text begins indented because it continues the `server` mapping, so a test can put
    // further server keys in front of it. Likewise an `extra` that starts with two spaces adds
    // keys to `llm`, while one that starts at the margin opens a new section.
    return "  upstream_url: \"" + remote_.url("/v1") + "\"\n"
           "llm:\n"
           "  endpoint: \"" + llm_endpoint + "\"\n"
           "  model: \"local-model\"\n" + extra;
  }
  std::string yaml(const std::string& extra = "") const { return yaml_with(local_.url("/v1/chat/completions"), extra); }
  // The port stays bound for the life of the fixture, so no other process can take it and start to
  // answer.
  std::string refused_url() const { return "http://127.0.0.1:" + std::to_string(closed_.port()) + "/v1/chat/completions"; }

  FakeUpstream remote_;
  FakeUpstream local_;
  tollmark::test::LoopbackSocket closed_;  // bound, never listening: connections are refused
};

// The fakes are part of the fixture and a Gateway is a local of the test body, so the gateway is
// destroyed first and does not lose its upstreams while it runs.
class ChatRoute : public ::testing::TestWithParam<Protocol>, protected ChatFakes {
 protected:
  // Takes the options by value because it sets the protocol of the current test parameter on them.
  // A transport error is recorded but the reply is still returned, so the caller's own checks also
  // report.
  Fetched call(Gateway& gw, FetchOptions o) {
    o.protocol = GetParam();
    auto r = fetch(gw.url("/v1/chat/completions"), o);
    EXPECT_TRUE(r.curl_error.empty()) << r.curl_error;
    return r;
  }
};

TEST_P(ChatRoute, RemoteAnswerWithRateLimitsAndRequestId) {
  // Sends header names that nearly match as well: `x-ratelimit` without the dash must be dropped,
  // while `x-request-limit` must pass. The content type is deliberately not JSON.
  remote_.set_script([](const RecordedRequest&) {
    Reply r = Reply::text(429, R"({"error":{"message":"slow down"}})", "text/plain");
    r.headers.push_back({"x-ratelimit-remaining-requests", "0"});
    r.headers.push_back({"x-request-id", "req-77"});
    r.headers.push_back({"x-ratelimit", "no dash"});
    r.headers.push_back({"x-request-limit", "10"});
    return r;
  });
  Gateway gw(yaml());
  ASSERT_TRUE(gw.ready());
  auto r = call(gw, post_json(kPlain, {{"user-agent", "tool/1.0"}, {"authorization", "Basic dTpw"}}));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, R"({"error":{"message":"slow down"}})");
  // Compares the full list of names in order, so an upstream header that slips through fails here,
  // as does a change in the order.
  EXPECT_EQ(r.header_names(),
            (std::vector<std::string>{"content-type", "x-ratelimit-remaining-requests", "x-request-limit",
                                      "x-tollmark-request-id", "access-control-allow-origin", "vary"}));
  // The upstream said text/plain; the gateway puts its own content type on the answer whatever
  // arrived.
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The upstream's request id comes back under the gateway's own header name, and the next check
  // makes sure the original name is gone.
  EXPECT_EQ(r.header("x-tollmark-request-id"), "req-77");
  EXPECT_EQ(r.header("x-request-id"), std::nullopt);

  auto seen = remote_.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The configured URL ends in `/v1` and the gateway adds the rest of the path.
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  // No key profiles are configured here, so the client's credentials are passed on as they came,
  // even with a scheme other than Bearer. The user agent is logged but not forwarded.
  EXPECT_EQ(http::first_value(seen[0].headers, "authorization"), "Basic dTpw");
  EXPECT_EQ(http::first_value(seen[0].headers, "user-agent"), std::nullopt);

  ASSERT_TRUE(gw.process().wait_for_stdout("Non-stream complete"));
  const std::string out = gw.process().out();
  EXPECT_TRUE(has_line(out, "INFO",
                       "Chat completion request: model=gpt-x, messages=1, stream=false, bypass=false, profile=-, "
                       "ua=tool/1.0"))
      << out;
  EXPECT_TRUE(has_line(out, "INFO", "Non-stream complete (model=gpt-x elapsed={elapsed}s status=429 Too Many Requests)"))
      << out;

  // Bypassed: no request id, no completion line.
  auto bypassed = call(gw, post_json(kPlain, {{"x-tollmark-bypass", "TRUE"}}));
  EXPECT_EQ(bypassed.status, 429);
  EXPECT_EQ(bypassed.header("x-tollmark-request-id"), std::nullopt);
  // Bypassing drops the request id but not the rate-limit headers, which the client still needs in
  // order to slow down.
  EXPECT_EQ(bypassed.header("x-ratelimit-remaining-requests"), "0");
  // Waits for the second request's own line before counting. The one completion line counted after
  // it belongs to the first request.
  ASSERT_TRUE(gw.process().wait_for_stdout("bypass=true"));
  EXPECT_EQ(lines_with(gw.process().out(), "Non-stream complete").size(), 1u);
}

TEST_P(ChatRoute, BodyAtTheSizeLimitReachesTheUpstream) {
  remote_.set_script([](const RecordedRequest&) { return Reply::text(200, kCompletion, "application/json"); });
  Gateway gw(yaml());
  ASSERT_TRUE(gw.ready());
  // Exactly at the size limit, with a JSON content type of the `+json` family.
  const std::string head = R"({"model":"m","messages":[{"role":"user","content":"hi"}],"pad":")";
  // The 2 stands for the closing quote and brace, so that head, padding and ending add up to
  // 2097152 bytes (2 * 1024 * 1024).
  const std::string body = head + std::string(2097152 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), 2097152u);
  for (const char* content_type : {"application/json", "application/vnd.example+json"}) {
    SCOPED_TRACE(content_type);
    FetchOptions o = post_json(body);
    // Replaces the header list instead of adding to it, so that the request carries just the
    // content type under test.
    o.headers = {{"content-type", content_type}};
    auto r = call(gw, o);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kCompletion);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    ASSERT_FALSE(remote_.requests().empty());
    // The body must arrive byte for byte, padding included: the unknown `pad` key is not stripped.
    EXPECT_EQ(remote_.requests().back().body, body);
  }
  // The reader stops at the end of the object: what follows it is not examined.
  auto r = call(gw, post_json(R"({"model":"m","messages":[]} x)"));
  EXPECT_EQ(r.status, 200);
  // The trailing ` x` is not forwarded. The upstream receives just the object that was read.
  EXPECT_EQ(remote_.requests().back().body, R"({"model":"m","messages":[]})");
}

// The gateway does not inspect the body of a successful answer: an HTML page passes through
// unchanged and is even labelled as JSON.
TEST_P(ChatRoute, HtmlPageUnderStatus200) {
  remote_.set_script([](const RecordedRequest&) {
    return Reply::text(200, "<html><body>maintenance</body></html>", "text/html; charset=utf-8");
  });
  Gateway gw(yaml());
  ASSERT_TRUE(gw.ready());
  auto r = call(gw, post_json(kPlain));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html><body>maintenance</body></html>");
  EXPECT_EQ(r.header("content-type"), "application/json");
}

TEST_P(ChatRoute, ConcurrentRunReusesUpstreamConnections) {
  // With the fast list empty, no request can be diverted to the local server, so the remote fake
  // has to see all 400.
  Gateway gw(yaml("routing:\n  fast_local_intents: []\n"));
  ASSERT_TRUE(gw.ready());
  TempDir dir;
  const std::string body = dir.write("body.json", kPlain);
  // 400 requests from 8 clients on one thread, with the body read from a file. The temporary
  // directory must therefore outlive the h2load run.
  std::vector<std::string> args = {"-n", "400", "-c", "8", "-t", "1", "-d", body, "-H", "content-type: application/json"};
  // h2load speaks HTTP/2 over clear text by default, so only the HTTP/1.1 run needs a switch.
  if (GetParam() == Protocol::http1) args.push_back("--h1");
  args.push_back(gw.url("/v1/chat/completions"));
  auto r = test::h2load(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("400 succeeded, 0 failed, 0 errored"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("status codes: 400 2xx"), std::string::npos) << r.out;
  EXPECT_EQ(remote_.request_count(), 400u);
  // At most 8 transfers run at once: a pool of a few connections serves them all.
  EXPECT_LE(remote_.connections_opened(), 40u);
  auto stats = fetch(gw.url("/stats"));
  // The comma is part of the searched text, so that 4000 would not pass for 400.
  EXPECT_NE(stats.body.find("\"requests_processed\":400,"), std::string::npos) << stats.body;
}

INSTANTIATE_TEST_SUITE_P(Protocols, ChatRoute, ::testing::Values(Protocol::http1, Protocol::h2c),
                         test::ProtocolName());

// Log lines and counting, over HTTP/1.1.
class ChatLogs : public ::testing::Test, protected ChatFakes {
 protected:
  // Returns the digits as text. A missing field gives "?", which matches no expected count and so
  // shows up in the failure message.
  static std::string requests_processed(Gateway& gw) {
    auto stats = fetch(gw.url("/stats"));
    auto at = stats.body.find("\"requests_processed\":");
    if (at == std::string::npos) return "?";
    // 21 is the length of the searched text, quotes and colon included, so the position moves to
    // the first digit. The value runs up to the next comma.
    at += 21;
    return stats.body.substr(at, stats.body.find(',', at) - at);
  }
};

TEST_F(ChatLogs, UserAgentAsLogged) {
  Gateway gw(yaml("routing:\n  fast_local_intents: []\n"));
  ASSERT_TRUE(gw.ready());
  struct Case {
    const char* name;
    std::string header;  // curl -H text
    // A missing header and one with a byte outside ASCII are both shown as "-", while a header
    // that is present but empty leaves nothing after `ua=`.
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"plain", "user-agent: tool/2.0 (x)", "tool/2.0 (x)"},
      {"missing", "user-agent:", "-"},
      {"empty", "user-agent;", ""},
      {"byte 0x80", "user-agent: t\x80ol", "-"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each request names its own model so that its line can be found.
    std::string model = "m";
    model += std::to_string(++n);
    // Only the body of these options is used. The request goes out through curl directly, because
    // the header has to be passed in curl's own notation.
    FetchOptions o = post_json(R"({"model":")" + model + R"(","messages":[{"role":"user","content":"hi"}]})");
    // A raw header argument: "user-agent:" and "user-agent;" are curl's ways to drop or empty it.
    auto sent = test::curl(Protocol::http1, {"-X", "POST", "-H", "content-type: application/json", "-H", c.header,
                                             "--data-binary", *o.body, gw.url("/v1/chat/completions")});
    ASSERT_EQ(sent.exit_code, 0) << sent.error;
    const std::string line = "Chat completion request: model=" + model + ", messages=1, stream=false, bypass=false, "
                             "profile=-, ua=" + c.shown;
    // The text after the model name keeps `m1` from matching a longer name that starts the same
    // way.
    ASSERT_TRUE(gw.process().wait_for_stdout("model=" + model + ", messages=1"));
    auto lines = lines_with(gw.process().out(), "model=" + model + ", messages=1");
    ASSERT_EQ(lines.size(), 1u);
    // Compares the end of the line, so nothing may follow the user agent. For the empty header
    // this is what proves that the shown value really is empty.
    EXPECT_TRUE(lines[0].ends_with("tollmark::server: " + line)) << lines[0];
  }
  // The client's user agent never reaches the upstream.
  for (const auto& r : remote_.requests()) EXPECT_EQ(http::first_value(r.headers, "user-agent"), std::nullopt);
}

TEST_F(ChatLogs, RejectedKeyIsNotCounted) {
  Gateway gw(yaml("api_key_profiles:\n  - name: team\n    key: \"tk-correct-1\"\n    chain: []\n"));
  ASSERT_TRUE(gw.ready());
  // The wrong key and then the missing one are both answered with 401. The log tells them apart by
  // reason, while the client gets no such detail.
  auto r = fetch(gw.url("/v1/chat/completions"), post_json(kPlain, {{"authorization", "Bearer wrong-key-123"}}));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized: Invalid or missing API key"}})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto missing = fetch(gw.url("/v1/chat/completions"), post_json(kPlain));
  EXPECT_EQ(missing.status, 401);

  // This reason belongs to the second request, which is sent after the first has been answered, so
  // the output is read once both rejections have been handled.
  ASSERT_TRUE(gw.process().wait_for_stdout("reason=missing-or-malformed-bearer"));
  const std::string out = gw.process().out();
  // Only the first eight characters of the rejected key appear: `wrong-key-123` is shown as
  // `wrong-ke…`, so full keys stay out of the log.
  EXPECT_TRUE(has_line(out, "WARN",
                       "Auth rejected (chat_completions): key=wrong-ke… reason=key-not-in-api_key_profiles "
                       "configured_profiles=1 requested_model=gpt-x"))
      << out;
  EXPECT_TRUE(has_line(out, "WARN",
                       "Auth rejected (chat_completions): key=<missing-or-malformed> "
                       "reason=missing-or-malformed-bearer configured_profiles=1 requested_model=gpt-x"))
      << out;
  // Rejection comes before the request line and before the counter: a refused client leaves
  // neither, and nothing is sent upstream.
  EXPECT_TRUE(lines_with(out, "Chat completion request").empty()) << out;
  EXPECT_EQ(requests_processed(gw), "0");
  EXPECT_EQ(remote_.request_count(), 0u);

  // The right key is admitted and logged under its profile.
  auto ok = fetch(gw.url("/v1/chat/completions"), post_json(kPlain, {{"authorization", "Bearer tk-correct-1"}}));
  EXPECT_EQ(ok.status, 200);
  ASSERT_TRUE(gw.process().wait_for_stdout("profile=team"));
  EXPECT_EQ(requests_processed(gw), "1");
}

TEST_F(ChatLogs, LocalModelFailureWithoutFallback) {
  Gateway gw(yaml_with(refused_url()));
  ASSERT_TRUE(gw.ready());
  const std::string prefix =
      R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call local LLM: )";
  for (int i = 0; i < 2; ++i) {
    auto r = fetch(gw.url("/v1/chat/completions"), post_json(kLocal));
    EXPECT_EQ(r.status, 502);
    // Only the opening is compared, because the rest is the wording of the transport error.
    EXPECT_EQ(r.body.rfind(prefix, 0), 0u) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  // The client asked for the local model by name, so the remote upstream is not tried in its
  // place.
  EXPECT_EQ(remote_.request_count(), 0u);
  const std::string out = gw.process().out();
  auto failed = lines_with(out, "Local LLM failed");
  ASSERT_EQ(failed.size(), 2u) << out;  // one per request
  EXPECT_TRUE(has_line(out, "ERROR", "Local LLM failed (model=local-model elapsed={elapsed}s connect=true timeout=false): "))
      << out;
  // Two admitted requests count twice, though both failed; nothing reaches the statistics.
  EXPECT_EQ(requests_processed(gw), "2");
  auto stats = fetch(gw.url("/stats"));
  EXPECT_NE(stats.body.find(R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,)"), std::string::npos)
      << stats.body;
}

TEST_F(ChatLogs, FastRouteLines) {
  Gateway gw(yaml());
  ASSERT_TRUE(gw.ready());
  auto r = fetch(gw.url("/v1/chat/completions"), post_json(kShell));
  EXPECT_EQ(r.status, 200);
  // The client asked for `gpt-x`, yet the local server took the request; the intent decided and
  // not the model name.
  EXPECT_EQ(local_.request_count(), 1u);
  ASSERT_TRUE(gw.process().wait_for_stdout("Local LLM complete"));
  const std::string out = gw.process().out();
  EXPECT_TRUE(has_line(out, "INFO",
                       "Fast routing (non-stream): intent=SHELL conf=0.80 model=local-model → local LLM, messages 1/1"))
      << out;
  EXPECT_TRUE(has_line(out, "INFO", "Local LLM complete (model=local-model elapsed={elapsed}s)")) << out;
  // The 7 and 3 tokens come from the `usage` object of kCompletion.
  auto stats = fetch(gw.url("/stats"));
  EXPECT_NE(stats.body.find(R"("llm":{"input_tokens":7,"output_tokens":3,"requests":1,)"), std::string::npos)
      << stats.body;

  // One system message among four, the newest too long for the budget: only the system
  // message goes, and the line shows the counts after and before trimming.
  const std::string long_shell = "list the files " + std::string(13000, 'x');
  // The last message still starts with "list the files", so it is classified as SHELL although it
  // is itself too long to be sent.
  const std::string four = R"({"model":"gpt-x","messages":[{"role":"system","content":"be brief"},)"
                           R"({"role":"user","content":"hi"},{"role":"assistant","content":"hello"},)"
                           R"({"role":"user","content":")" + long_shell + R"("}]})";
  auto trimmed = fetch(gw.url("/v1/chat/completions"), post_json(four));
  EXPECT_EQ(trimmed.status, 200);
  ASSERT_EQ(local_.request_count(), 2u);
  // The forwarded body is rebuilt: the model becomes the local one and only the kept message
  // remains. The two short messages in the middle go as well, although they would fit.
  EXPECT_EQ(local_.requests()[1].body,
            R"({"model":"local-model","messages":[{"role":"system","content":"be brief"}]})");
  // "1/4" cannot be confused with the "1/1" of the first request, whose lines are already in the
  // output.
  ASSERT_TRUE(gw.process().wait_for_stdout("messages 1/4"));
  EXPECT_TRUE(has_line(gw.process().out(), "INFO",
                       "Fast routing (non-stream): intent=SHELL conf=0.80 model=local-model → local LLM, messages 1/4"))
      << gw.process().out();
}

TEST_F(ChatLogs, ProfileThatSkipsClassification) {
  // A budget of 0 would leave nothing of any conversation: the skipping profile's requests are
  // neither classified nor trimmed.
  Gateway gw(yaml("  max_context: 1\napi_key_profiles:\n  - name: direct\n    key: \"tk-direct-1\"\n"
                  "    chain: []\n    skip_intent_classification: true\n"));
  ASSERT_TRUE(gw.ready());
  // Two messages, so that trimming would be visible. The text would also count as SHELL if it were
  // classified.
  const std::string local_two = R"({"model":"local-model","messages":[{"role":"system","content":"be brief"},)"
                                R"({"role":"user","content":"list the files"}]})";
  auto local = fetch(gw.url("/v1/chat/completions"), post_json(local_two, {{"authorization", "Bearer tk-direct-1"}}));
  EXPECT_EQ(local.status, 200);
  ASSERT_EQ(local_.request_count(), 1u);
  // Equal to the text that was sent, so nothing was cut despite a `max_context` of 1.
  EXPECT_EQ(local_.requests()[0].body, local_two);
  // kShell normally takes the fast route to the local server. Under this profile the model name
  // alone decides, and `gpt-x` goes to the remote upstream.
  auto remote = fetch(gw.url("/v1/chat/completions"), post_json(kShell, {{"authorization", "Bearer tk-direct-1"}}));
  EXPECT_EQ(remote.status, 200);
  ASSERT_EQ(remote_.request_count(), 1u);
  EXPECT_EQ(remote_.requests()[0].body, kShell);
  ASSERT_TRUE(gw.process().wait_for_stdout("Non-stream complete"));
  const std::string out = gw.process().out();
  // One request line for each of the two calls, both logged under the profile.
  EXPECT_EQ(lines_with(out, "profile=direct").size(), 2u) << out;
  EXPECT_TRUE(lines_with(out, "Fast routing").empty()) << out;
}

TEST_F(ChatLogs, ConfiguredThresholdIsComparedAs32BitFloat) {
  // 0.9 and 0.7 read from the file meet intents of exactly those confidences (META 0.9,
  // SIMPLE_CODE 0.7); either would miss if one side were widened to 64 bits.
  struct Case {
    // As a float, 0.7 is about 0.69999999, slightly below the 64-bit 0.7. Comparing the two widths
    // would put the confidence under its threshold and send the request to the remote upstream.
    const char* threshold;
    const char* intent;
    const char* text;
    const char* conf;
  };
  const std::vector<Case> cases = {
      {"0.9", "META", "who are you", "0.90"},
      {"0.7", "SIMPLE_CODE", "write a regex for dates", "0.70"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    // The configuration is given to the gateway when it is created, so each threshold needs a new
    // process. The fakes are shared by the whole loop.
    Gateway gw(yaml(std::string("routing:\n  fast_local_intents: [") + c.intent + "]\n  confidence_threshold: " +
                    c.threshold + "\n"));
    ASSERT_TRUE(gw.ready());
    // The local count carries over from the previous case, so the check is for one more request
    // than before. The remote count can stay absolute, as no case may reach that server.
    const std::size_t before = local_.request_count();
    auto r = fetch(gw.url("/v1/chat/completions"),
                   post_json(std::string(R"({"model":"gpt-x","messages":[{"role":"user","content":")") + c.text + "\"}]}"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(local_.request_count(), before + 1);
    EXPECT_EQ(remote_.request_count(), 0u);
    ASSERT_TRUE(gw.process().wait_for_stdout("Local LLM complete"));
    EXPECT_TRUE(has_line(gw.process().out(), "INFO",
                         std::string("Fast routing (non-stream): intent=") + c.intent + " conf=" + c.conf +
                             " model=local-model → local LLM, messages 1/1"))
        << gw.process().out();
  }
}

TEST_F(ChatLogs, FastRouteFallbackLines) {
  {
    // The local server cannot be reached: the WARN line, then the remote call.
    Gateway gw(yaml_with(refused_url()));
    ASSERT_TRUE(gw.ready());
    auto r = fetch(gw.url("/v1/chat/completions"), post_json(kShell));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kCompletion);
    ASSERT_EQ(remote_.request_count(), 1u);
    // The fallback sends the client's original body, still naming `gpt-x`, and not the version
    // rewritten for the local model.
    EXPECT_EQ(remote_.requests()[0].body, kShell);
    ASSERT_TRUE(gw.process().wait_for_stdout("Non-stream complete"));
    const std::string out = gw.process().out();
    EXPECT_TRUE(has_line(out, "ERROR", "Local LLM failed (model=local-model elapsed={elapsed}s connect=true timeout=false)"))
        << out;
    EXPECT_TRUE(has_line(out, "WARN",
                         "Fast routing (non-stream): local LLM unavailable (Upstream error: Failed to call local LLM: "))
        << out;
    // Checked apart from the line's opening, because the transport error's own words stand between
    // the two.
    EXPECT_EQ(lines_with(out, "), falling back to remote").size(), 1u) << out;
  }
  {
    // Trimming keeps nothing (budget 0).
    Gateway gw(yaml("  max_context: 1\n"));
    ASSERT_TRUE(gw.ready());
    auto r = fetch(gw.url("/v1/chat/completions"), post_json(kShell));
    EXPECT_EQ(r.status, 200);
    // One request from the block above and one from this one. The local count below covers both
    // blocks too: the first used a refusing port and the second had nothing left to send.
    EXPECT_EQ(remote_.request_count(), 2u);
    EXPECT_EQ(local_.request_count(), 0u);
    ASSERT_TRUE(gw.process().wait_for_stdout("Non-stream complete"));
    EXPECT_TRUE(has_line(gw.process().out(), "INFO",
                         "Fast routing (non-stream): intent=SHELL conf=0.80 — all 1 messages exceed local budget, "
                         "falling back"))
        << gw.process().out();
  }
}

TEST_F(ChatLogs, LocalCallIsBoundedByTheUpstreamTimeOutOnly) {
  // llm.timeout_secs plays no part: an answer after 1.5 s arrives under a 1-second llm limit.
  local_.set_script([](const RecordedRequest&) {
    Reply r = Reply::text(200, kCompletion, "application/json");
    // Lies between the two limits set below: later than the 1 second of `llm`, well before the 5
    // seconds of `server`.
    r.head_delay = std::chrono::milliseconds(1500);
    return r;
  });
  {
    // The time-out stands in front of yaml() because that text begins inside the `server` mapping.
    // The other setting starts with two spaces and so lands in `llm`.
    Gateway gw("  upstream_timeout_secs: 5\n" + yaml("  timeout_secs: 1\n"));
    ASSERT_TRUE(gw.ready());
    auto r = fetch(gw.url("/v1/chat/completions"), post_json(kLocal));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kCompletion);
  }
  // server.upstream_timeout_secs ends it.
  local_.set_script([](const RecordedRequest&) {
    Reply r;
    // This fake never answers, so the call can end only through the gateway's time-out.
    r.hang = true;
    return r;
  });
  Gateway gw("  upstream_timeout_secs: 1\n" + yaml());
  ASSERT_TRUE(gw.ready());
  auto r = fetch(gw.url("/v1/chat/completions"), post_json(kLocal));
  EXPECT_EQ(r.status, 502);
  ASSERT_TRUE(gw.process().wait_for_stdout("Local LLM failed"));
  // `connect=false timeout=true` sets this apart from a refused connection, which is logged as
  // `connect=true timeout=false`.
  EXPECT_TRUE(has_line(gw.process().out(), "ERROR",
                       "Local LLM failed (model=local-model elapsed={elapsed}s connect=false timeout=true): "))
      << gw.process().out();
}

TEST_F(ChatLogs, ClientGoneDuringTheCallEndsItQuietly) {
  // An HTTP/2 client that gives up cancels its request: the call's end is no upstream failure
  // (no ERROR line), and the fast route does not fall back to the remote upstream for it.
  FakeUpstream hanging;
  // Declared outside the loop, so that it outlives the gateway of each case and serves both: first
  // as a named upstream, then as the local model server.
  hanging.set_script([](const RecordedRequest&) {
    Reply r;
    r.hang = true;
    return r;
  });
  struct Case {
    const char* name;
    std::string config;
    const char* body;
  };
  // In the first case the `models` list leads `gpt-x` to the hanging upstream instead of the
  // default remote one. The second reaches it through the fast route, where a genuine failure
  // would cause a fallback.
  const std::vector<Case> cases = {
      {"remote call", yaml("upstreams:\n  - name: slow\n    url: \"" + hanging.url("/v1") + "\"\n    models: [gpt-x]\n"),
       kPlain},
      {"fast route", yaml_with(hanging.url("/v1/chat/completions")), kShell},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is shared by the cases, so closures are counted from here. The default upstream
    // time-out is 120 seconds, so a close within the 10-second wait below comes from the client's
    // cancellation.
    const std::size_t closed_before = hanging.connections_closed();
    Gateway gw(c.config);
    ASSERT_TRUE(gw.ready());
    auto gone = test::curl(Protocol::h2c, {"--max-time", "1", "-H", "content-type: application/json",
                                           "--data-binary", c.body, gw.url("/v1/chat/completions")});
    EXPECT_EQ(gone.exit_code, 28) << gone.error;  // curl's time-out
    // The gateway lets go of the upstream call...
    ASSERT_TRUE(hanging.wait_until([&] { return hanging.connections_closed() > closed_before; },
                                   std::chrono::seconds(10)));
    // ...and serves the next request (to the answering upstream); by then the abandoned one
    // has ended.
    const std::size_t remote_before = remote_.request_count();
    // The model `m-next` is not listed for the slow upstream and the text leads to no fast route,
    // so this one goes to the answering remote.
    auto next = fetch(gw.url("/v1/chat/completions"),
                      post_json(R"({"model":"m-next","messages":[{"role":"user","content":"hello"}]})"));
    EXPECT_EQ(next.status, 200);
    ASSERT_TRUE(gw.process().wait_for_stdout("Non-stream complete (model=m-next"));
    const std::string out = gw.process().out();
    EXPECT_TRUE(lines_with(out, "Non-stream connect failed").empty()) << out;
    EXPECT_TRUE(lines_with(out, "Local LLM failed").empty()) << out;
    EXPECT_TRUE(lines_with(out, "falling back").empty()) << out;
    EXPECT_EQ(remote_.request_count(), remote_before + 1);  // the next request alone
    EXPECT_EQ(lines_with(out, "Non-stream complete").size(), 1u) << out;
  }
}

TEST_F(ChatLogs, RemoteConnectFailure) {
  // No `llm` section is needed: the request is ordinary and goes to the remote upstream, whose
  // port refuses the connection.
  Gateway gw("  upstream_url: \"http://127.0.0.1:" + std::to_string(closed_.port()) + "/v1\"\n");
  ASSERT_TRUE(gw.ready());
  auto r = fetch(gw.url("/v1/chat/completions"), post_json(kPlain));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.rfind(R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )", 0),
            0u)
      << r.body;
  ASSERT_TRUE(gw.process().wait_for_stdout("Non-stream connect failed"));
  // The 5 in `body_bytes=~5` matches the message text "hello" and not the size of the JSON sent.
  EXPECT_TRUE(has_line(gw.process().out(), "ERROR",
                       "Non-stream connect failed (model=gpt-x elapsed={elapsed}s body_bytes=~5 connect=true timeout=false): "))
      << gw.process().out();
  // Bypassed, the same failure logs nothing.
  auto bypassed = fetch(gw.url("/v1/chat/completions"), post_json(kPlain, {{"x-tollmark-bypass", "true"}}));
  EXPECT_EQ(bypassed.status, 502);
  // Waits for the bypassed request's own line. The single failure line counted after it is the one
  // from the first request.
  ASSERT_TRUE(gw.process().wait_for_stdout("bypass=true"));
  EXPECT_EQ(lines_with(gw.process().out(), "Non-stream connect failed").size(), 1u);
}

}  // namespace
}  // namespace tollmark::e2e
