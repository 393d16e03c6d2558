// /v1/models and the Ollama routes through the real executable, with a fake Ollama server,
// over HTTP/1.1 and over HTTP/2 with prior knowledge.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/gateway.hpp"
#include "e2e/process.hpp"
#include "support/fake_upstream.hpp"
#include "text/ascii.hpp"

namespace tollmark::e2e {
namespace {

using test::FakeUpstream;
using test::Reply;

// The whole answer when neither an upstream nor Ollama adds a model. It is compared byte for byte,
// so key order and spacing count.
constexpr const char* kDefaultList =
    R"({"data":[{"created":1700000000,"id":"qwen2-vl-7b-instruct-q4_k_m","object":"model",)"
    R"("owned_by":"tollmark-local"}],"object":"list"})";
// Goes into the profile in the configuration and into the bearer headers, so both sides of the key
// check agree.
constexpr const char* kKey = "sk-e2e-models-key";

// The fake server is named only through the chat endpoint. Its /api routes are reached because the
// gateway swaps the chat path for them, so no separate Ollama address is configured. The model
// phi3 is listed here and by the fake's /api/tags on purpose, to give the model list a duplicate.
std::string ollama_yaml(const std::string& base) {
  return "llm:\n  endpoint: \"" + base + "/v1/chat/completions\"\n"
         "upstreams:\n  - name: cloud\n    url: \"https://cloud.example/v1\"\n    models: [\"gpt-x\", \"phi3\"]\n"
         "api_key_profiles:\n  - name: team\n    key: \"" + kKey + "\"\n    chain: []\n";
}

// One fake Ollama and one gateway in front of it for the whole suite.
class ModelsRoutesTest : public ::testing::TestWithParam<Protocol> {
 protected:
  // Runs once for both protocols, so request counts and gateway counters carry over from test to
  // test. Tests therefore compare against a count taken at their own start. The fake has to exist
  // first because its URL becomes part of the gateway's configuration.
  static void SetUpTestSuite() {
    ollama_ = new FakeUpstream();
    ollama_->route("/api/tags", Reply::text(200, R"({"models":[{"name":"phi3"},{"name":"llama3:8b"}]})",
                                            "application/json"));
    // The type and the extra header differ from what the gateway should send, so the test can tell
    // a rebuilt answer from a copied one.
    Reply ps = Reply::text(200, R"({"models":[{"name":"llama3:8b"}]})", "text/plain");
    ps.headers.push_back({"x-ollama-extra", "1"});
    ollama_->route("/api/ps", ps);
    ollama_->route("/api/show", Reply::text(404, R"({"error":"model 'nope' not found"})", "application/json"));
    gateway_ = new Gateway(ollama_yaml(ollama_->url("")));
  }
  // Reverse order of the setup: the gateway goes before the server it points at.
  static void TearDownTestSuite() {
    delete gateway_;
    gateway_ = nullptr;
    delete ollama_;
    ollama_ = nullptr;
  }
  // A fatal failure here skips the test body, so a gateway that did not start is reported as such
  // and is never dereferenced.
  void SetUp() override {
    ASSERT_NE(gateway_, nullptr);
    ASSERT_TRUE(gateway_->ready());
  }

  Fetched request(const std::string& method, const std::string& path, FetchOptions o = {}) {
    // The qualified name is needed: this member hides the namespace function of the same name.
    return e2e::request(*gateway_, GetParam(), method, path, std::move(o));
  }

  static FakeUpstream* ollama_;
  static Gateway* gateway_;
};

FakeUpstream* ModelsRoutesTest::ollama_ = nullptr;
Gateway* ModelsRoutesTest::gateway_ = nullptr;

void expect_cors(const Fetched& r) {
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  EXPECT_EQ(r.header("vary"), "origin, access-control-request-method, access-control-request-headers");
}

// The order is the built-in model, the upstream's models as configured, then Ollama's. phi3 is
// offered by both sides but appears once, owned by the upstream, which leaves only llama3:8b for
// Ollama.
TEST_P(ModelsRoutesTest, ModelListForAnyMethodWithoutAKey) {
  for (const char* method : {"GET", "POST", "DELETE", "PATCH"}) {
    SCOPED_TRACE(method);
    FetchOptions o;
    if (std::string(method) != "GET") o.body = "ignored";
    auto r = request(method, "/v1/models", o);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body,
              R"({"data":[)"
              R"({"created":1700000000,"id":"qwen2-vl-7b-instruct-q4_k_m","object":"model","owned_by":"tollmark-local"},)"
              R"({"created":1700000000,"id":"gpt-x","object":"model","owned_by":"cloud"},)"
              R"({"created":1700000000,"id":"phi3","object":"model","owned_by":"cloud"},)"
              R"({"created":1700000000,"id":"llama3:8b","object":"model","owned_by":"ollama"}],"object":"list"})");
    expect_cors(r);
  }
}

TEST_P(ModelsRoutesTest, OllamaRoutesPassTheAnswerBackWithTheKey) {
  FetchOptions o;
  o.headers = {{"authorization", std::string("Bearer ") + kKey}};
  auto ps = request("GET", "/ollama/ps", o);
  EXPECT_EQ(ps.status, 200);
  EXPECT_EQ(ps.body, R"({"models":[{"name":"llama3:8b"}]})");
  EXPECT_EQ(ps.header("content-type"), "application/json");
  EXPECT_EQ(ps.header("x-ollama-extra"), std::nullopt);
  expect_cors(ps);

  // The options still hold the authorization header from the first request.
  o.headers.push_back({"content-type", "application/json"});
  // Sent with verbose first but expected at the fake with name first: the gateway parses the body
  // and writes it again with sorted keys instead of forwarding the bytes.
  o.body = R"({"verbose":false,"name":"nope"})";
  const std::size_t before = ollama_->request_count();
  auto show = request("POST", "/ollama/show", o);
  EXPECT_EQ(show.status, 404);
  EXPECT_EQ(show.body, R"({"error":"model 'nope' not found"})");
  EXPECT_EQ(show.header("content-type"), "application/json");
  // Must hold before the next line, or the last recorded request could belong to an earlier call.
  ASSERT_EQ(ollama_->request_count(), before + 1);
  EXPECT_EQ(ollama_->requests().back().body, R"({"name":"nope","verbose":false})");
}

TEST_P(ModelsRoutesTest, OllamaRoutesRefuseAWrongKey) {
  const std::size_t before = ollama_->request_count();
  for (const char* path : {"/ollama/ps", "/ollama/tags"}) {
    SCOPED_TRACE(path);
    FetchOptions o;
    o.headers = {{"authorization", "Bearer sk-wrong"}};
    auto r = request("GET", path, o);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized: Invalid or missing API key"}})");
  }
  // An unchanged count shows that the refusal came before any contact with Ollama.
  EXPECT_EQ(ollama_->request_count(), before);
}

// Each case carries a wrong key, yet the answer is the body error and not 401, which fixes the
// order of the two checks.
TEST_P(ModelsRoutesTest, ShowBodyIsReadBeforeTheKeyCheck) {
  // 2,097,152 letters plus 11 bytes of JSON around them make 2,097,163 bytes, just over the 2 MiB
  // limit.
  const std::string too_large = "{\"name\":\"" + std::string(2097152, 'x') + "\"}";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string text;  // the plain-text answer starts with this
  };
  const std::vector<Case> cases = {
      {"no content type", {}, R"({"name":"m"})", 415, "Expected request with `Content-Type: application/json`"},
      {"over 2 MiB", {{"content-type", "application/json"}}, too_large, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"not JSON", {{"content-type", "application/json"}}, "{\"name\"", 400, "Failed to parse the request body as JSON: "},
  };
  const std::size_t before = ollama_->request_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FetchOptions o;
    o.headers = c.headers;
    o.headers.push_back({"authorization", "Bearer sk-wrong"});
    o.body = c.body;
    auto r = request("POST", "/ollama/show", o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body.rfind(c.text, 0), 0u) << r.body;
  }
  EXPECT_EQ(ollama_->request_count(), before);
}

TEST_P(ModelsRoutesTest, MethodsOfTheOllamaRoutes) {
  struct Case {
    const char* method;
    const char* path;
    const char* allow;
  };
  // No key is sent, so 405 instead of 401 also shows that the method is checked before the key.
  const Case refused[] = {{"POST", "/ollama/tags", "GET,HEAD"},
                          {"DELETE", "/ollama/ps", "GET,HEAD"},
                          {"GET", "/ollama/show", "POST"},
                          {"PUT", "/ollama/show", "POST"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = request(c.method, c.path);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("allow"), c.allow);
    expect_cors(r);
  }
  for (const auto& [path, allow] : {std::pair{"/ollama/ps", "GET,HEAD"}, std::pair{"/ollama/tags", "GET,HEAD"},
                                    std::pair{"/ollama/show", "POST"}, std::pair{"/v1/models", ""}}) {
    SCOPED_TRACE(std::string("OPTIONS ") + path);
    auto r = request("OPTIONS", path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(r.header("access-control-allow-headers"), "*");
    // An empty string stands for a header that must be absent: /v1/models takes any method and so
    // has no list to announce.
    if (*allow) {
      EXPECT_EQ(r.header("allow"), allow);
    } else {
      EXPECT_EQ(r.header("allow"), std::nullopt);
    }
    expect_cors(r);
  }
}

TEST_P(ModelsRoutesTest, HeadRunsTheHandlerAndSendsNoBody) {
  const std::size_t before = ollama_->request_count();
  // HEAD must announce the length that GET would send, here 33 bytes, although no body follows.
  const std::string length = std::to_string(std::string(R"({"models":[{"name":"llama3:8b"}]})").size());
  const std::string auth = std::string("authorization: Bearer ") + kKey;
  if (GetParam() == Protocol::http1) {
    // A body after the HEAD answer would show up in front of the second answer.
    const std::string got = raw_exchange(gateway_->port(), "HEAD /ollama/ps HTTP/1.1\r\nhost: t\r\n" + auth +
                                                               "\r\n\r\nGET /health HTTP/1.1\r\nhost: t\r\n"
                                                               "connection: close\r\n\r\n");
    const auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    // Keeping two bytes past the match retains the last header's line end, so the searches below,
    // which want a line end on both sides, also find a header in last place.
    const std::string head = text::lower_ascii(got.substr(0, end + 2));
    EXPECT_EQ(head.rfind("http/1.1 200 ok\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\ncontent-type: application/json\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\ncontent-length: " + length + "\r\n"), std::string::npos) << head;
    // The second answer must start right after the four bytes of the blank line; 17 is the length
    // of the expected status line.
    EXPECT_EQ(got.compare(end + 4, 17, "HTTP/1.1 200 OK\r\n"), 0) << got;
  } else {
    auto r = nghttp_head(gateway_->url("/ollama/ps"), {auth});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(":status: 200"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("content-type: application/json"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("content-length: " + length), std::string::npos) << r.out;
    expect_no_body_frames(r.out);
  }
  // The HEAD request reaches Ollama once, as a GET.
  ASSERT_EQ(ollama_->request_count(), before + 1);
  EXPECT_EQ(ollama_->requests().back().method, "GET");
}

// The gateway is shared, so zero covers every earlier test of the suite too. A test here that
// sends a counted request would break this one.
TEST_P(ModelsRoutesTest, NothingHereIsCounted) {
  request("GET", "/v1/models");
  FetchOptions o;
  o.headers = {{"authorization", std::string("Bearer ") + kKey}};
  request("GET", "/ollama/tags", o);
  auto stats = request("GET", "/stats");
  EXPECT_NE(stats.body.find(R"("requests_processed":0,)"), std::string::npos) << stats.body;
}

INSTANTIATE_TEST_SUITE_P(Protocols, ModelsRoutesTest, ::testing::Values(Protocol::http1, Protocol::h2c),
                         test::ProtocolName());

TEST(ModelsWithoutOllamaTest, ListsTheConfiguredModelsAndWarns) {
  // A port with no listener, so that connecting fails at once.
  const std::string down = "http://127.0.0.1:" + std::to_string(free_port());
  Gateway gateway("llm:\n  endpoint: \"" + down + "/v1/chat/completions\"\n");
  ASSERT_TRUE(gateway.ready());
  for (int i = 0; i < 2; ++i) {
    auto r = fetch(gateway.url("/v1/models"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kDefaultList);
  }
  // Starts after the time and level, which vary or are checked separately below.
  const std::string line = "tollmark::server: Ollama /api/tags unreachable: error sending request for url (" +
                           down + "/api/tags)\n";
  ASSERT_TRUE(gateway.process().wait_for_stdout(line, std::chrono::seconds(5))) << gateway.process().out();
  // Asked afresh: one WARN line per request.
  const std::string out = gateway.process().out();
  const auto first = out.find(line);
  EXPECT_NE(out.find(line, first + 1), std::string::npos) << out;
  // If the match is on the first line, rfind gives npos; adding one wraps to 0 and the substring
  // still starts at the beginning of the output.
  const auto line_start = out.rfind('\n', first);
  EXPECT_NE(out.substr(line_start + 1, first - line_start).find(" WARN "), std::string::npos) << out;

  // The model list hides an unreachable Ollama behind a shorter list, while the passthrough
  // reports it as 502. This configuration has no key profiles, and the request gets this far
  // without a key.
  auto ps = fetch(gateway.url("/ollama/ps"));
  EXPECT_EQ(ps.status, 502);
  EXPECT_EQ(ps.body, "{\"error\":{\"code\":\"UPSTREAM_ERROR\",\"message\":\"Upstream error: Ollama passthrough failed: "
                     "error sending request for url (" + down + "/api/ps)\"}}");
}

}  // namespace
}  // namespace tollmark::e2e
