// The remote request rule, the client authorization, the copied rate-limit headers and the
// token usage of a whole answer.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "chat/remote_request.hpp"
#include "chat/state_harness.hpp"

namespace tollmark::chat {
namespace {

// Checks the functions that turn a client's chat request into an upstream request and the ones
// that read headers and token counts back out of an answer, with no server involved. Most tests
// walk a table of cases and put the row's name or index in the failure trace. client_authorization
// decides what the client offered, and build_remote_request weighs that value against the
// upstream's own key. The request made here feeds both builders, so their bodies can be compared
// with a known message.
ChatCompletionRequest sample_request() { return test::user_request("gpt-x", "hello"); }

TEST(ClientAuthorizationTest, TakesTheFirstValueOnlyWhenVisible) {
  struct Case {
    const char* name;
    http::HeaderList headers;
    // An empty string and nullopt are different results: a header that is present but blank yields
    // "", while a missing or rejected one yields nullopt. build_remote_request keeps that
    // difference.
    std::optional<std::string> expected;
  };
  // The first authorization header decides alone. When it is rejected, as with the lone byte 0xff
  // in the last row, a good second header is not used as a fallback. A tab passes, while 0x01,
  // 0x7f and bytes from 0x80 up cause rejection.
  const std::vector<Case> cases = {
      {"missing", {{"x-other", "v"}}, std::nullopt},
      {"bearer", {{"authorization", "Bearer k1"}}, "Bearer k1"},
      {"other scheme", {{"authorization", "Basic dTpw"}}, "Basic dTpw"},
      {"empty", {{"authorization", ""}}, ""},
      {"tab kept", {{"authorization", "Bearer\tk"}}, "Bearer\tk"},
      {"first of two", {{"authorization", "Bearer a"}, {"authorization", "Bearer b"}}, "Bearer a"},
      {"byte 0x80", {{"authorization", "Bearer k\x80"}}, std::nullopt},
      {"control byte", {{"authorization", "Bearer \x01k"}}, std::nullopt},
      {"DEL", {{"authorization", "Bearer k\x7f"}}, std::nullopt},
      {"first invalid, second valid", {{"authorization", "\xff"}, {"authorization", "Bearer b"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client_authorization(c.headers), c.expected);
  }
}

// Two spellings of the prefix count, "Bearer " and "bearer ", each with its space. The seven
// characters are cut off and the rest is returned untrimmed, so "Bearer  padded " gives " padded
// ". An empty token is still a token, but "Bearer" without the space gives nullopt.
TEST(BearerTokenTest, FollowsEitherPrefixUnchanged) {
  struct Case {
    std::optional<std::string> authorization;
    std::optional<std::string_view> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"Bearer k1", "k1"},
      {"bearer k1", "k1"},
      {"Bearer ", ""},
      {"Bearer  padded ", " padded "},
      {"BEARER k1", std::nullopt},
      {"Bearer", std::nullopt},
      {"Basic dTpw", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization.value_or("<none>"));
    EXPECT_EQ(bearer_token(c.authorization), c.expected);
  }
}

// An empty key is not rejected and still yields the prefix with its trailing space, which is the
// value the "empty upstream key" row below expects to be sent.
TEST(FormatBearerTest, PrefixesTheKey) {
  EXPECT_EQ(format_bearer("sk-1"), "Bearer sk-1");
  EXPECT_EQ(format_bearer(""), "Bearer ");
}

TEST(BuildRemoteRequestTest, UrlHeadersAndAuthSource) {
  struct Case {
    const char* name;
    // Rows fill this by position: base URL, optional key, optional user agent. A key that is
    // present but empty still counts as configured and beats the client's value.
    ResolvedUpstream target;
    std::optional<std::string> authorization;
    std::string url;
    http::HeaderList headers;
    std::string_view auth_source;
  };
  // The URL is the base with "/chat/completions" appended and no tidying, so a base ending in a
  // slash gives "//". The source label follows the same choice as the header: upstream key first,
  // then the client's value as it came, otherwise no authorization header and "none".
  const std::vector<Case> cases = {
      {"upstream key wins over the client's",
       {"https://up.example/v1", "sk-up", std::nullopt},
       "Bearer client",
       "https://up.example/v1/chat/completions",
       {{"content-type", "application/json"}, {"authorization", "Bearer sk-up"}},
       "upstream-config"},
      {"empty upstream key",
       {"http://h", "", std::nullopt},
       std::nullopt,
       "http://h/chat/completions",
       {{"content-type", "application/json"}, {"authorization", "Bearer "}},
       "upstream-config"},
      {"client value passed unchanged",
       {"http://h/v1", std::nullopt, std::nullopt},
       "Basic dTpw",
       "http://h/v1/chat/completions",
       {{"content-type", "application/json"}, {"authorization", "Basic dTpw"}},
       "client-passthrough"},
      {"empty client value is still a value",
       {"http://h/v1", std::nullopt, std::nullopt},
       "",
       "http://h/v1/chat/completions",
       {{"content-type", "application/json"}, {"authorization", ""}},
       "client-passthrough"},
      {"no authorization at all",
       {"http://h/v1", std::nullopt, std::nullopt},
       std::nullopt,
       "http://h/v1/chat/completions",
       {{"content-type", "application/json"}},
       "none"},
      {"user agent from the upstream only, after authorization",
       {"http://h/v1", "k", "agent/1.0"},
       "Bearer c",
       "http://h/v1/chat/completions",
       {{"content-type", "application/json"}, {"authorization", "Bearer k"}, {"user-agent", "agent/1.0"}},
       "upstream-config"},
      {"trailing slash gives two slashes",
       {"http://h/v1/", std::nullopt, "ua"},
       std::nullopt,
       "http://h/v1//chat/completions",
       {{"content-type", "application/json"}, {"user-agent", "ua"}},
       "none"},
  };
  const auto request = sample_request();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build_remote_request(c.target, request, c.authorization);
    EXPECT_EQ(built.request.method, "POST");
    EXPECT_EQ(built.request.url, c.url);
    // The loop indexes the built headers by the expected count, so a shorter list has to stop the
    // test here instead of being read past its end.
    ASSERT_EQ(built.request.headers.size(), c.headers.size());
    // Comparing by index also fixes the order: content-type, then authorization, then user-agent.
    for (std::size_t i = 0; i < c.headers.size(); ++i) {
      EXPECT_EQ(built.request.headers[i].name, c.headers[i].name);
      EXPECT_EQ(built.request.headers[i].value, c.headers[i].value);
    }
    EXPECT_EQ(built.auth_source, c.auth_source);
    EXPECT_EQ(built.request.body, write_json(request));
  }
}

// The local endpoint is a complete URL, so no path is appended and its trailing slash survives.
// The builder takes no authorization argument, and the single expected header shows that none is
// added.
TEST(BuildLocalRequestTest, EndpointUnchangedAndContentTypeOnly) {
  const auto request = sample_request();
  auto built = build_local_request("http://127.0.0.1:8081/v1/chat/completions/", request);
  EXPECT_EQ(built.method, "POST");
  EXPECT_EQ(built.url, "http://127.0.0.1:8081/v1/chat/completions/");
  ASSERT_EQ(built.headers.size(), 1u);
  EXPECT_EQ(built.headers[0].name, "content-type");
  EXPECT_EQ(built.headers[0].value, "application/json");
  // The literal pins the exact JSON, including that an unset stream flag is left out instead of
  // being written as false.
  EXPECT_EQ(built.body, R"({"model":"gpt-x","messages":[{"role":"user","content":"hello"}]})");
}

TEST(RateLimitHeadersTest, CopiesMatchingVisibleValuesGroupedByName) {
  // Names match on the prefixes "x-ratelimit-" and "x-request-limit", whatever their letter case,
  // so "x-ratelimit" without the dash is left out. A value holding 0x80 drops that header
  // entirely, while a tab at the end of a value is kept.
  const http::HeaderList upstream = {
      {"content-type", "text/html"},
      {"x-ratelimit-remaining-requests", "99"},
      {"x-request-id", "req-1"},
      {"x-ratelimit", "no trailing dash"},
      {"x-request-limit", "exact name"},
      {"x-ratelimit-limit-tokens", "1000"},
      {"x-ratelimit-remaining-requests", "98"},
      {"x-ratelimit-reset", "bad\x80value"},
      {"x-request-limit-window", "60s\t"},
      {"X-RateLimit-Upper", "kept"},
      {"x-requests-limit", "no"},
  };
  // Names appear in the order first seen, and values of one name keep their arrival order. That
  // moves the "98" up next to the "99", ahead of the limit-tokens header that arrived before it.
  const http::HeaderList expected = {
      {"x-ratelimit-remaining-requests", "99"},
      {"x-ratelimit-remaining-requests", "98"},
      {"x-request-limit", "exact name"},
      {"x-ratelimit-limit-tokens", "1000"},
      {"x-request-limit-window", "60s\t"},
      {"X-RateLimit-Upper", "kept"},
  };
  auto got = rate_limit_headers(upstream);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].name, expected[i].name);
    EXPECT_EQ(got[i].value, expected[i].value);
  }
}

// Each count falls back to 0 on its own, so a bad prompt count leaves a good completion count
// intact. A syntax error anywhere in the document, even after a complete usage object, makes both
// 0.
TEST(TokenUsageTest, NonNegativeIntegersOnly) {
  struct Case {
    const char* name;
    std::string body;
    std::uint64_t prompt;
    std::uint64_t completion;
  };
  // Only a top-level usage member counts, and the last one wins if it is repeated. 12.0 gives 0
  // because it is not written as an integer, and 18446744073709551616 gives 0 because it is one
  // more than a 64-bit unsigned value can hold.
  const std::vector<Case> cases = {
      {"both", R"({"usage":{"prompt_tokens":7,"completion_tokens":3}})", 7, 3},
      {"fractional prompt", R"({"usage":{"prompt_tokens":12.0,"completion_tokens":5}})", 0, 5},
      {"negative", R"({"usage":{"prompt_tokens":-1,"completion_tokens":2}})", 0, 2},
      {"minus zero", R"({"usage":{"prompt_tokens":-0,"completion_tokens":2}})", 0, 2},
      {"string", R"({"usage":{"prompt_tokens":"7","completion_tokens":null}})", 0, 0},
      {"largest u64", R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":1}})",
       18446744073709551615ull, 1},
      {"beyond u64", R"({"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":1}})", 0, 1},
      {"usage missing", R"({"id":"x","choices":[]})", 0, 0},
      {"usage not an object", R"({"usage":[1,2]})", 0, 0},
      {"document not an object", R"([{"usage":{"prompt_tokens":1}}])", 0, 0},
      {"not JSON", "<html><body>hi</body></html>", 0, 0},
      {"empty", "", 0, 0},
      {"trailing whitespace", "{\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":1}}\n \r\n", 4, 1},
      {"trailing bytes", R"({"usage":{"prompt_tokens":4,"completion_tokens":1}} x)", 0, 0},
      {"cut short", R"({"usage":{"prompt_tokens":4,"completion_tokens":1})", 0, 0},
      {"usage given twice", R"({"usage":{"prompt_tokens":1,"completion_tokens":1},"x":[{"usage":9}],"usage":{"prompt_tokens":2,"completion_tokens":3}})",
       2, 3},
      {"usage only nested", R"({"choices":[{"usage":{"prompt_tokens":1,"completion_tokens":1}}]})", 0, 0},
      {"escaped key", R"({"us\u0061ge":{"prompt_tokens":6,"completion_tokens":2}})", 6, 2},
      {"broken member after usage", R"({"usage":{"prompt_tokens":4,"completion_tokens":1},"x":tru})", 0, 0},
      {"broken string before usage", "{\"x\":\"\xff\",\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":1}}", 0, 0},
      {"broken number before usage", R"({"x":01,"usage":{"prompt_tokens":4,"completion_tokens":1}})", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = token_usage(c.body);
    EXPECT_EQ(u.prompt_tokens, c.prompt);
    EXPECT_EQ(u.completion_tokens, c.completion);
  }
}

TEST(ElapsedSecsTest, SecondsAsFloat) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_LT(elapsed_secs(now), 1.0f);
  EXPECT_GE(elapsed_secs(now), 0.0f);
  // The clock has moved on since now was taken, so the result cannot fall below 2.5, which a float
  // holds exactly. The upper bound leaves a second for a slow machine.
  const float past = elapsed_secs(now - std::chrono::milliseconds(2500));
  EXPECT_GE(past, 2.5f);
  EXPECT_LT(past, 3.5f);
  // A start time in the future is clamped to exactly 0 instead of giving about -3600.
  EXPECT_EQ(elapsed_secs(now + std::chrono::hours(1)), 0.0f);
}

}  // namespace
}  // namespace tollmark::chat
