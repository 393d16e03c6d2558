// The chat handler in-process against fake upstreams: the key check and counting, the bypass,
// the fast local route and its fallback, the local model call, and the remote relay with its
// headers and traces.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat_harness.hpp"
#include "support/fake_upstream.hpp"
#include "support/header_value.hpp"
#include "support/loopback.hpp"

namespace tollmark::chat {
namespace {

using tollmark::test::FakeUpstream;
using tollmark::test::RecordedRequest;
using tollmark::test::Reply;
using test::ChatHarness;

// BodiesAndUsageFigures and FastRouteDecision compare the token counters with the 7 and 3 given
// here.
constexpr const char* kCompletion =
    R"({"id":"c1","object":"chat.completion","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}})";
constexpr const char* kLocalModel = "local-model";
// The routing tests depend on these scores: 0.8 meets a threshold of 0.8 and 0.75 misses it.
// Rewording a text can change its intent or score and so send the request to the other server.
constexpr const char* kShellText = "list the files in this folder";  // SHELL, 0.8
constexpr const char* kDebugText = "the app has a crash";            // DEBUG, 0.75
constexpr const char* kPlainText = "hello there";                    // UNKNOWN

ChatMessage message(Role role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(text);
  return m;
}

ChatCompletionRequest chat(std::string model, std::string text) {
  return tollmark::test::user_request(std::move(model), std::move(text));
}

// Sends text/plain on purpose of contrast: the handler's answers are expected to say
// application/json, which shows that the upstream's content type is not copied. Headers in `extra`
// keep their order and may repeat a name.
Reply json_reply(unsigned status, std::string body, http::HeaderList extra = {}) {
  Reply r = Reply::text(status, std::move(body), "text/plain");
  for (auto& h : extra) r.headers.push_back(std::move(h));
  return r;
}

// For a recorded request or an answer.
template <class Message>
std::optional<std::string> header_of(const Message& r, std::string_view name) {
  return tollmark::test::header_value(r.headers, name);
}

// A remote upstream (server.upstream_url) and a local model server (llm.endpoint), both
// answering kCompletion with a request id and a rate-limit header unless told otherwise.
class ChatHandlerTest : public ::testing::Test {
 protected:
  ChatHandlerTest() {
    const http::HeaderList extra = {{"x-request-id", "req-9"}, {"x-ratelimit-remaining-requests", "41"}};
    // Captures `extra` by value because the script is called long after this constructor has
    // returned. A test replaces the script by calling set_script() again.
    remote_.set_script([extra](const RecordedRequest&) { return json_reply(200, kCompletion, extra); });
    local_.set_script([extra](const RecordedRequest&) { return json_reply(200, kCompletion, extra); });
  }

  // The two addresses are used differently: upstream_url is a base to which /chat/completions is
  // added, while llm.endpoint is already the full URL. No key profiles are set, so callers need no
  // key, and the routing section keeps its defaults, under which kShellText takes the fast route.
  Config config() const {
    Config c;
    c.server.upstream_url = remote_.url("/v1");
    c.server.upstream_timeout_secs = 10;
    c.llm.endpoint = local_.url("/v1/chat/completions");
    c.llm.model = kLocalModel;
    return c;
  }

  // As fixture members, both servers outlive the ChatHarness that a test body creates. Their
  // request counts run on across the harnesses of a loop, which is why many tests compare with a
  // count taken just before the call.
  FakeUpstream remote_;
  FakeUpstream local_;
};

TEST_F(ChatHandlerTest, RemoteAnswerIsRelayedWithItsHeadersAndTrace) {
  remote_.set_script([](const RecordedRequest&) {
    // Each header tests one rule: a repeated rate-limit name, a repeated request id, a name that
    // lacks the dash after x-ratelimit, a related x-request- name, and a value with a control
    // byte.
    return json_reply(429, R"({"error":{"message":"slow down"}})",
                      {{"x-ratelimit-remaining-requests", "0"},
                       {"x-request-id", "req-1"},
                       {"x-ratelimit", "not copied"},
                       {"x-request-limit", "10"},
                       {"x-ratelimit-reset-requests", "bad\x01value"},
                       {"x-request-id", "req-2"},
                       {"x-ratelimit-remaining-requests", "0b"}});
  });
  ChatHarness h(config());
  auto r = h.call({{"authorization", "Bearer sk-client"}, {"user-agent", "tool/1.0"}}, chat("gpt-x", kPlainText));
  // A 429 from the upstream is an answer to relay, not a failed call, so the result holds a
  // response and not an error.
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, 429u);
  EXPECT_EQ(r->body, R"({"error":{"message":"slow down"}})");
  // Both values of the repeated name stay and stand together, although x-request-limit arrived
  // between them. Of the two request ids the first is used, under the new name. The value with the
  // control byte and the plain x-ratelimit header are gone.
  const http::HeaderList expected = {{"content-type", "application/json"},
                                     {"x-ratelimit-remaining-requests", "0"},
                                     {"x-ratelimit-remaining-requests", "0b"},
                                     {"x-request-limit", "10"},
                                     {"x-tollmark-request-id", "req-1"}};
  // Stops the test on a wrong size, so the loop below cannot index past the end of the answer's
  // headers.
  ASSERT_EQ(r->headers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r->headers[i].name, expected[i].name);
    EXPECT_EQ(r->headers[i].value, expected[i].value);
  }

  // The upstream got the request at the concatenated URL, with the client's authorization and
  // without its user agent.
  auto seen = remote_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(header_of(seen[0], "authorization"), "Bearer sk-client");
  EXPECT_EQ(header_of(seen[0], "user-agent"), std::nullopt);
  EXPECT_EQ(header_of(seen[0], "content-type"), "application/json");
  EXPECT_EQ(seen[0].body, write_json(chat("gpt-x", kPlainText)));

  auto traces = h.traces();
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].kind, TraceKind::RemoteNonStream);
  EXPECT_EQ(traces[0].model, "gpt-x");
  EXPECT_EQ(traces[0].profile, std::nullopt);
  // The error body carries no usage, so the figures are zero, yet the call is still recorded.
  EXPECT_EQ(traces[0].prompt_tokens, 0u);
  EXPECT_EQ(traces[0].completion_tokens, 0u);
  EXPECT_FALSE(traces[0].bypass);
  // The trace keeps one value per name and the last one wins: the client gets both "0" and "0b",
  // the trace only "0b".
  EXPECT_EQ(traces[0].rate_limits,
            (std::map<std::string, std::string>{{"x-ratelimit-remaining-requests", "0b"}, {"x-request-limit", "10"}}));
  EXPECT_EQ(h.requests_processed(), 1u);
}

TEST_F(ChatHandlerTest, RequestIdIsPassedOnUnchangedUnlessItCouldBreakTheHead) {
  struct Case {
    const char* name;
    std::string id;
    bool passed;
  };
  // Tabs, blanks and bytes above 0x7f may stay in the id, but a bare CR or another control byte
  // drops it. The id is left out whole, not shortened, and the answer itself still arrives with
  // status 200.
  const std::vector<Case> cases = {
      {"plain", "req-abc_123", true},
      {"tab and blank inside", "a\tb c", true},
      {"obs-text", "caf\xc3\xa9", true},
      {"bare CR", "abc\rSet-Cookie: x=1", false},
      {"control byte", "abc\x01", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remote_.set_script([&](const RecordedRequest&) { return json_reply(200, kCompletion, {{"x-request-id", c.id}}); });
    // A new harness for each case starts with no traces and zero counters.
    ChatHarness h(config());
    auto r = h.call({}, chat("gpt-x", kPlainText));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, 200u);
    if (c.passed)
      EXPECT_EQ(header_of(*r, "x-tollmark-request-id"), c.id);
    else
      EXPECT_EQ(header_of(*r, "x-tollmark-request-id"), std::nullopt);
  }
}

TEST_F(ChatHandlerTest, BodiesAndUsageFigures) {
  struct Case {
    const char* name;
    std::string body;
    std::uint64_t prompt;
    std::uint64_t completion;
  };
  // Each figure is read on its own: a prompt count written as 12.0 is not taken as an integer and
  // gives 0, while the 5 beside it still counts. A body that is not JSON or has no usage is no
  // error either; it gives 0 and 0.
  const std::vector<Case> cases = {
      {"usage", kCompletion, 7, 3},
      {"fractional prompt", R"({"usage":{"prompt_tokens":12.0,"completion_tokens":5}})", 0, 5},
      {"html page", "<html><body>maintenance</body></html>", 0, 0},
      {"no usage", R"({"choices":[]})", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remote_.set_script([&](const RecordedRequest&) { return Reply::text(200, c.body, "text/html; charset=utf-8"); });
    ChatHarness h(config());
    auto r = h.call({}, chat("gpt-x", kPlainText));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, 200u);
    // The body must come back byte for byte, even the HTML page, although the answer is labelled
    // application/json.
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(header_of(*r, "content-type"), "application/json");
    auto stats = h.stats();
    EXPECT_EQ(stats.remote_requests, 1u);
    EXPECT_EQ(stats.remote_input_tokens, c.prompt);
    EXPECT_EQ(stats.remote_output_tokens, c.completion);
  }
}

TEST_F(ChatHandlerTest, StreamFalseOrAbsentIsAnsweredWhole) {
  ChatHarness h(config());
  // An absent flag and an explicit false must lead to the same kind of answer but stay different
  // upstream: the body sent on is compared with the client's own request, so the handler may
  // neither add nor remove the field.
  for (std::optional<bool> stream : {std::optional<bool>(), std::optional<bool>(false)}) {
    SCOPED_TRACE(stream ? "false" : "absent");
    ChatCompletionRequest req = chat("gpt-x", kPlainText);
    req.stream = stream;
    auto r = h.call({}, req);
    ASSERT_TRUE(r) << r.error().display();
    // A null stream means the answer is complete in `body`, with nothing left to relay later.
    EXPECT_EQ(r->stream, nullptr);
    EXPECT_EQ(r->body, kCompletion);
    EXPECT_EQ(remote_.requests().back().body, write_json(req));
  }
  EXPECT_EQ(h.traces().size(), 2u);
}

TEST_F(ChatHandlerTest, BypassValues) {
  struct Case {
    const char* value;
    bool bypass;
  };
  // Only the word "true" counts, in any mix of cases. Blanks around it are not trimmed, and
  // neither 1 nor yes nor a longer word will do.
  const std::vector<Case> cases = {
      {"true", true}, {"TRUE", true}, {"True", true}, {"tRuE", true},
      {"1", false},   {"yes", false}, {" true", false}, {"true ", false}, {"truee", false}, {"tru\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ChatHarness h(config());
    // The upstream sends a request id here so that the check below means something: a bypassed
    // answer must leave it out, where an ordinary remote answer passes it on.
    remote_.set_script([](const RecordedRequest&) { return json_reply(200, kCompletion, {{"x-request-id", "r"}}); });
    const std::size_t before_remote = remote_.request_count();
    const std::size_t before_local = local_.request_count();
    // A request naming the local model: bypassed it still goes to the remote upstream.
    auto r = h.call({{"x-tollmark-bypass", c.value}}, chat(kLocalModel, kPlainText));
    ASSERT_TRUE(r) << r.error().display();
    auto traces = h.traces();
    ASSERT_EQ(traces.size(), 1u);
    if (c.bypass) {
      EXPECT_EQ(remote_.request_count(), before_remote + 1);
      EXPECT_EQ(traces[0].kind, TraceKind::RemoteBypass);
      EXPECT_TRUE(traces[0].bypass);
      EXPECT_EQ(header_of(*r, "x-tollmark-request-id"), std::nullopt);
      // Bypassed calls have a request counter of their own, apart from remote_requests.
      EXPECT_EQ(h.stats().remote_bypass_requests, 1u);
    } else {
      EXPECT_EQ(local_.request_count(), before_local + 1);
      EXPECT_EQ(traces[0].kind, TraceKind::LocalNonStream);
    }
    EXPECT_EQ(h.requests_processed(), 1u);
  }
}

TEST_F(ChatHandlerTest, FastRouteDecision) {
  // Comparisons with NaN are false, so a test of "confidence >= threshold" refuses the route.
  // Turning it round into "reject if confidence < threshold" would accept it, and the NaN case
  // below guards against that.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<std::string> intents;
    float threshold;
    const char* text;
    bool listed_by_local;  // "gpt-x" is a model of the upstream named "local"
    bool local;            // the fast route is taken
  };
  // The fast route needs a listed intent, compared without regard to case, and a confidence that
  // reaches the threshold: 0.75 passes at 0.75 but not at 0.8. Even the unknown intent qualifies
  // when it is listed and the threshold is as low as 0.3. A model that the "local" upstream lists
  // is kept off the route.
  const std::vector<Case> cases = {
      {"default list, SHELL at 0.8", {"SHELL", "META"}, 0.8f, kShellText, false, true},
      {"list in small letters", {"shell"}, 0.8f, kShellText, false, true},
      {"empty list", {}, 0.8f, kShellText, false, false},
      {"intent not listed", {"META"}, 0.8f, kShellText, false, false},
      {"DEBUG 0.75 under 0.8", {"DEBUG"}, 0.8f, kDebugText, false, false},
      {"DEBUG 0.75 at 0.75", {"DEBUG"}, 0.75f, kDebugText, false, true},
      {"NaN threshold", {"SHELL"}, nan, kShellText, false, false},
      {"unknown intent", {"UNKNOWN"}, 0.3f, kPlainText, false, true},
      {"model listed by local", {"SHELL"}, 0.8f, kShellText, true, false},
  };
  FakeUpstream listed;  // the "local" upstream entry
  listed.set_script([](const RecordedRequest&) { return json_reply(200, kCompletion); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = config();
    cfg.routing.fast_local_intents = c.intents;
    cfg.routing.confidence_threshold = c.threshold;
    // The entry needs the name "local" as well as the model in its list; the last field holds the
    // models.
    if (c.listed_by_local) cfg.upstreams.push_back({"local", listed.url("/v1"), std::nullopt, std::nullopt, {"gpt-x"}});
    ChatHarness h(cfg);
    const std::size_t remote_before = remote_.request_count();
    const std::size_t local_before = local_.request_count();
    const std::size_t listed_before = listed.request_count();
    auto r = h.call({{"authorization", "Bearer sk-client"}, {"user-agent", "tool/1.0"}}, chat("gpt-x", c.text));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, 200u);
    auto traces = h.traces();
    ASSERT_EQ(traces.size(), 1u);
    if (c.local) {
      // Asserted rather than expected, because requests().back() below needs at least one request.
      ASSERT_EQ(local_.request_count(), local_before + 1);
      EXPECT_EQ(remote_.request_count(), remote_before);
      EXPECT_EQ(traces[0].kind, TraceKind::LocalNonStream);
      // The local copy: the local model's name, no authorization, no user agent; the local
      // server's own headers are not passed on.
      auto seen = local_.requests().back();
      EXPECT_EQ(seen.target, "/v1/chat/completions");
      EXPECT_EQ(seen.body, write_json(chat(kLocalModel, c.text)));
      EXPECT_EQ(header_of(seen, "authorization"), std::nullopt);
      EXPECT_EQ(header_of(seen, "user-agent"), std::nullopt);
      // On the fast route both names in the trace are the local model's; the "gpt-x" the client
      // asked for does not appear in them.
      EXPECT_EQ(traces[0].model, kLocalModel);
      EXPECT_EQ(traces[0].requested_model, kLocalModel);
      ASSERT_EQ(r->headers.size(), 1u);
      EXPECT_EQ(r->headers[0].name, "content-type");
      EXPECT_EQ(r->headers[0].value, "application/json");
      EXPECT_EQ(h.stats().llm_requests, 1u);
      // These are the 7 and 3 of kCompletion, counted under llm_ and not under remote_.
      EXPECT_EQ(h.stats().llm_input_tokens, 7u);
      EXPECT_EQ(h.stats().llm_output_tokens, 3u);
    } else {
      EXPECT_EQ(local_.request_count(), local_before);
      EXPECT_EQ(traces[0].kind, TraceKind::RemoteNonStream);
      EXPECT_EQ(traces[0].model, "gpt-x");
      // A model listed by "local" goes where resolve_upstream sends it: that entry.
      if (c.listed_by_local)
        EXPECT_EQ(listed.request_count(), listed_before + 1);
      else
        EXPECT_EQ(remote_.request_count(), remote_before + 1);
    }
  }
}

TEST_F(ChatHandlerTest, FastRouteTrimsAndKeepsEveryOtherField) {
  // max_context 4000: a budget of 3000, so at most 6000 bytes (200 a message) beside the
  // system messages.
  const std::string long_shell = std::string(kShellText) + " " + std::string(7000, 'c');
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    std::vector<std::size_t> kept;  // indexes of the messages the local copy holds
  };
  // In the first case the newest message costs 29 + 200 = 229 and the assistant's 5200, together
  // 5429 and within 6000, yet only 0 and 3 are expected: fitting the budget is not enough to be
  // kept. In the second the newest message is too long, and the short "hi" and "hello" before it
  // are dropped as well, not used to fill the space. The system message alone is still enough for
  // the fast route.
  const std::vector<Case> cases = {
      {"system and the newest user message",
       {message(Role::System, "be brief"), message(Role::User, std::string(5000, 'a')),
        message(Role::Assistant, std::string(5000, 'b')), message(Role::User, kShellText)},
       {0, 3}},
      {"system messages alone",
       {message(Role::System, "be brief"), message(Role::User, "hi"), message(Role::Assistant, "hello"),
        message(Role::User, long_shell)},
       {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatCompletionRequest req;
    req.model = "gpt-x";
    req.messages = c.messages;
    req.temperature = 0.5f;
    // A field that the request type does not know by name must reach the local server too.
    req.extra.insert_or_assign("seed", json::Value(7));
    Config cfg = config();
    cfg.llm.max_context = 4000;
    ChatHarness h(cfg);
    const std::size_t before = local_.request_count();
    auto r = h.call({}, req);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(local_.request_count(), before + 1);
    // Starts from the client's request and changes only the model and the messages, so any other
    // field lost on the way shows up as a different body.
    ChatCompletionRequest expected = req;
    expected.model = kLocalModel;
    expected.messages.clear();
    for (std::size_t i : c.kept) expected.messages.push_back(req.messages[i]);
    EXPECT_EQ(local_.requests().back().body, write_json(expected));
  }
}

TEST_F(ChatHandlerTest, TrimmingThatLeavesNothing) {
  // A budget of 0 keeps no message at all: the request goes on as if no fast route existed.
  struct Case {
    const char* model;
    bool to_local;
  };
  // Without the fast route the model decides. "gpt-x" goes to the remote upstream, while the local
  // model is called in the ordinary way, which sends the message in full in spite of a max_context
  // of 1.
  for (const Case& c : {Case{"gpt-x", false}, Case{kLocalModel, true}}) {
    SCOPED_TRACE(c.model);
    Config cfg = config();
    cfg.llm.max_context = 1;
    ChatHarness h(cfg);
    const std::size_t remote_before = remote_.request_count();
    const std::size_t local_before = local_.request_count();
    auto r = h.call({}, chat(c.model, kShellText));
    ASSERT_TRUE(r) << r.error().display();
    if (c.to_local) {
      ASSERT_EQ(local_.request_count(), local_before + 1);
      EXPECT_EQ(local_.requests().back().body, write_json(chat(kLocalModel, kShellText)));
    } else {
      EXPECT_EQ(remote_.request_count(), remote_before + 1);
      EXPECT_EQ(local_.request_count(), local_before);
    }
  }
}

TEST_F(ChatHandlerTest, FastRouteFailureFallsBackUntrimmedUnderTheClientsModel) {
  // Holding the port bound for the whole test keeps another process from taking it and answering.
  tollmark::test::LoopbackSocket closed;  // bound, never listening: connections are refused
  // The local model is included because its fallback also goes to the remote upstream, not back to
  // the local server that has just failed.
  for (const char* model : {"gpt-x", kLocalModel}) {
    SCOPED_TRACE(model);
    Config cfg = config();
    cfg.llm.endpoint = "http://127.0.0.1:" + std::to_string(closed.port()) + "/v1/chat/completions";
    cfg.llm.max_context = 4000;
    ChatHarness h(cfg);
    ChatCompletionRequest req = chat(model, std::string(5000, 'a'));
    req.messages.push_back(message(Role::User, kShellText));
    const std::size_t remote_before = remote_.request_count();
    auto r = h.call({{"authorization", "Basic dTpw"}}, req);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, 200u);
    ASSERT_EQ(remote_.request_count(), remote_before + 1);
    auto seen = remote_.requests().back();
    // The fallback must start from the client's request and not from the local copy, which has
    // another model name and may have fewer messages.
    EXPECT_EQ(seen.body, write_json(req));
    // The local copy carries no authorization, so this too shows that the fallback uses the
    // client's own headers.
    EXPECT_EQ(header_of(seen, "authorization"), "Basic dTpw");
    auto traces = h.traces();
    // One trace for two attempts: the failed local call leaves none, otherwise the request would
    // be counted twice.
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].kind, TraceKind::RemoteNonStream);
    EXPECT_EQ(traces[0].model, model);
  }
}

TEST_F(ChatHandlerTest, FastRouteBodyReadFailureFallsBackToo) {
  // The local head arrives but its body is cut: a failed call like any other.
  local_.set_script([](const RecordedRequest&) {
    Reply r = Reply::text(200, R"({"choices":[)");
    // Promises 500 bytes while the body has 12, so the client can tell that the answer was cut
    // short.
    r.headers.push_back({"content-length", "500"});
    r.cut = true;
    return r;
  });
  ChatHarness h(config());
  ChatCompletionRequest req = chat("gpt-x", kShellText);
  auto r = h.call({}, req);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, 200u);
  // Falling back this late works only if nothing of the local answer has gone to the client before
  // its body was read in full.
  EXPECT_EQ(r->body, kCompletion);
  // Exactly one local request: the failed call is not tried again before the fallback.
  EXPECT_EQ(local_.request_count(), 1u);
  ASSERT_EQ(remote_.request_count(), 1u);
  EXPECT_EQ(remote_.requests()[0].body, write_json(req));
  auto traces = h.traces();
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].kind, TraceKind::RemoteNonStream);
  EXPECT_EQ(traces[0].model, "gpt-x");
}

TEST_F(ChatHandlerTest, FastRouteLocalErrorAnswerIsRelayed) {
  // An error status is still a complete answer, so unlike a refused or cut connection it does not
  // trigger the fallback. The client gets the 400, and the remote upstream is not asked.
  local_.set_script([](const RecordedRequest&) {
    return json_reply(400, R"({"error":"context length exceeded"})", {{"x-request-id", "l-1"}});
  });
  ChatHarness h(config());
  auto r = h.call({}, chat("gpt-x", kShellText));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, 400u);
  EXPECT_EQ(r->body, R"({"error":"context length exceeded"})");
  // The single header is the content type; the request id "l-1" of the local server is not passed
  // on.
  ASSERT_EQ(r->headers.size(), 1u);
  EXPECT_EQ(r->headers[0].value, "application/json");
  EXPECT_EQ(remote_.request_count(), 0u);
  auto traces = h.traces();
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].kind, TraceKind::LocalNonStream);
  EXPECT_EQ(traces[0].prompt_tokens, 0u);
}

TEST_F(ChatHandlerTest, FailuresAreUpstreamErrorsAndRecordNothing) {
  tollmark::test::LoopbackSocket closed;
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.port());
  struct Case {
    const char* name;
    bool local_down;
    bool remote_down;
    const char* model;
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {"local model, no fallback", true, false, kLocalModel, "Upstream error: Failed to call local LLM: "},
      {"remote refused", false, true, "gpt-x", "Upstream error: Failed to call upstream: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = config();
    // An empty list switches the fast route off. The local model is then called in the ordinary
    // way, where a failure has no fallback and becomes an error.
    cfg.routing.fast_local_intents.clear();
    if (c.local_down) cfg.llm.endpoint = refused + "/v1/chat/completions";
    if (c.remote_down) cfg.server.upstream_url = refused + "/v1";
    ChatHarness h(cfg);
    const std::size_t remote_before = remote_.request_count();
    auto first = h.call({}, chat(c.model, kPlainText));
    // The second call must fail in the same way, so the first failure leaves nothing behind that
    // changes the outcome.
    auto second = h.call({}, chat(c.model, kPlainText));
    for (auto* r : {&first, &second}) {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().status(), 502u);
      // rfind with position 0 tests for a prefix. The rest of the message comes from the failed
      // connection and is not fixed here.
      EXPECT_EQ(r->error().display().rfind(c.prefix, 0), 0u) << r->error().display();
    }
    EXPECT_EQ(remote_.request_count(), remote_before);
    EXPECT_TRUE(h.traces().empty());
    // Both calls count as processed although they failed, so the counter does not depend on the
    // upstream's answer. The traces and the per-kind counters do.
    EXPECT_EQ(h.requests_processed(), 2u);
    EXPECT_EQ(h.stats().remote_requests + h.stats().llm_requests, 0u);
  }
}

TEST_F(ChatHandlerTest, CutBodyIsAReadFailure) {
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "local" : "remote");
    auto cut = [](const RecordedRequest&) {
      Reply r = Reply::text(200, R"({"choices":[)");
      r.headers.push_back({"content-length", "500"});
      r.cut = true;
      return r;
    };
    (local ? local_ : remote_).set_script(cut);
    ChatHarness h(config());
    // The plain text keeps both requests off the fast route, where a cut local body would lead to
    // the fallback and not to an error.
    auto r = h.call({}, chat(local ? kLocalModel : "gpt-x", kPlainText));
    ASSERT_FALSE(r);
    // A head that arrived with a broken body is reported as a failed read, different from the
    // "Failed to call" text for a connection that could not be made.
    const std::string prefix = local ? "Upstream error: Failed to read local LLM response: "
                                     : "Upstream error: Failed to read upstream response: ";
    EXPECT_EQ(r.error().display().rfind(prefix, 0), 0u) << r.error().display();
    EXPECT_TRUE(h.traces().empty());
  }
}

TEST_F(ChatHandlerTest, KeyProfiles) {
  FakeUpstream keyed;
  keyed.set_script([](const RecordedRequest&) { return json_reply(200, kCompletion); });
  Config cfg = config();
  cfg.upstreams.push_back({"keyed", keyed.url("/api"), "sk-upstream", "gateway-agent/2", {"gpt-x"}});
  // A profile is given by name, key, the upstreams it may use and a flag that skips the
  // classifier. Once profiles are configured, a request without a known key is refused, unlike in
  // the tests that use config() unchanged.
  cfg.api_key_profiles.push_back({"team", "tk-1", {"keyed"}, false});
  cfg.api_key_profiles.push_back({"direct", "tk-2", {}, true});
  ChatHarness h(cfg);

  struct Case {
    const char* name;
    http::HeaderList headers;
    bool admitted;
  };
  const std::vector<Case> rejected = {
      {"no authorization", {}, false},
      {"unknown key", {{"authorization", "Bearer tk-3"}}, false},
      {"other scheme", {{"authorization", "Basic dGstMQ=="}}, false},
      {"key with a byte 0x80", {{"authorization", "Bearer tk-1\x80"}}, false},
  };
  for (const auto& c : rejected) {
    SCOPED_TRACE(c.name);
    auto r = h.call(c.headers, chat("gpt-x", kPlainText));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 401u);
    EXPECT_EQ(r.error().display(), "Unauthorized: Invalid or missing API key");
  }
  // The key check comes before counting and before any upstream call, so refused requests leave no
  // mark. The final count of 3 therefore covers only the admitted calls.
  EXPECT_EQ(h.requests_processed(), 0u);
  EXPECT_EQ(keyed.request_count() + remote_.request_count() + local_.request_count(), 0u);

  // Admitted under "team": its chain's upstream, with that upstream's key and user agent.
  auto r = h.call({{"authorization", "Bearer tk-1"}, {"user-agent", "client/1"}}, chat("gpt-x", kPlainText));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(keyed.request_count(), 1u);
  auto seen = keyed.requests()[0];
  // The path is the entry's own base, /api, plus /chat/completions, which shows that the base URL
  // is the one from the upstream entry.
  EXPECT_EQ(seen.target, "/api/chat/completions");
  // The client's tk-1 only admits it here; the upstream sees its own configured key instead.
  EXPECT_EQ(header_of(seen, "authorization"), "Bearer sk-upstream");
  EXPECT_EQ(header_of(seen, "user-agent"), "gateway-agent/2");
  ASSERT_EQ(h.traces().size(), 1u);
  EXPECT_EQ(h.traces()[0].profile, "team");
  // stats() returns a copy, so operator[] can at most add an entry to that copy, not to the
  // handler's statistics.
  EXPECT_EQ(h.stats().per_profile["team"].requests, 1u);

  // "direct" skips the classifier: a shell request stays remote, the local model goes local.
  auto skipped = h.call({{"authorization", "bearer tk-2"}}, chat("gpt-y", kShellText));
  ASSERT_TRUE(skipped);
  // This is the first request at remote_, because the "team" call went to the keyed upstream.
  EXPECT_EQ(remote_.request_count(), 1u);
  EXPECT_EQ(local_.request_count(), 0u);
  auto local = h.call({{"authorization", "Bearer tk-2"}}, chat(kLocalModel, kShellText));
  ASSERT_TRUE(local);
  EXPECT_EQ(local_.request_count(), 1u);
  // The body equals the client's request, with nothing trimmed or renamed.
  EXPECT_EQ(local_.requests()[0].body, write_json(chat(kLocalModel, kShellText)));
  EXPECT_EQ(h.traces().back().profile, "direct");
  EXPECT_EQ(h.requests_processed(), 3u);
}

TEST_F(ChatHandlerTest, ClientAuthorizationPassedThroughOnlyWhenVisible) {
  struct Case {
    const char* name;
    http::HeaderList headers;
    std::optional<std::string> sent;
  };
  // With no profiles and no upstream key, any visible value goes on as it is, whatever its scheme.
  // A value with a control byte or a byte such as 0x80 is left out, but the request is still sent.
  // This is stricter than for request ids, where bytes above 0x7f pass.
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"basic", {{"authorization", "Basic dTpw"}}, "Basic dTpw"},
      {"unknown bearer", {{"authorization", "Bearer whatever"}}, "Bearer whatever"},
      {"byte 0x80", {{"authorization", "Bearer k\x80"}}, std::nullopt},
      {"control byte", {{"authorization", "Bearer \x02k"}}, std::nullopt},
  };
  // One harness serves all cases, since each looks only at the latest request and no totals are
  // compared.
  ChatHarness h(config());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = h.call(c.headers, chat("gpt-x", kPlainText));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(header_of(remote_.requests().back(), "authorization"), c.sent);
  }
}

TEST_F(ChatHandlerTest, LocalCallsGoToTheEndpointAsConfiguredWithoutClientHeaders) {
  // The client sends both headers, and the upstream named "local" holds a key and an agent:
  // none of them reaches the local endpoint, whose URL is used exactly as configured.
  struct Case {
    const char* name;
    const char* text;  // kShellText: fast route; kPlainText: the local model named by the client
    std::string path;
  };
  // The query string and the trailing slash would be lost or doubled if the handler treated the
  // endpoint as a base URL and added a path to it.
  const std::vector<Case> cases = {
      {"named local model", kPlainText, "/custom/generate/?mode=chat"},
      {"fast route", kShellText, "/v1/chat/completions/"},
  };
  FakeUpstream listed;
  listed.set_script([](const RecordedRequest&) { return json_reply(200, kCompletion); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = config();
    cfg.llm.endpoint = local_.url(c.path);
    // The entry lists only "other-model", so the local model is not resolved to it, and its key
    // and agent have no reason to appear in the call.
    cfg.upstreams.push_back({"local", listed.url("/v1"), "sk-local", "local-agent/1", {"other-model"}});
    ChatHarness h(cfg);
    const std::size_t before = local_.request_count();
    auto r = h.call({{"authorization", "Bearer sk-client"}, {"user-agent", "tool/1.0"}}, chat(kLocalModel, c.text));
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(local_.request_count(), before + 1);
    auto seen = local_.requests().back();
    EXPECT_EQ(seen.target, c.path);
    EXPECT_EQ(seen.body, write_json(chat(kLocalModel, c.text)));
    EXPECT_EQ(header_of(seen, "content-type"), "application/json");
    EXPECT_EQ(header_of(seen, "authorization"), std::nullopt);
    EXPECT_EQ(header_of(seen, "user-agent"), std::nullopt);
    EXPECT_EQ(listed.request_count(), 0u);
    EXPECT_EQ(remote_.request_count(), 0u);
  }
}

TEST_F(ChatHandlerTest, HeaderValueTheClientRefusesIsASendFailure) {
  // An upstream key that would split the request head is never sent: the call fails like a
  // refused connection, and nothing is recorded.
  FakeUpstream keyed;
  keyed.set_script([](const RecordedRequest&) { return json_reply(200, kCompletion); });
  Config cfg = config();
  // CR and LF inside the key would end the authorization line and start a header of their own.
  cfg.upstreams.push_back({"keyed", keyed.url("/v1"), "sk-1\r\nx-injected: yes", std::nullopt, {"gpt-x"}});
  ChatHarness h(cfg);
  auto r = h.call({}, chat("gpt-x", kPlainText));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 502u);
  EXPECT_EQ(r.error().display().rfind("Upstream error: Failed to call upstream: ", 0), 0u) << r.error().display();
  // No request arrived at all, so the value is refused before a request head goes out and is not
  // sent in a shortened form.
  EXPECT_EQ(keyed.request_count(), 0u);
  EXPECT_TRUE(h.traces().empty());
  EXPECT_EQ(h.requests_processed(), 1u);
}

TEST_F(ChatHandlerTest, ConnectionsToOneUpstreamAreReused) {
  Config cfg = config();
  cfg.routing.fast_local_intents.clear();
  // All calls go through one harness, so they share the one client whose connections are to be
  // reused.
  ChatHarness h(cfg);
  for (int i = 0; i < 40; ++i) {
    // Odd turns name the local model and even ones "gpt-x", which gives 20 requests to each
    // server. call() waits for its answer, so no two requests overlap and one connection per
    // server could serve them all.
    auto r = h.call({}, chat(i % 2 ? kLocalModel : "gpt-x", kPlainText));
    ASSERT_TRUE(r) << r.error().display();
  }
  EXPECT_EQ(remote_.request_count(), 20u);
  EXPECT_EQ(local_.request_count(), 20u);
  // One connection per request would be 20 on each.
  EXPECT_LE(remote_.connections_opened(), 2u);
  // The limit of 2 leaves room for one extra connection, so a single reconnect does not fail the
  // test.
  EXPECT_LE(local_.connections_opened(), 2u);
}

}  // namespace
}  // namespace tollmark::chat
