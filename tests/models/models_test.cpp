// The model list and the Ollama routes in-process, against a fake Ollama server.

#include "models/models.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "logging/log.hpp"
#include "support/fake_upstream.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"

namespace tollmark {
namespace {

namespace net = boost::asio;
using test::FakeUpstream;
using test::Reply;

// Doubles as the expected body whenever Ollama yields nothing usable, since the list then holds
// just the default local model. Keys are in sorted order and there is no white space, because the
// comparison is on the whole text.
constexpr const char* kDefaultList =
    R"({"data":[{"created":1700000000,"id":"qwen2-vl-7b-instruct-q4_k_m","object":"model",)"
    R"("owned_by":"tollmark-local"}],"object":"list"})";

UpstreamConfig upstream(std::string name, std::vector<std::string> models) {
  UpstreamConfig u;
  u.name = std::move(name);
  u.url = "https://" + u.name + ".example/v1";
  u.models = std::move(models);
  return u;
}

// "name: value" lines.
std::string head_text(const http::HeaderList& headers) {
  // Joining all headers lets one comparison check names, values and order, and that nothing extra
  // was sent.
  std::string out;
  for (const auto& h : headers) out += h.name + ": " + h.value + "\n";
  return out;
}

// "id=owned_by" for every entry of a model list document, in order.
std::vector<std::string> entries(const json::Value& doc) {
  // The results of find are used unchecked, so the document must have a data array whose entries
  // carry both strings.
  std::vector<std::string> out;
  for (const auto& e : doc.find("data")->as_array())
    out.push_back(e.find("id")->as_string() + "=" + e.find("owned_by")->as_string());
  return out;
}

TEST(ModelListTest, DefaultConfigurationWithoutOllamaIsTheFixedDocument) {
  EXPECT_EQ(json::write(model_list(Config{}, nullptr)), kDefaultList);
}

// The order is the local model, then the upstreams, then Ollama's tags. An id already listed is
// skipped, so its owner is the source that named it first. With u1 listing m twice and u2 listing
// m and n, the result is m=u1 and n=u2.
TEST(ModelListTest, SourcesInOrderFirstIdWins) {
  struct Case {
    const char* name;
    std::string llm_model;
    std::vector<UpstreamConfig> upstreams;
    // Without a value, model_list gets a null pointer, which differs from a document that holds no
    // usable models.
    std::optional<std::string> tags;  // Ollama's tag list document
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"upstreams in file order, models in list order",
       "loc",
       {upstream("b", {"m2", "m1"}), upstream("a", {"m3"})},
       std::nullopt,
       {"loc=tollmark-local", "m2=b", "m1=b", "m3=a"}},
      {"the local model listed again by an upstream stays local",
       "loc",
       {upstream("local", {"loc", "x"})},
       std::nullopt,
       {"loc=tollmark-local", "x=local"}},
      {"a name listed by two upstreams belongs to the first",
       "loc",
       {upstream("u1", {"m", "m"}), upstream("u2", {"m", "n"})},
       std::nullopt,
       {"loc=tollmark-local", "m=u1", "n=u2"}},
      {"a model of an upstream that Ollama also reports keeps the upstream's name",
       "loc",
       {upstream("u1", {"llama3:8b"})},
       R"({"models":[{"name":"llama3:8b"},{"name":"phi3"},{"name":"phi3"},{"name":"loc"}]})",
       {"loc=tollmark-local", "llama3:8b=u1", "phi3=ollama"}},
      {"unusable tag elements are skipped",
       "loc",
       {},
       R"({"models":[{"name":""},{"name":7},{"model":"x"},"plain",null,[{"name":"deep"}],{"name":"ok","size":1}]})",
       {"loc=tollmark-local", "ok=ollama"}},
      {"names compare byte for byte",
       "Loc",
       {},
       R"({"models":[{"name":"loc"},{"name":"Loc "},{"name":"Loc"}]})",
       {"Loc=tollmark-local", "loc=ollama", "Loc =ollama"}},
      {"a tag list without models adds nothing", "loc", {}, R"({"tags":[{"name":"a"}]})", {"loc=tollmark-local"}},
      {"models that is no array adds nothing", "loc", {}, R"({"models":{"name":"a"}})", {"loc=tollmark-local"}},
      {"a tag list that is no object adds nothing", "loc", {}, R"([{"name":"a"}])", {"loc=tollmark-local"}},
      {"an empty local model is still listed", "", {upstream("u", {""})}, std::nullopt, {"=tollmark-local"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.llm.model = c.llm_model;
    config.upstreams = c.upstreams;
    // Declared outside the if because model_list takes a pointer to it, so the value must live
    // until that call has returned.
    std::optional<json::Value> tags;
    if (c.tags) {
      auto parsed = json::parse(*c.tags);
      ASSERT_TRUE(parsed) << parsed.error().detail();
      tags = std::move(*parsed);
    }
    const json::Value doc = model_list(config, tags ? &*tags : nullptr);
    EXPECT_EQ(entries(doc), c.expected);
  }
}

// Compares the full text, which also pins the key order, the fixed created value and the escaping
// of a quote inside a model name.
TEST(ModelListTest, EveryEntryHasItsFourMembersInKeyOrder) {
  Config config;
  config.llm.model = "loc";
  config.upstreams = {upstream("u", {"q\"uote"})};
  auto tags = json::parse(R"({"models":[{"name":"o"}]})");
  ASSERT_TRUE(tags);
  EXPECT_EQ(json::write(model_list(config, &*tags)),
            R"({"data":[)"
            R"({"created":1700000000,"id":"loc","object":"model","owned_by":"tollmark-local"},)"
            R"({"created":1700000000,"id":"q\"uote","object":"model","owned_by":"u"},)"
            R"({"created":1700000000,"id":"o","object":"model","owned_by":"ollama"}],"object":"list"})");
}

// A gateway state on an io_context with a few workers, a fake Ollama server behind
// `llm.endpoint`, and WARN logging captured in a temporary file.
class OllamaTest : public ::testing::Test {
 protected:
  // Logging is installed before the worker threads start, so whatever they log is captured.
  void SetUp() override {
    log_.emplace("warn");
    // The work guard in work_ already exists, so run does not return at once for lack of anything
    // to do.
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The order matters: the state goes while its io_context still runs, then the work guard is
  // dropped and the workers are stopped and joined. The log capture goes last, since a worker may
  // log until it has been joined.
  void TearDown() override {
    state_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    log_.reset();
  }

  // The state for `config`, with Ollama at `ollama_url` (its base address, no path).
  const AppState& state(Config config, const std::string& ollama_url) {
    // Adds a chat path to the bare address. The tests expect requests at /api/... directly below
    // the base, so the code under test has to cut this path off again.
    config.llm.endpoint = ollama_url + "/v1/chat/completions";
    auto server = Server::make(std::move(config), io_.get_executor());
    // ASSERT needs a function returning void, so a failure here can only be recorded and does not
    // end the test.
    EXPECT_TRUE(server) << server.error().debug();
    // Replaces any earlier state, so a reference returned by a previous call must not be used
    // after this one.
    state_.emplace(std::move(server->state));
    return *state_;
  }
  const AppState& state(const std::string& ollama_url) { return state(Config{}, ollama_url); }

  // Runs the coroutine on the worker threads while the test thread waits for its result; an
  // exception from the coroutine is thrown again by get. Calling it from a worker would block that
  // worker.
  template <class T>
  T run(net::awaitable<T> op) {
    return net::co_spawn(io_, std::move(op), net::use_future).get();
  }

  // Everything logged since the last call.
  std::string take_log() { return log_->take(); }

  net::io_context io_;
  // Declared after io_, whose executor it needs when it is built.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  // Optional so that a test can end one state before it builds the next for another case.
  std::optional<AppState> state_;
  std::optional<test::LogCapture> log_;
};

// A base address for the unreachable cases: the tests start no listener on the port.
std::string closed_url() { return "http://127.0.0.1:" + std::to_string(test::free_port()); }

// Used to show that requests to Ollama carry neither the caller's key nor a client name added by
// the gateway.
void expect_no_gateway_headers(const test::RecordedRequest& r) {
  for (const auto& h : r.headers) {
    EXPECT_NE(h.name, "authorization");
    EXPECT_NE(h.name, "user-agent");
  }
}

TEST_F(OllamaTest, ListAddsOllamaTagsAskedAfreshEachTime) {
  FakeUpstream ollama;
  ollama.route("/api/tags", Reply::text(200, R"({"models":[{"name":"llama3:8b","size":5},{"name":"phi3"}]})",
                                        "application/json"));
  Config config;
  config.upstreams = {upstream("u", {"gpt-x"})};
  const AppState& s = state(std::move(config), ollama.url(""));
  // The second round must send a second request; a cached tag list would leave the count at 1.
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    http::Response r = run(list_models(s));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(head_text(r.headers), "content-type: application/json\n");
    auto doc = json::parse(r.body);
    ASSERT_TRUE(doc);
    EXPECT_EQ(entries(*doc), (std::vector<std::string>{"qwen2-vl-7b-instruct-q4_k_m=tollmark-local", "gpt-x=u",
                                                       "llama3:8b=ollama", "phi3=ollama"}));
    // Fatal on failure, because the code after the loop takes the last recorded request and needs
    // one to exist.
    ASSERT_EQ(ollama.request_count(), static_cast<std::size_t>(i));
  }
  const auto got = ollama.requests().back();
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/api/tags");
  EXPECT_EQ(got.body, "");
  expect_no_gateway_headers(got);
  EXPECT_EQ(take_log(), "");
}

// Whatever goes wrong with the tags, the caller still gets status 200 and the configured models.
// The failure shows only in the log, and valid JSON of another shape is not even logged.
TEST_F(OllamaTest, ListWithoutUsableTagsLogsWhyAndAnswersTheConfiguredModels) {
  FakeUpstream ollama;
  const std::string tags_url = ollama.url("/api/tags");
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // nullopt: nothing listens
    std::string line;            // the WARN message; empty: no line
  };
  Reply cut = Reply::text(200, R"({"models":[{"name":"a"})", "application/json");
  cut.cut = true;
  const std::vector<Case> cases = {
      {"not running", std::nullopt, "Ollama /api/tags unreachable: error sending request for url ("},
      {"error status", Reply::text(500, R"({"models":[{"name":"a"}]})", "application/json"),
       "Ollama /api/tags returned status 500 Internal Server Error"},
      {"status without a phrase", Reply::text(599, "{}"), "Ollama /api/tags returned status 599 <unknown status code>"},
      {"redirect status without a target", Reply::text(304, ""), "Ollama /api/tags returned status 304 Not Modified"},
      {"not JSON", Reply::text(200, "<html>models</html>", "text/html"),
       "Failed to parse Ollama /api/tags response: error decoding response body for url (" + tags_url + ")"},
      {"body cut short", cut, "Failed to parse Ollama /api/tags response: "},
      {"JSON of another shape", Reply::text(200, R"({"error":"busy"})", "application/json"), ""},
  };
  // The error status case carries a usable tag list in its body, and model "a" must still stay out
  // of the answer: the status is judged before the body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_.reset();
    // The closed address is kept when the case has no reply; otherwise the fake server's address
    // takes its place.
    std::string base = closed_url();
    if (c.reply) {
      ollama.route("/api/tags", *c.reply);
      base = ollama.url("");
    }
    http::Response r = run(list_models(state(base)));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, kDefaultList);
    const std::string log = take_log();
    // An empty line needs a branch of its own, since searching for an empty string succeeds in any
    // log.
    if (c.line.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find("WARN"), std::string::npos) << log;
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
      // One newline means one warning per request, so the same failure is not reported twice.
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
  }
}

// A single profile is enough to make the pass-through routes demand a key; a default Config has no
// profiles and admits callers without one.
Config with_key(std::string key) {
  Config config;
  config.api_key_profiles.push_back(ApiKeyProfile{"team", std::move(key), {}, false});
  return config;
}

// Takes the full header value, scheme included, so that cases can vary the scheme as well as the
// key.
http::HeaderList auth(std::string value) { return {{"authorization", std::move(value)}}; }

// One of the three pass-through routes, called with `headers` (and `body` for show).
struct Route {
  const char* name;
  const char* ollama_path;
  const char* method;
};
const Route kRoutes[] = {{"tags", "/api/tags", "GET"}, {"ps", "/api/ps", "GET"}, {"show", "/api/show", "POST"}};

// The state and route are held by reference across suspension and must outlive the call, which run
// ensures by waiting for the result. Headers and body are copies owned by the coroutine.
net::awaitable<http::Response> call(const AppState& s, const Route& route, http::HeaderList headers,
                                    std::string body = R"({"name":"m"})") {
  // A std::string makes the comparisons below look at the text and not at pointers.
  const std::string name = route.name;
  if (name == "tags") co_return co_await ollama_tags(s, headers);
  if (name == "ps") co_return co_await ollama_ps(s, headers);
  co_return co_await ollama_show(s, headers, body);
}

TEST_F(OllamaTest, PassThroughHandsBackStatusAndBodyWithOnlyAJsonContentType) {
  FakeUpstream ollama;
  // Both the error status and a body that is not JSON must come through unchanged, while the
  // text/plain type is replaced and the two extra headers are dropped.
  Reply reply = Reply::text(404, "model \"m\" not found\n", "text/plain");
  reply.headers.push_back({"x-ollama", "1"});
  reply.headers.push_back({"set-cookie", "a=b"});
  for (const auto& route : kRoutes) ollama.route(route.ollama_path, reply);
  const AppState& s = state(with_key("sk-good"), ollama.url(""));
  for (const auto& route : kRoutes) {
    SCOPED_TRACE(route.name);
    http::Response r = run(call(s, route, auth("Bearer sk-good")));
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(head_text(r.headers), "content-type: application/json\n");
    EXPECT_EQ(r.body, "model \"m\" not found\n");
    const auto got = ollama.requests().back();
    EXPECT_EQ(got.method, route.method);
    EXPECT_EQ(got.target, route.ollama_path);
    // The caller's key is not passed on, and the gateway adds none of its own.
    expect_no_gateway_headers(got);
  }
  // Exactly one request per route: the 404 is handed on without another try.
  EXPECT_EQ(ollama.request_count(), 3u);
}

TEST_F(OllamaTest, ShowSendsTheBodyCompactWithSortedKeys) {
  FakeUpstream ollama;
  ollama.route("/api/show", Reply::text(200, R"({"modelfile":"FROM x"})", "application/json"));
  const AppState& s = state(ollama.url(""));
  const std::string body = "{ \"verbose\": true,\n \"name\": \"llama3\",\n"
                           " \"options\": {\"z\": [1, 2.50, -3], \"a\": null, \"\\u00e9\": \"\\n\"} }";
  http::Response r = run(ollama_show(s, {}, body));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"modelfile":"FROM x"})");
  // Stops the test before front is called on an empty list.
  ASSERT_EQ(ollama.request_count(), 1u);
  const auto got = ollama.requests().front();
  EXPECT_EQ(got.body, "{\"name\":\"llama3\",\"options\":{\"a\":null,\"z\":[1,2.5,-3],\"\xc3\xa9\":\"\\n\"},\"verbose\":true}");
  ASSERT_TRUE(http::first_value(got.headers, "content-type"));
  EXPECT_EQ(*http::first_value(got.headers, "content-type"), "application/json");
}

// A rejected call must leave no trace at Ollama and one reason in the log. The scheme matches in
// either case, and with two authorization headers the second, correct one does not help.
TEST_F(OllamaTest, KeyCheckRunsBeforeOllamaIsAsked) {
  FakeUpstream ollama;
  for (const auto& route : kRoutes) ollama.route(route.ollama_path, Reply::text(200, "{}", "application/json"));
  constexpr const char* kRejected = R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized: Invalid or missing API key"}})";
  struct Case {
    const char* name;
    bool profiles;
    http::HeaderList headers;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"right key", true, auth("Bearer sk-good"), true},
      {"small bearer prefix", true, auth("bearer sk-good"), true},
      {"wrong key", true, auth("Bearer sk-bad"), false},
      {"no header", true, {}, false},
      {"other scheme", true, auth("Basic sk-good"), false},
      {"only the first header counts", true, {{"authorization", "Bearer sk-bad"}, {"authorization", "Bearer sk-good"}},
       false},
      {"no profiles: no header needed", false, {}, true},
      {"no profiles: any key passes", false, auth("Bearer whatever"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_.reset();
    const AppState& s = state(c.profiles ? with_key("sk-good") : Config{}, ollama.url(""));
    for (const auto& route : kRoutes) {
      SCOPED_TRACE(route.name);
      // The fake server is shared by all cases and its count keeps growing, so each call is
      // measured against the value just before it.
      const std::size_t before = ollama.request_count();
      http::Response r = run(call(s, route, c.headers));
      // Emptying the log after each call keeps one route's rejection from being counted against
      // the next.
      const std::string log = take_log();
      if (c.admitted) {
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, "{}");
        EXPECT_EQ(ollama.request_count(), before + 1);
        EXPECT_EQ(log, "");
      } else {
        EXPECT_EQ(r.status, 401u);
        EXPECT_EQ(head_text(r.headers), "content-type: application/json\n");
        EXPECT_EQ(r.body, kRejected);
        EXPECT_EQ(ollama.request_count(), before);
        EXPECT_NE(log.find("Auth rejected (check_auth): "), std::string::npos) << log;
      }
    }
  }
}

// Fixes the order of the checks for show: the body is parsed first, so bad JSON gives 400 even
// where the key would give 401.
TEST_F(OllamaTest, ShowBodyThatIsNoJsonIsRefusedEvenWithAWrongKey) {
  FakeUpstream ollama;
  const AppState& s = state(with_key("sk-good"), ollama.url(""));
  // Covers an empty body, one cut short, plain text and a trailing comma, which the parser must
  // refuse.
  for (const char* body : {"", "{\"name\":", "not json", "{\"a\":1,}"}) {
    SCOPED_TRACE(body);
    http::Response r = run(ollama_show(s, auth("Bearer sk-bad"), body));
    EXPECT_EQ(r.status, 400u);
    // A search from the back limited to position 0 is a test for the prefix; the parser's own
    // detail after it is left open.
    EXPECT_EQ(r.body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << r.body;
    EXPECT_EQ(take_log(), "") << "the key check must not have run";
  }
  // Any JSON value is a body: the key check then decides.
  for (const char* body : {"[]", "null", "\"m\"", "7"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(run(ollama_show(s, auth("Bearer sk-bad"), body)).status, 401u);
  }
  // Neither a parse failure nor a rejected key may reach Ollama.
  EXPECT_EQ(ollama.request_count(), 0u);
}

// Unlike the model list, which hides such failures from its caller, the pass-through routes answer
// 502 and name the address that failed.
TEST_F(OllamaTest, OllamaThatCannotBeReadIsAnUpstreamError) {
  FakeUpstream ollama;
  Reply cut = Reply::text(200, R"({"models":[)", "application/json");
  cut.cut = true;
  for (const auto& route : kRoutes) ollama.route(route.ollama_path, cut);
  // Picked once, so the address asked and the address in the expected message are the same.
  const std::string down = closed_url();
  for (const auto& route : kRoutes) {
    SCOPED_TRACE(route.name);
    // Defined inside the loop because the expected messages contain the path of the current route.
    struct Case {
      const char* name;
      std::string base;
      std::string message;
    };
    const Case cases[] = {
        {"unreachable", down,
         "Upstream error: Ollama passthrough failed: error sending request for url (" + down + route.ollama_path + ")"},
        {"body cut", ollama.url(""),
         "Upstream error: Failed to read Ollama response: request or response body error for url (" +
             ollama.url(route.ollama_path) + ")"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      state_.reset();
      http::Response r = run(call(state(c.base), route, {}));
      EXPECT_EQ(r.status, 502u);
      EXPECT_EQ(head_text(r.headers), "content-type: application/json\n");
      // The message is pasted in without JSON escaping, which works because these addresses
      // contain no quotes or backslashes.
      EXPECT_EQ(r.body, R"({"error":{"code":"UPSTREAM_ERROR","message":")" + c.message + "\"}}");
      EXPECT_EQ(take_log(), "") << "the pass-through writes no line of its own";
    }
  }
}

TEST_F(OllamaTest, BaseAddressComesFromTheLocalUpstream) {
  FakeUpstream ollama;
  ollama.route("/api/ps", Reply::text(200, R"({"models":[]})", "application/json"));
  ollama.route("/api/tags", Reply::text(200, R"({"models":[{"name":"tiny"}]})", "application/json"));
  Config config;
  UpstreamConfig local = upstream("local", {"mine"});
  // The /v1 suffix has to be removed before /api/ps and /api/tags are added, just as with the path
  // of llm.endpoint.
  local.url = ollama.url("/v1");
  config.upstreams = {local};
  // llm.endpoint points elsewhere: the local upstream wins.
  const AppState& s = state(std::move(config), closed_url());
  // An answer at all proves the choice, since a request to the closed address would have ended in
  // a 502.
  EXPECT_EQ(run(ollama_ps(s, {})).body, R"({"models":[]})");
  auto doc = json::parse(run(list_models(s)).body);
  ASSERT_TRUE(doc);
  // The local upstream also keeps its ordinary role: its model is listed under its own name,
  // between the built-in model and Ollama's tags.
  EXPECT_EQ(entries(*doc), (std::vector<std::string>{"qwen2-vl-7b-instruct-q4_k_m=tollmark-local", "mine=local",
                                                     "tiny=ollama"}));
}

}  // namespace
}  // namespace tollmark
