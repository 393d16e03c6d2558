// Server::make (the bind address and the shared state), AppState::try_clone, and the route
// table in-process.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>

#include <string>
#include <vector>

#include "http/json_body.hpp"
#include "http/router.hpp"
#include "server/routes.hpp"
#include "state/socket_address.hpp"
#include "state/state.hpp"

namespace tollmark {
namespace {

namespace net = boost::asio;

// Each row with a display form must parse and print back as exactly that form. Each nullptr row
// must be refused with the same error text, whatever is wrong with it: a host name, a missing
// port, a stray space or sign, or a named IPv6 zone.
TEST(SocketAddrTest, AcceptsAddressAndPortOnly) {
  struct Case {
    const char* text;
    const char* shown;  // display form; nullptr: refused
  };
  // The IPv6 rows fix how zeros are shortened. 1:0:0:1:0:0:0:1 has runs of two and three zero
  // groups, and the longer one collapses, giving 1:0:0:1::1. In 1:0:1:0:1:0:1:0 no run is longer
  // than one group, so nothing collapses. Ports 0 and 65535 are the accepted ends of the range,
  // and 65536 is refused.
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"[::]:80", "[::]:80"},
      {"[::1]:8080", "[::1]:8080"},
      {"[2001:DB8:0:0:0:0:0:1]:443", "[2001:db8::1]:443"},
      {"[1:0:0:1:0:0:0:1]:1", "[1:0:0:1::1]:1"},
      {"[1:0:1:0:1:0:1:0]:1", "[1:0:1:0:1:0:1:0]:1"},
      {"[::ffff:10.0.0.1]:5", "[::ffff:10.0.0.1]:5"},
      {"[fe80::1%2]:9", "[fe80::1%2]:9"},
      {"localhost:8080", nullptr},
      {"example.com:80", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:-1", nullptr},
      {"127.0.0.1:+80", nullptr},
      {"127.0.0.1:80 ", nullptr},
      {" 127.0.0.1:80", nullptr},
      {"1.2.3:80", nullptr},
      {"01.2.3.4:80", nullptr},
      {"256.0.0.1:80", nullptr},
      {"::1:8080", nullptr},
      {"[::1]", nullptr},
      {"[::1]8080", nullptr},
      {"[::1]:", nullptr},
      {"[127.0.0.1]:80", nullptr},
      {"[fe80::1%eth0]:80", nullptr},
      {"", nullptr},
      {":80", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_socket_addr(c.text);
    // This has to be an ASSERT: once it passes, a parsed value implies a non-null c.shown, so the
    // comparison below never gets a null pointer.
    ASSERT_EQ(parsed.has_value(), c.shown != nullptr);
    if (parsed)
      EXPECT_EQ(display_socket_addr(*parsed), c.shown);
    else
      EXPECT_EQ(parsed.error().text(), "invalid socket address syntax");
  }
}

// Sets the bind address alone and leaves the other settings at their defaults, so each test spells
// out just the settings it depends on.
Config config_with_bind(std::string bind) {
  Config c;
  c.server.bind = std::move(bind);
  return c;
}

TEST(ServerTest, BindAddressThatIsNoSocketAddressIsAConfigValidationError) {
  net::io_context ioc;
  for (const char* bind : {"localhost:8080", "127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(bind);
    auto server = Server::make(config_with_bind(bind), ioc.get_executor());
    ASSERT_FALSE(server);
    // The text that parse_socket_addr gives for these inputs reappears here behind a prefix,
    // nested as a validation error inside a configuration error. A change to the parser's wording
    // therefore breaks this test as well as the table test above.
    EXPECT_EQ(server.error().debug(), R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
  }
}

// Uses settings that are easy to recognise (7 seconds, "local-model") and follows them from the
// configuration into the parts that Server::make builds.
TEST(ServerTest, BuildsTheStateFromTheConfiguration) {
  net::io_context ioc;
  Config config = config_with_bind("[::1]:9000");
  config.server.upstream_timeout_secs = 7;
  config.llm.model = "local-model";
  auto server = Server::make(config, ioc.get_executor());
  ASSERT_TRUE(server) << server.error().debug();
  EXPECT_EQ(display_socket_addr(server->bind_addr), "[::1]:9000");

  const AppState& s = server->state;
  // The one model name has to arrive in three places: the state's own configuration, the
  // pipeline's configuration and the client the pipeline calls the model with.
  EXPECT_EQ(s.config.llm.model, "local-model");
  EXPECT_EQ(s.pipeline.config.llm.model, "local-model");
  EXPECT_EQ(s.pipeline.llm_client.model, "local-model");
  EXPECT_EQ(s.pipeline.fast_local_intents, (std::vector<std::string>{"SHELL", "META"}));
  // Stops the test if one of these pointers is null, because the counter and the client are
  // dereferenced below.
  ASSERT_TRUE(s.client && s.requests_processed && s.stats && s.trace_sink);
  EXPECT_EQ(s.requests_processed->load(), 0u);

  // The main client has exactly the gateway's settings; the pipeline's has its own.
  const auto& o = s.client->options();
  EXPECT_EQ(o.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(o.pool_idle_timeout, std::chrono::seconds(30));
  EXPECT_EQ(o.tcp_keepalive, std::chrono::seconds(15));
  // This is upstream_timeout_secs from above, turned into the limit on the whole exchange.
  EXPECT_EQ(o.total_timeout, std::chrono::seconds(7));
  EXPECT_FALSE(o.proxy.has_value());
  ASSERT_TRUE(s.pipeline.llm_client.client);
  EXPECT_NE(s.pipeline.llm_client.client, s.client);
  // The 7 seconds must not reach this client: its limit stays at 30 seconds and it has no connect
  // timeout, unlike the main client with its 10 seconds.
  EXPECT_EQ(s.pipeline.llm_client.client->options().total_timeout, std::chrono::seconds(30));
  EXPECT_FALSE(s.pipeline.llm_client.client->options().connect_timeout.has_value());
}

TEST(ServerTest, CloneSharesClientCounterStatsAndSink) {
  net::io_context ioc;
  auto server = Server::make(config_with_bind("127.0.0.1:0"), ioc.get_executor());
  ASSERT_TRUE(server);
  auto copy = AppState::try_clone(server->state, ioc.get_executor());
  ASSERT_TRUE(copy);

  // These four checks compare pointers, not contents: an equal but separate copy would fail them,
  // since counts made through one state would then be lost to the other.
  EXPECT_EQ(copy->client, server->state.client);
  EXPECT_EQ(copy->requests_processed, server->state.requests_processed);
  EXPECT_EQ(copy->stats, server->state.stats);
  EXPECT_EQ(copy->trace_sink, server->state.trace_sink);
  // The pipeline is rebuilt: a client of its own.
  EXPECT_NE(copy->pipeline.llm_client.client, server->state.pipeline.llm_client.client);

  // Counting through one state shows in the other's /stats document.
  copy->requests_processed->increment();
  copy->requests_processed->increment();
  copy->stats->write([](Stats& st) { st.record_remote("m", std::nullopt, 3, 4); });
  // The writes above went through the clone, while this reads through the original, so both the
  // count of 2 and the entry for "m" can appear only if the objects are shared.
  auto doc = get_stats(server->state);
  EXPECT_NE(doc.body.find(R"("requests_processed":2)"), std::string::npos) << doc.body;
  EXPECT_NE(doc.body.find(R"("per_model":{"m":)"), std::string::npos) << doc.body;
}

TEST(ServerTest, StatsWithAPoisonedLockEndTheRequestWithoutAnAnswer) {
  net::io_context ioc;
  auto server = Server::make(config_with_bind("127.0.0.1:0"), ioc.get_executor());
  ASSERT_TRUE(server);
  // The exception leaves the callback while write is running it, which is what poisons the lock.
  // It must also pass through write to the caller unchanged.
  EXPECT_THROW(server->state.stats->write([](Stats&) { throw std::runtime_error("writer failed"); }),
               std::runtime_error);
  // Not a 500 and not a document of made-up figures: the request is abandoned like one whose
  // client went away, and the server goes on.
  try {
    (void)get_stats(server->state);
    // Reached only when get_stats returns normally. An exception of another type is not caught
    // below and fails the test too.
    ADD_FAILURE() << "an answer was made";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), net::error::operation_aborted);
  }
}

// Runs one request through the router to its end on the calling thread. The coroutine has finished
// before this returns, so it may use the caller's router by reference, and fut.get() rethrows
// whatever the handler threw.
http::Response handle(net::io_context& ioc, const http::Router& router, http::Request request) {
  auto fut = net::co_spawn(ioc, router.handle(std::move(request)), net::use_future);
  // run() leaves the context stopped once it is out of work. Without the restart, a second call on
  // the same ioc would return from run() at once and fut.get() would wait forever.
  ioc.restart();
  ioc.run();
  return fut.get();
}

http::Request make_request(std::string method, std::string path, std::string body = {},
                           std::string content_type = {}) {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  // An empty content type means no header at all, as in the DELETE request to /health, not a
  // header with an empty value.
  if (!content_type.empty()) r.headers.push_back({"content-type", std::move(content_type)});
  r.body = std::move(body);
  return r;
}

TEST(RouteTableTest, RegistersTheServedRoutesInOrder) {
  net::io_context ioc;
  auto server = Server::make(config_with_bind("127.0.0.1:0"), ioc.get_executor());
  ASSERT_TRUE(server);
  // The state is moved out of server here, so server->state must not be used after this line.
  auto state = std::make_shared<const AppState>(std::move(server->state));
  auto table = route_table(state);
  std::vector<std::string> paths;
  std::vector<std::string> methods;
  for (const auto& r : table) {
    paths.push_back(r.path);
    // A route without a method filter is shown as "any", the others by the list they would put in
    // an allow header. That is why the GET rows read "GET,HEAD".
    methods.push_back(r.methods.any() ? "any" : r.methods.allow());
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/v1/chat/completions", "/v1/models", "/health", "/stats", "/ollama/ps",
                                             "/ollama/tags", "/ollama/show"}));
  EXPECT_EQ(methods, (std::vector<std::string>{"any", "any", "any", "any", "GET,HEAD", "GET,HEAD", "POST"}));
  // Rows 0 and 6 are /v1/chat/completions and /ollama/show. Both read a JSON body of at most 2 MiB
  // (2 * 1024 * 1024 = 2097152 bytes). The indexes rely on the order checked above.
  for (std::size_t i : {0u, 6u}) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(table[i].body.kind, http::BodyRule::Kind::Json);
    EXPECT_EQ(table[i].body.limit, 2097152u);
  }

  // The table is moved into the router, so checks on its rows have to come before this.
  http::Router router(std::move(table));
  // DELETE is an unlikely method for a health check, which shows that an "any" route really does
  // not look at the method.
  auto health = handle(ioc, router, make_request("DELETE", "/health"));
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, kHealthDocument);

  // The chat body reader's refusals come from the records' reader.
  auto syntax = handle(ioc, router, make_request("POST", "/v1/chat/completions", "{", "application/json"));
  // A lone "{" is not JSON at all and gives 400, while the next body is valid JSON without the
  // messages field and gives 422.
  EXPECT_EQ(syntax.status, 400u);
  auto shape = handle(ioc, router, make_request("POST", "/v1/chat/completions", R"({"model":"m"})", "application/json"));
  EXPECT_EQ(shape.status, 422u);
  // rfind with position 0 tests for a prefix, so whatever follows the field name in the message is
  // left open.
  EXPECT_EQ(shape.body.rfind("Failed to deserialize the JSON body into the target type: missing field `messages`", 0),
            0u)
      << shape.body;
}

TEST(RouteTableTest, MethodFilteredRoutesAnswer405WithAllow) {
  // The Ollama-style rows: a GET route and a POST route.
  auto ok = [](http::Request) -> net::awaitable<http::Response> { co_return http::Response(200); };
  http::Router router({{"/ollama/tags", {"GET"}, ok}, {"/ollama/show", {"POST"}, ok, http::json_body()}});
  net::io_context ioc;
  struct Case {
    const char* method;
    const char* path;
    unsigned status;
    const char* allow;  // nullptr: no allow header
  };
  // HEAD is served by the GET row and reaches the handler, so its 200 has no allow header. OPTIONS
  // matches neither row's methods, yet gets 200 with the row's list: the router answers it by
  // itself, as the handler sets no headers.
  const Case cases[] = {
      {"POST", "/ollama/tags", 405, "GET,HEAD"}, {"GET", "/ollama/show", 405, "POST"},
      {"HEAD", "/ollama/tags", 200, nullptr},    {"OPTIONS", "/ollama/tags", 200, "GET,HEAD"},
      {"OPTIONS", "/ollama/show", 200, "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // The same body and content type go with each method, so the cases differ in method and path
    // alone.
    auto r = handle(ioc, router, make_request(c.method, c.path, "{}", "application/json"));
    EXPECT_EQ(r.status, c.status);
    // Stays empty when the header is absent, which keeps "no header" apart from a header with an
    // empty value.
    std::optional<std::string> allow;
    for (const auto& h : r.headers)
      if (h.name == "allow") allow = h.value;
    if (c.allow)
      EXPECT_EQ(allow, c.allow);
    else
      EXPECT_FALSE(allow);
  }
}

}  // namespace
}  // namespace tollmark
