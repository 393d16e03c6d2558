// The routes, the CORS layer and the JSON body reader through the real executable, over
// HTTP/1.1 and over HTTP/2 with prior knowledge.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/gateway.hpp"
#include "e2e/process.hpp"
#include "text/ascii.hpp"

namespace tollmark::e2e {
namespace {

constexpr const char* kHealth = R"({"service":"tollmark","status":"healthy","version":"0.1.0"})";
constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

// /stats right after start with the default configuration (no upstreams).
constexpr const char* kFreshStats =
    R"({"image_pipeline_enabled":true,)"
    R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,"stream_output_tokens":0,)"
    R"("stream_requests":0,"total_tokens":0},)"
    R"("local":{"input_tokens_estimated":0,"requests":0},)"
    R"("local_llm":"http://localhost:8081/v1/chat/completions","per_model":{},"per_profile":{},)"
    R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,)"
    R"("stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,"total_input_tokens":0,)"
    R"("total_output_tokens":0,"total_tokens":0},)"
    R"("requests_processed":0,"tool_execution_enabled":true,"upstream":"https://api.openai.com/v1","upstreams":[]})";

// One gateway for the whole suite: the routes are stateless apart from /stats, and nothing
// here changes the statistics.
class RoutesTest : public ::testing::TestWithParam<Protocol> {
 protected:
  static void SetUpTestSuite() { gateway_ = new Gateway(); }
  static void TearDownTestSuite() {
    delete gateway_;
    gateway_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(gateway_, nullptr);
    ASSERT_TRUE(gateway_->ready());
  }

  Fetched request(const std::string& method, const std::string& path, FetchOptions o = {}) {
    auto r = e2e::request(*gateway_, GetParam(), method, path, std::move(o));
    EXPECT_EQ(r.status_line.rfind(GetParam() == Protocol::h2c ? "HTTP/2 " : "HTTP/1.1 ", 0), 0u) << r.status_line;
    return r;
  }

  static Gateway* gateway_;
};

Gateway* RoutesTest::gateway_ = nullptr;

void expect_cors(const Fetched& r) {
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  EXPECT_EQ(r.header("vary"), kVary);
}

TEST_P(RoutesTest, HealthAnswersEveryMethod) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "FOO"}) {
    SCOPED_TRACE(method);
    FetchOptions o;
    o.headers = {{"authorization", "Bearer not-a-configured-key"}};
    auto r = request(method, "/health", o);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kHealth);
    EXPECT_EQ(r.header("content-type"), "application/json");
    expect_cors(r);
  }
}

TEST_P(RoutesTest, HeadAnswersWithoutBody) {
  if (GetParam() == Protocol::http1) {
    // A HEAD answer with a body would show up in front of the second answer.
    auto got = raw_exchange(gateway_->port(),
                            "HEAD /health HTTP/1.1\r\nhost: t\r\n\r\n"
                            "GET /health HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n");
    auto first_end = got.find("\r\n\r\n");
    ASSERT_NE(first_end, std::string::npos) << got;
    const std::string head = got.substr(0, first_end);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("content-type: application/json\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("access-control-allow-origin: *\r\n"), std::string::npos) << head;
    // The head announces the length the GET answer has.
    const std::string lower_head = text::lower_ascii(head + "\r\n");
    EXPECT_NE(lower_head.find("\r\ncontent-length: " + std::to_string(std::string(kHealth).size()) + "\r\n"),
              std::string::npos)
        << head;
    const std::string rest = got.substr(first_end + 4);
    EXPECT_EQ(rest.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "bytes after the HEAD answer's head:\n" << rest;
    EXPECT_EQ(rest.substr(rest.size() - std::string(kHealth).size()), kHealth);
  } else {
    auto r = nghttp_head(gateway_->url("/health"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(":status: 200"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("content-type: application/json"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("access-control-allow-origin: *"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("content-length: " + std::to_string(std::string(kHealth).size())), std::string::npos)
        << r.out;
    expect_no_body_frames(r.out);
  }
}

TEST_P(RoutesTest, OptionsIsAnsweredByTheCorsLayerOnAnyPath) {
  for (const char* path : {"/v1/chat/completions", "/health", "/no/such/path"}) {
    SCOPED_TRACE(path);
    FetchOptions o;
    o.headers = {{"origin", "http://example.test"}, {"access-control-request-method", "POST"}};
    auto r = request("OPTIONS", path, o);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(r.header("access-control-allow-headers"), "*");
    EXPECT_EQ(r.header("content-type"), std::nullopt);
    EXPECT_EQ(r.header("allow"), std::nullopt);
    expect_cors(r);
  }
}

TEST_P(RoutesTest, UnknownPathsAre404WithEmptyBody) {
  for (const char* path : {"/", "/nope", "/health/", "/HEALTH", "/v1/chat/completions/", "/stats/x"}) {
    SCOPED_TRACE(path);
    auto r = request("GET", path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
    expect_cors(r);
  }
}

TEST_P(RoutesTest, StatsRightAfterStartIsTheSameForEveryMethod) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    FetchOptions o;
    if (std::string(method) != "GET") o.body = "{\"ignored\": true}";
    auto r = request(method, "/stats", o);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, kFreshStats);
    expect_cors(r);
  }
}

TEST_P(RoutesTest, ChatBodyReaderRefusals) {
  const std::string too_large = "{\"model\":\"m\",\"messages\":[],\"pad\":\"" + std::string(2097152, 'x') + "\"}";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string text_prefix;  // the plain-text answer starts with this
    bool exact;               // ... and is exactly it
  };
  const std::vector<Case> cases = {
      {"no content type", {}, R"({"model":"m","messages":[]})", 415,
       "Expected request with `Content-Type: application/json`", true},
      {"text content type", {{"content-type", "text/plain"}}, R"({"model":"m","messages":[]})", 415,
       "Expected request with `Content-Type: application/json`", true},
      {"over 2 MiB", {{"content-type", "application/json"}}, too_large, 413,
       "Failed to buffer the request body: length limit exceeded", true},
      {"not JSON", {{"content-type", "application/json"}}, "{\"model\":", 400,
       "Failed to parse the request body as JSON: ", false},
      {"missing field", {{"content-type", "application/json"}}, R"({"messages":[]})", 422,
       "Failed to deserialize the JSON body into the target type: ", false},
      {"wrong type", {{"content-type", "application/json; charset=utf-8"}}, R"({"model":5,"messages":[]})", 422,
       "Failed to deserialize the JSON body into the target type: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FetchOptions o;
    o.headers = c.headers;
    o.body = c.body;
    auto r = request("POST", "/v1/chat/completions", o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    if (c.exact) {
      EXPECT_EQ(r.body, c.text_prefix);
    } else {
      EXPECT_EQ(r.body.rfind(c.text_prefix, 0), 0u) << r.body;
      EXPECT_GT(r.body.size(), c.text_prefix.size()) << "the reader's detail is missing";
    }
    expect_cors(r);
  }
}

TEST_P(RoutesTest, ManyConcurrentConnections) {
  // h2load: 64 clients, 4 streams each on HTTP/2 (pipelined-free keep-alive on HTTP/1.1).
  std::vector<std::string> args = {"-n", "4000", "-c", "64", "-t", "2"};
  if (GetParam() == Protocol::h2c) {
    args.insert(args.end(), {"-m", "4"});
  } else {
    args.insert(args.end(), {"--h1"});
  }
  args.push_back(gateway_->url("/health"));
  auto r = test::h2load(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("requests: 4000 total, 4000 started, 4000 done, 4000 succeeded, 0 failed, 0 errored"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("status codes: 4000 2xx"), std::string::npos) << r.out;
  // The server is still there afterwards.
  EXPECT_EQ(request("GET", "/health").body, kHealth);
}

INSTANTIATE_TEST_SUITE_P(Protocols, RoutesTest, ::testing::Values(Protocol::http1, Protocol::h2c),
                         test::ProtocolName());

}  // namespace
}  // namespace tollmark::e2e
