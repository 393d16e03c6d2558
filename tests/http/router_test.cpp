/*
 * Drives Router::handle in process with hand-built requests and checks the status, headers, body
 * and number of handler calls that come back. The fixture owns one route table whose handlers
 * record their calls in fixture fields, so a test can tell an answer made by the router from one
 * made by a handler. Most cases are table rows run in a loop, with SCOPED_TRACE naming the row
 * that failed. The last two tests need no router: they pin the refusal responses and the Allow
 * lists directly.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>

#include "http/json_body.hpp"
#include "support/header_value.hpp"

namespace tollmark::http {
namespace {

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

std::string header(const Response& r, std::string_view name) {
  return test::header_value(r.headers, name).value_or("<none>");
}

int count(const Response& r, std::string_view name) {
  int n = 0;
  for (const auto& h : r.headers) n += h.name == name;
  return n;
}

// The route table of the gateway, with handlers that only count their calls.
class RouterTest : public ::testing::Test {
 protected:
  // The lambda is a coroutine, so its captures stay in the closure and are not copied into the
  // coroutine frame. The stored Handler must therefore outlive the run; here the router is a
  // fixture member and outlasts each call().
  Handler counting(std::string tag) {
    return [this, tag](Request req) -> net::awaitable<Response> {
      ++calls;
      last_method = req.method;
      Response r(200);
      r.add_header("content-type", "text/plain");
      r.body = tag;
      co_return r;
    };
  }

  // The /boom lambda has no co_return or co_await, so it is an ordinary function: it throws as
  // soon as it is invoked, before any awaitable exists to be awaited.
  Router router{{
      {"/v1/chat/completions", any_method, counting("chat"), json_body()},
      {"/health", any_method, counting("health")},
      {"/ollama/ps", {"GET"}, counting("ps")},
      {"/ollama/show", {"POST"}, counting("show"), json_body()},
      {"/boom", any_method, [](Request) -> net::awaitable<Response> { throw std::runtime_error("bug"); }},
  }};

  // Runs one request to completion on its own io_context. The coroutine makes progress only inside
  // run(), so get() must come after it or it would block forever. An exception that escapes
  // handle() is stored in the future and rethrown by get(), which fails the test.
  Response call(std::string method, std::string path, HeaderList headers = {}) {
    Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.headers = std::move(headers);
    net::io_context ioc;
    auto f = net::co_spawn(ioc, router.handle(std::move(req)), net::use_future);
    ioc.run();
    return f.get();
  }

  // GoogleTest builds a new fixture for each test, so this starts at 0 there but keeps growing
  // across the rows of one table.
  int calls = 0;
  std::string last_method;
};

TEST_F(RouterTest, OptionsIsAnsweredByTheCorsLayerOnEveryPath) {
  struct Case {
    const char* name;
    const char* path;
    const char* allow;
  } cases[] = {
      {"any-method route", "/v1/chat/completions", "<none>"},
      {"GET route", "/ollama/ps", "GET,HEAD"},
      {"POST route", "/ollama/show", "POST"},
      {"unknown path", "/nowhere", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = call("OPTIONS", c.path);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(header(r, "access-control-allow-origin"), "*");
    EXPECT_EQ(header(r, "vary"), "origin, access-control-request-method, access-control-request-headers");
    EXPECT_EQ(header(r, "access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(header(r, "access-control-allow-headers"), "*");
    EXPECT_EQ(header(r, "allow"), c.allow);
    // The four CORS headers checked above are the whole set, plus allow where the route limits its
    // methods: /ollama/ps gives 5, /nowhere gives 4. An extra header such as content-type would
    // fail here.
    EXPECT_EQ(r.headers.size(), std::string(c.allow) == "<none>" ? 4u : 5u);
  }
  // Checked after the loop, so it covers every row: even a route that accepts any method must not
  // see OPTIONS.
  EXPECT_EQ(calls, 0);
}

TEST_F(RouterTest, MethodsPathsAndCors) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    unsigned status;
    const char* allow;
    const char* body;
  } cases[] = {
      {"unknown path", "GET", "/v1/nothing", 404, "<none>", ""},
      {"trailing slash is another path", "GET", "/health/", 404, "<none>", ""},
      {"case matters", "GET", "/HEALTH", 404, "<none>", ""},
      {"POST on a GET route", "POST", "/ollama/ps", 405, "GET,HEAD", ""},
      {"GET on a POST route", "GET", "/ollama/show", 405, "POST", ""},
      {"HEAD on a POST route", "HEAD", "/ollama/show", 405, "POST", ""},
      {"lower-case method is another method", "get", "/ollama/ps", 405, "GET,HEAD", ""},
      {"GET route", "GET", "/ollama/ps", 200, "<none>", "ps"},
      {"HEAD rides on GET", "HEAD", "/ollama/ps", 200, "<none>", "ps"},
      {"DELETE on an any-method route", "DELETE", "/health", 200, "<none>", "health"},
      {"made-up method on an any-method route", "BREW", "/health", 200, "<none>", "health"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share the counter, so each one compares against its own starting value.
    int before = calls;
    Response r = call(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "allow"), c.allow);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(header(r, "access-control-allow-origin"), "*");
    EXPECT_EQ(header(r, "vary"), "origin, access-control-request-method, access-control-request-headers");
    // A lookup by name yields one value, so a vary header added twice would go unnoticed without
    // this count.
    EXPECT_EQ(count(r, "vary"), 1);
    // The list of allowed methods belongs to the OPTIONS answer and must not leak into ordinary
    // ones.
    EXPECT_EQ(count(r, "access-control-allow-methods"), 0);
    EXPECT_EQ(calls - before, c.status == 200 ? 1 : 0);
    if (c.status == 200) {
      // Checked only on 200, because otherwise no handler ran and the field still holds an earlier
      // row's method. For the HEAD row it proves the handler sees HEAD, not a rewritten GET.
      EXPECT_EQ(last_method, c.method);
    }
  }
}

TEST_F(RouterTest, JsonRoutesRefuseOtherContentTypesBeforeTheHandler) {
  struct Case {
    const char* name;
    // nullopt sends no content-type header at all, which differs from sending an empty one.
    std::optional<std::string> content_type;
    bool json;
  } cases[] = {
      {"plain", "application/json", true},
      {"with charset", "application/json; charset=utf-8", true},
      {"upper case", "Application/JSON", true},
      {"structured suffix", "application/vnd.api+json", true},
      {"spaces before the parameter", "application/json ;charset=utf-8", true},
      {"missing", std::nullopt, false},
      {"text", "text/plain", false},
      {"json under text", "text/json", false},
      {"no subtype", "application/", false},
      {"bare suffix", "application/+json", false},
      {"prefix only", "application/jsonp", false},
      {"non-ASCII byte", "application/json\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList headers{{"accept", "*/*"}};
    if (c.content_type) headers.push_back({"content-type", *c.content_type});
    // The predicate is tested alone and then through the route, so a failure shows whether the
    // parsing or the router's use of it broke.
    EXPECT_EQ(is_json_content_type(headers), c.json);
    int before = calls;
    Response r = call("POST", "/ollama/show", headers);
    if (c.json) {
      EXPECT_EQ(r.status, 200u);
      EXPECT_EQ(calls - before, 1);
    } else {
      EXPECT_EQ(r.status, 415u);
      EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");
      EXPECT_EQ(header(r, "content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(header(r, "access-control-allow-origin"), "*");
      EXPECT_EQ(calls, before);
    }
  }
  // Only the first content-type counts.
  EXPECT_FALSE(is_json_content_type({{"content-type", "text/plain"}, {"content-type", "application/json"}}));
}

// No request here carries a content-type, so the status shows which check came first. GET on the
// POST route breaks both rules and gets 405; GET on the any-method chat route passes the method
// check and gets 415.
TEST_F(RouterTest, MethodIsCheckedBeforeContentType) {
  EXPECT_EQ(call("GET", "/ollama/show").status, 405u);
  EXPECT_EQ(call("OPTIONS", "/ollama/show").status, 200u);
  EXPECT_EQ(call("GET", "/v1/chat/completions").status, 415u);
}

// The exception has to become a response inside handle(); otherwise call() would rethrow it. The
// CORS header must be present on this path too.
TEST_F(RouterTest, HandlerThatThrowsIsAnswered500WithCors) {
  Response r = call("GET", "/boom");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(header(r, "access-control-allow-origin"), "*");
}

TEST(BodyReaderTest, RefusalAnswers) {
  struct Case {
    const char* name;
    Response response;
    unsigned status;
    const char* body;
  } cases[] = {
      {"too large", body_too_large(), 413, "Failed to buffer the request body: length limit exceeded"},
      {"syntax", json_syntax_error("EOF while parsing a value at line 1 column 0"), 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"data", json_data_error("missing field `model` at line 1 column 2"), 422,
       "Failed to deserialize the JSON body into the target type: missing field `model` at line 1 column 2"},
      {"refusal, syntax", refusal_response({JsonRefusalKind::Syntax, "x"}), 400,
       "Failed to parse the request body as JSON: x"},
      {"refusal, data", refusal_response({JsonRefusalKind::Data, "y"}), 422,
       "Failed to deserialize the JSON body into the target type: y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.response.status, c.status);
    EXPECT_EQ(c.response.body, c.body);
    // These responses are built without passing through the router, so they carry no CORS headers,
    // only content-type. ASSERT leaves the test at once, so the rows after a failing one are not
    // run.
    ASSERT_EQ(c.response.headers.size(), 1u);
    EXPECT_EQ(header(c.response, "content-type"), "text/plain; charset=utf-8");
  }
}

// GET brings HEAD in directly after it, POST adds nothing, and a HEAD already listed is neither
// repeated nor moved: {"HEAD", "GET"} stays "HEAD,GET".
TEST(MethodFilterTest, AllowLists) {
  EXPECT_EQ(MethodFilter({"GET"}).allow(), "GET,HEAD");
  EXPECT_EQ(MethodFilter({"POST"}).allow(), "POST");
  EXPECT_EQ(MethodFilter({"GET", "POST"}).allow(), "GET,HEAD,POST");
  EXPECT_EQ(MethodFilter({"HEAD", "GET"}).allow(), "HEAD,GET");
}

}  // namespace
}  // namespace tollmark::http
