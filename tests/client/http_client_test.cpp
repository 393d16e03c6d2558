/*
 * Drives HttpClient end to end over loopback sockets against scripted upstreams, covering heads,
 * bodies, time-outs, redirects, proxies, cancellation, TLS and connection reuse. In the fixture,
 * make() builds a client on a context run by four threads, and run() spawns a coroutine there
 * while the test thread blocks on a future; fetch() is the usual coroutine, a send followed by
 * reading the whole body. Tests that care about timing or partial reads pass a coroutine of their
 * own. TearDown drops the clients first and then expects the context to run out of work, so a
 * leftover operation fails the test that caused it.
 */
#include "client/http_client.hpp"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "support/fake_upstream.hpp"
#include "support/loopback.hpp"
#include "support/tls_upstream.hpp"

namespace tollmark::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeUpstream;
using test::Reply;
using Clock = std::chrono::steady_clock;

// as_tuple makes a cancelled wait end with an error code instead of an exception. The tests race
// this against client operations, and the timer that loses such a race is cancelled.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Options with only the named fields set (designated initializers warn under -Wextra).
ClientOptions with_timeouts(std::optional<std::chrono::milliseconds> connect, std::optional<std::chrono::milliseconds> total) {
  // An empty optional is assigned as well, so passing nullopt overwrites whatever default the
  // option carries.
  ClientOptions o;
  o.connect_timeout = connect;
  o.total_timeout = total;
  return o;
}
ClientOptions with_proxy(ProxySettings p) {
  ClientOptions o;
  o.proxy = std::move(p);
  return o;
}
ClientOptions with_buffer(std::size_t bytes) {
  ClientOptions o;
  o.max_buffered_body = bytes;
  return o;
}
ClientOptions with_engines(unsigned n) {
  ClientOptions o;
  o.engines = n;
  return o;
}

// Carries a coroutine's result over to a future. Only the value is set here; an exception from op
// leaves through this coroutine and reaches the completion handler in run(). The promise is shared
// because run() may give up and return while op is still going, and a later set_value must still
// find it.
template <class T>
asio::awaitable<void> store(std::shared_ptr<std::promise<T>> p, asio::awaitable<T> op) {
  p->set_value(co_await std::move(op));
}

// Runs the client on its own io_context with a few worker threads, like the gateway does.
class HttpClientTest : public ::testing::Test {
 protected:
  // Four threads run one context, so a coroutine may resume on a different thread after a
  // suspension. The work guard keeps run() from returning before a test has queued anything.
  void SetUp() override {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The order matters. A client or the guard still held would keep the context busy, so both go
  // before the wait, which polls for up to two seconds until the context stops for lack of work.
  void TearDown() override {
    clients_.clear();
    guard_.reset();
    // With the clients gone nothing of theirs may stay queued: the context runs out of work.
    auto deadline = Clock::now() + 2s;
    while (!io_.stopped() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(io_.stopped()) << "work left behind by the client";
    // Needed when the check above has failed: leftover work would keep run() going and the joins
    // below would block.
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // The copy kept in clients_ holds the client until TearDown, even if the test drops its own. A
  // failure to build is thrown, which ends the test with the error chain as its message.
  std::shared_ptr<HttpClient> make(ClientOptions o = {}) {
    if (!o.proxy) o.proxy = ProxySettings{};  // tests never go through the machine's proxy
    auto c = HttpClient::create(io_.get_executor(), std::move(o));
    if (!c) throw std::runtime_error(error_chain(c.error()));
    clients_.push_back(*c);
    return *c;
  }

  // Blocks the calling thread until op ends or the limit passes, so it belongs on the test thread:
  // called from a worker it would take that worker away from the context. An exception from op is
  // thrown again by f.get(). After the limit it throws, but op is not cancelled and may go on
  // running.
  template <class T>
  T run(asio::awaitable<T> op, std::chrono::milliseconds limit = 10s) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    asio::co_spawn(io_, store(p, std::move(op)), [p](std::exception_ptr e) {
      if (e) p->set_exception(e);
    });
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
    return f.get();
  }

  // Sends and reads the whole body.
  struct Full {
    unsigned status = 0;
    http::HeaderList headers;
    std::string body;
  };
  // Takes its arguments by value so that the coroutine frame owns them; it does not start running
  // until it is awaited or spawned, when a caller's temporaries could be gone. An error from
  // either stage is passed on unchanged, so tests can tell a request failure from a body failure.
  static asio::awaitable<result<Full, ClientError>> fetch(std::shared_ptr<HttpClient> c, Request r) {
    auto res = co_await c->send(std::move(r));
    if (!res) co_return fail(res.error());
    auto body = co_await res->body.read_all();
    if (!body) co_return fail(body.error());
    co_return Full{res->status, std::move(res->headers), std::move(*body)};
  }
  result<Full, ClientError> get(const std::shared_ptr<HttpClient>& c, std::string url) {
    return run(fetch(c, Request{"GET", std::move(url), {}, {}}));
  }

  // Declared before the guard, the threads and the clients, and thus destroyed after them: they
  // all refer to this context.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<HttpClient>> clients_;
};

TEST_F(HttpClientTest, SendsRequestAndReturnsOrderedHead) {
  FakeUpstream up;
  Reply reply = Reply::text(201, "created");
  reply.headers = {{"X-B", "2"}, {"x-a", "1"}, {"X-A", " spaced\x80value "}, {"content-type", "application/json"}};
  up.route("/v1/chat/completions", reply);
  auto client = make();
  auto r = run(fetch(client, Request{"POST",
                                     up.url("/v1/chat/completions"),
                                     {{"content-type", "application/json"}, {"authorization", "Bearer k"}},
                                     R"({"model":"m"})"}));
  ASSERT_TRUE(r) << error_chain(r.error());
  EXPECT_EQ(r->status, 201u);
  EXPECT_EQ(r->body, "created");
  // A lower bound, since the upstream may add headers of its own after the four scripted ones. The
  // checks that follow cover the first three by position: names in lower case, repeats kept apart,
  // order as sent, and the spaces around the last value gone while its 0x80 byte stays.
  ASSERT_GE(r->headers.size(), 4u);
  EXPECT_EQ(r->headers[0].name, "x-b");
  EXPECT_EQ(r->headers[1].name, "x-a");
  EXPECT_EQ(r->headers[1].value, "1");
  EXPECT_EQ(r->headers[2].name, "x-a");
  EXPECT_EQ(r->headers[2].value, "spaced\x80value");

  auto seen = up.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].body, R"({"model":"m"})");
  EXPECT_EQ(http::first_value(seen[0].headers, "authorization"), "Bearer k");
  EXPECT_EQ(http::first_value(seen[0].headers, "content-type"), "application/json");
  EXPECT_FALSE(http::first_value(seen[0].headers, "user-agent")) << "the client sends no user agent of its own";
  // libcurl can add an expect header to a POST by itself, mainly for larger bodies.
  EXPECT_FALSE(http::first_value(seen[0].headers, "expect"));
}

// curl leaves out a header line with nothing after the colon but white space; such values
// must still arrive, as the empty value they are.
TEST_F(HttpClientTest, EmptyAndBlankHeaderValuesAreSent) {
  FakeUpstream up;
  up.route("/h", Reply::text(200, "ok"));
  auto client = make();
  Request req{"GET", up.url("/h"), {{"x-empty", ""}, {"x-space", " "}, {"x-tabs", "\t \t"}, {"x-kept", " v "}}, ""};
  auto r = run(fetch(client, std::move(req)));
  ASSERT_TRUE(r) << error_chain(r.error());
  auto seen = up.requests();
  ASSERT_EQ(seen.size(), 1u);
  // White space around a header value carries no meaning in HTTP, so " " and "\t \t" are expected
  // as the empty value, and " v " further down as "v". What counts is that the header is there at
  // all: a missing one would not compare equal to "".
  for (const char* name : {"x-empty", "x-space", "x-tabs"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(http::first_value(seen[0].headers, name), "");
  }
  EXPECT_EQ(http::first_value(seen[0].headers, "x-kept"), "v");
}

TEST_F(HttpClientTest, BodylessRequestsGetNoContentTypeAndReuseTheConnection) {
  FakeUpstream up;
  auto client = make();
  for (int i = 0; i < 3; ++i) {
    auto r = get(client, up.url("/api/tags"));
    ASSERT_TRUE(r) << error_chain(r.error());
    EXPECT_EQ(r->body, "ok");
  }
  // libcurl labels a POST as application/x-www-form-urlencoded unless told otherwise, so a POST
  // without a content type from the caller is the case that would show it. The same connection
  // must serve this request too: the bodies before it were read to their end, which is what lets a
  // connection go back to the pool.
  auto post = run(fetch(client, Request{"POST", up.url("/api/show"), {}, {}}));
  ASSERT_TRUE(post) << error_chain(post.error());
  auto seen = up.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_FALSE(http::first_value(seen[0].headers, "content-type"));
  EXPECT_FALSE(http::first_value(seen[3].headers, "content-type")) << "no form content type is made up";
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(up.connections_opened(), 1u);
}

// Counts through /proc, so this needs Linux. The iterator holds a descriptor on the directory
// while it counts, so the number is meant for comparison with another count from here, not as an
// exact figure.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Pooled connections that either side closes are let go of entirely: nothing the client kept
// to watch them stays open.
TEST_F(HttpClientTest, ClosedPoolConnectionsLeaveNothingOpen) {
  struct Case {
    const char* name;
    bool announced;  // "connection: close" in the answer; otherwise the upstream just hangs up
  };
  for (const Case& c : {Case{"announced", true}, Case{"silent", false}}) {
    SCOPED_TRACE(c.name);
    FakeUpstream up([&](const test::RecordedRequest&) {
      Reply r = Reply::text(200, "ok");
      r.close = true;
      if (c.announced) r.headers.push_back({"connection", "close"});
      return r;
    });
    auto client = make();
    ASSERT_TRUE(get(client, up.url("/warm"))) << "first request";
    // Taken after a first request, so that what the client keeps open for its whole life is
    // already in the count and does not look like a leak.
    const std::size_t before = open_descriptors();
    constexpr std::size_t kRequests = 20;
    for (std::size_t i = 0; i < kRequests; ++i) {
      auto r = get(client, up.url("/again"));
      ASSERT_TRUE(r) << error_chain(r.error());
      EXPECT_EQ(r->body, "ok");
      // The upstream's close has reached the client before the next request goes out.
      up.wait_until([&] { return up.connections_closed() == up.connections_opened(); }, 2s);
    }
    // No connection can be used twice here, as the upstream closes after its answer: twenty
    // requests and the first one make 21. The next check allows two descriptors of slack, while
    // one leaked per request would add about twenty.
    EXPECT_EQ(up.connections_opened(), kRequests + 1);
    EXPECT_LE(open_descriptors(), before + 2) << "descriptors of closed connections kept open";
  }
}

TEST_F(HttpClientTest, RefusedConnectionIsAConnectFailure) {
  // With nothing listening on the port the kernel refuses the connection at once, long before the
  // 10 s limit. The last part of the chain is the system's text for error 111, ECONNREFUSED on
  // Linux, not curl's own message.
  const std::string url = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/x";

  auto client = make(with_timeouts(10s, 120s));
  auto r = get(client, url);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_connect());
  EXPECT_FALSE(r.error().is_timeout());
  EXPECT_EQ(error_chain(r.error()), "error sending request for url (" + url +
                                        ") \u2192 client error (Connect) \u2192 tcp connect error \u2192 "
                                        "Connection refused (os error 111)");
}

// To libcurl a time-out of 0 means no limit, so the value can't simply be passed through. Here it
// has to mean that the time is already up: a time-out and not a connect failure, reported at once,
// with no request reaching the upstream.
TEST_F(HttpClientTest, ZeroTotalTimeoutFailsAtOnce) {
  FakeUpstream up;
  auto client = make(with_timeouts(std::nullopt, 0ms));
  auto start = Clock::now();
  auto r = get(client, up.url("/x"));
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - start, 100ms);
  EXPECT_TRUE(r.error().is_timeout());
  EXPECT_FALSE(r.error().is_connect());
  EXPECT_EQ(up.request_count(), 0u);
}

TEST_F(HttpClientTest, TotalTimeoutBeforeTheHead) {
  FakeUpstream up;
  Reply slow = Reply::text(200, "late");
  // The answer would come after 2 s and the client may wait 200 ms. The bound of 1500 ms lies
  // between the two, so passing it shows that the client gave up by itself. With no head yet, the
  // failure belongs to the request and not to the body.
  slow.head_delay = 2s;
  up.route("/slow", slow);
  auto client = make(with_timeouts(10s, 200ms));
  auto start = Clock::now();
  auto r = get(client, up.url("/slow"));
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_TRUE(r.error().is_timeout());
  EXPECT_TRUE(r.error().is_request());
  EXPECT_FALSE(r.error().is_connect());
}

// The connect limit of 300 ms has to fire well before the total of 5 s. The 3 s bound tells them
// apart, since a client that applied just the total limit would fail after about 5 s.
TEST_F(HttpClientTest, ConnectTimeoutIsAConnectFailureAndATimeout) {
  test::LoopbackSocket silent;
  silent.stop_answering_handshakes();
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/x";

  auto client = make(with_timeouts(300ms, 5s));
  auto start = Clock::now();
  auto r = get(client, url);
  auto elapsed = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_connect()) << error_chain(r.error());
  EXPECT_TRUE(r.error().is_timeout()) << error_chain(r.error());
  EXPECT_LT(elapsed, 3s);
}

TEST_F(HttpClientTest, TotalTimeoutHoldsWhileARedirectConnects) {
  // The first hop takes half the total time; the redirect's target never completes its
  // handshake. The total time-out ends the request on time, before the connect time-out of
  // that hop would, and it is no connection failure.
  test::LoopbackSocket silent;
  silent.stop_answering_handshakes();
  FakeUpstream up;
  Reply moved = Reply::text(302, "moved");
  moved.head_delay = 600ms;
  moved.headers.push_back({"location", "http://127.0.0.1:" + std::to_string(silent.port()) + "/x"});
  up.route("/a", moved);

  auto client = make(with_timeouts(1000ms, 1200ms));
  auto start = Clock::now();
  auto r = get(client, up.url("/a"));
  auto elapsed = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_timeout()) << error_chain(r.error());
  EXPECT_FALSE(r.error().is_connect()) << error_chain(r.error());
  // The head of the first hop comes at 600 ms, so a fresh connect limit for the second hop would
  // end at 600 + 1000 = 1600 ms. The total ends at 1200 ms. The window from 1150 to 1500 ms takes
  // in the second and leaves out the first, with 50 ms allowed for an early timer.
  EXPECT_GE(elapsed, 1150ms);
  EXPECT_LT(elapsed, 1500ms);
}

TEST_F(HttpClientTest, StreamIsCutByTheTotalTimeout) {
  FakeUpstream up;
  // Forty chunks 50 ms apart take about 2 s, five times the total limit of 400 ms, so the time-out
  // falls in the middle of the body, long after the head.
  up.route("/stream", Reply::stream(std::vector<std::string>(40, "data: {}\n\n"), 50ms));
  auto client = make(with_timeouts(10s, 400ms));
  // The lambda takes the client and URL as parameters instead of capturing them. Parameters are
  // copied into the coroutine frame, whereas captures live in the temporary closure, which is gone
  // if run() throws at its limit while the coroutine is still going.
  auto r = run([](std::shared_ptr<HttpClient> c, std::string url) -> asio::awaitable<result<std::size_t, ClientError>> {
    Request req{"GET", url, {}, {}};
    auto res = co_await c->send(std::move(req));
    if (!res) co_return fail(res.error());
    std::size_t chunks = 0;
    for (;;) {
      auto chunk = co_await res->body.next();
      if (!chunk) co_return fail(chunk.error());
      // next() has three outcomes: an error, a chunk, or an empty optional that marks the regular
      // end of the body. Reaching this return would mean that the time-out did not cut the stream.
      if (!*chunk) co_return chunks;
      ++chunks;
    }
  }(client, up.url("/stream")));
  ASSERT_FALSE(r) << "the stream ran to its end";
  EXPECT_TRUE(r.error().is_timeout()) << error_chain(r.error());
  EXPECT_TRUE(r.error().is_body()) << error_chain(r.error());
  EXPECT_FALSE(r.error().is_connect());
}

TEST_F(HttpClientTest, TotalTimeoutAlsoEndsAPausedTransfer) {
  FakeUpstream up;
  Reply big;
  big.chunked = true;
  // 256 pieces of 64 KiB make 16 MiB against a buffer of 64 KiB, so the transfer fills its buffer
  // and pauses soon after the head. No body data is taken in while it is paused, so the time-out
  // has to fire without the help of arriving bytes.
  for (int i = 0; i < 256; ++i) big.chunks.push_back({std::string(64 * 1024, 'x'), {}});
  big.chunks.push_back({"end", 5s});  // the body never ends in time
  up.route("/big", big);
  ClientOptions o = with_timeouts(10s, 300ms);
  o.max_buffered_body = 64 * 1024;
  auto client = make(o);
  auto start = Clock::now();
  auto r = run([](std::shared_ptr<HttpClient> c, std::string url) -> asio::awaitable<result<std::string, ClientError>> {
    Request req{"GET", url, {}, {}};
    auto res = co_await c->send(std::move(req));
    if (!res) co_return fail(res.error());
    auto first = co_await res->body.next();
    if (!first) co_return fail(first.error());
    co_await sleep_for(600ms);  // not pulling: the transfer sits paused past its time-out
    // Pulling resumes at about 600 ms, twice the limit. The error must be kept for the reader and
    // come out here, after whatever was buffered, rather than be lost because nobody was waiting
    // when it happened.
    co_return co_await res->body.read_all();
  }(client, up.url("/big")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_timeout()) << error_chain(r.error());
  EXPECT_TRUE(r.error().is_body());
  EXPECT_LT(Clock::now() - start, 2s);
}

// The head has been delivered by the time the connection breaks, so the failure counts against the
// body. A short body must not pass for a complete one: read_all() has to return an error and not
// the bytes it got.
TEST_F(HttpClientTest, BodyCutMidwayIsABodyFailure) {
  FakeUpstream up;
  Reply cut = Reply::text(200, "partial");
  cut.cut = true;
  up.route("/cut", cut);
  auto client = make();
  auto r = get(client, up.url("/cut"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_body()) << error_chain(r.error());
  EXPECT_FALSE(r.error().is_timeout());
}

TEST_F(HttpClientTest, RedirectsAreFollowedUpToTen) {
  FakeUpstream up;
  auto redirect = [](std::string to) {
    Reply r = Reply::text(302, "moved");
    r.headers.push_back({"location", std::move(to)});
    return r;
  };
  up.route("/a", redirect("/b"));
  up.route("/b", redirect("/c"));
  up.route("/c", Reply::text(200, "final"));
  up.route("/loop", redirect("/loop"));
  auto client = make();

  auto r = get(client, up.url("/a"));
  ASSERT_TRUE(r) << error_chain(r.error());
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "final");
  EXPECT_FALSE(http::first_value(r->headers, "location")) << "headers of the last answer only";

  auto loop = get(client, up.url("/loop"));
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().is_redirect()) << error_chain(loop.error());
  // Three requests for the chain /a, /b, /c, then eleven for the loop: the first one and ten
  // redirects followed. The redirect in the eleventh answer is the one refused, so no twelfth
  // request goes out.
  EXPECT_EQ(up.request_count(), 3u + 11u);
}

// Sets and clears environment variables for one scope, then puts the old values back.
class ScopedEnv {
 public:
  // The environment belongs to the whole process, so the change is visible to the worker threads
  // as well while the scope lasts. List a name once: values are put back in list order, so a
  // repeated name would end up with the value from its first mention.
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      // Copied before set() runs, since the pointer from getenv may become invalid when the
      // variable changes. An unset variable is saved as nullopt, so it is removed again afterwards
      // instead of being left behind empty.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set(name.c_str(), value);
  }
  // A copy would put the old values back a second time, possibly over changes made in between.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(HttpClientTest, ProxyFromSettingsAndNoProxy) {
  FakeUpstream up;
  FakeUpstream proxy;
  up.route("/x", Reply::text(200, "direct"));
  proxy.set_script([](const test::RecordedRequest&) { return Reply::text(200, "via proxy"); });
  // The client's own choice holds: a no_proxy variable it was not built from is not applied.
  ScopedEnv env({{"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}});
  struct Case {
    const char* name;
    std::string no_proxy;
    std::string body;
  } cases[] = {
      {"through the proxy", "", "via proxy"},
      {"another host listed", "example.com,.example.org", "via proxy"},
      {"host listed in no_proxy", "localhost,127.0.0.1", "direct"},
      {"listed after a space", "example.com, 127.0.0.1", "direct"},
      {"address range", "127.0.0.0/8", "direct"},
      {"wildcard no_proxy", "*", "direct"},
  };
  std::size_t via_proxy = 0, direct = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make(with_proxy(ProxySettings{proxy.url(""), "", c.no_proxy}));
    auto r = get(client, up.url("/x"));
    ASSERT_TRUE(r) << error_chain(r.error());
    EXPECT_EQ(r->body, c.body);
    // Counts by the expected body, two through the proxy and four direct. Comparing these totals
    // with what the two servers recorded shows that a request went to one of them and not to both.
    ++(c.body == "direct" ? direct : via_proxy);
  }
  auto via = proxy.requests();
  ASSERT_EQ(via.size(), via_proxy);
  EXPECT_EQ(via[0].target, up.url("/x")) << "absolute-form request line";
  EXPECT_EQ(up.request_count(), direct);
}

TEST_F(HttpClientTest, ProxyVariablesOfTheEnvironmentAreHonoured) {
  FakeUpstream up;
  FakeUpstream proxy;
  up.route("/x", Reply::text(200, "direct"));
  proxy.set_script([](const test::RecordedRequest&) { return Reply::text(200, "via proxy"); });
  struct Case {
    const char* name;
    std::optional<std::string> http_upper, http_lower, all_upper, no_upper, no_lower;
    std::string body;
  } cases[] = {
      {"upper-case HTTP_PROXY", proxy.url(""), {}, {}, {}, {}, "via proxy"},
      {"lower-case http_proxy", {}, proxy.url(""), {}, {}, {}, "via proxy"},
      {"ALL_PROXY alone", {}, {}, proxy.url(""), {}, {}, "via proxy"},
      {"upper-case NO_PROXY", proxy.url(""), {}, {}, "127.0.0.1", {}, "direct"},
      {"lower-case no_proxy", proxy.url(""), {}, {}, {}, "127.0.0.1", "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the inner scope because the request is sent after the variables have been
    // put back. An answer through the proxy thus shows that the settings were read when the client
    // was built and kept from then on.
    std::shared_ptr<HttpClient> client;
    {
      // Variables a case doesn't mention are cleared rather than left alone, so proxy settings of
      // the machine can't change the outcome. make() is not used below because it fills in an
      // empty proxy setting, which would keep the environment from being read.
      ScopedEnv env({{"HTTP_PROXY", c.http_upper},
                     {"http_proxy", c.http_lower},
                     {"ALL_PROXY", c.all_upper},
                     {"all_proxy", std::nullopt},
                     {"NO_PROXY", c.no_upper},
                     {"no_proxy", c.no_lower}});
      ClientOptions o;  // proxy left unset: read from the environment when the client is built
      auto built = HttpClient::create(io_.get_executor(), o);
      ASSERT_TRUE(built);
      client = *built;
      // Done by hand here, as make() would do it, so that TearDown controls when the client goes.
      clients_.push_back(client);
    }
    auto r = get(client, up.url("/x"));
    ASSERT_TRUE(r) << error_chain(r.error());
    EXPECT_EQ(r->body, c.body);
  }
  EXPECT_EQ(up.request_count(), 2u);
}

TEST_F(HttpClientTest, HeadAndChunksArriveAsTheyAreSent) {
  FakeUpstream up;
  up.route("/sse", Reply::stream({"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}, 150ms));
  auto client = make();
  struct Timeline {
    std::chrono::milliseconds head{};
    std::vector<std::pair<std::string, std::chrono::milliseconds>> chunks;
  };
  auto t = run([](std::shared_ptr<HttpClient> c, std::string url) -> asio::awaitable<result<Timeline, ClientError>> {
    auto start = Clock::now();
    auto since = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start); };
    Request req{"GET", url, {}, {}};
    auto res = co_await c->send(std::move(req));
    if (!res) co_return fail(res.error());
    Timeline tl;
    tl.head = since();
    for (;;) {
      auto chunk = co_await res->body.next();
      if (!chunk) co_return fail(chunk.error());
      // The outer result holds an error or success, the inner optional a chunk or the end of the
      // body; hence the double dereference below.
      if (!*chunk) break;
      tl.chunks.emplace_back(std::move(**chunk), since());
    }
    co_return tl;
  }(client, up.url("/sse")));
  ASSERT_TRUE(t) << error_chain(t.error());
  EXPECT_LT(t->head, 120ms) << "the head does not wait for the first chunk";
  ASSERT_EQ(t->chunks.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t->chunks[i].first, "data: " + std::to_string(i + 1) + "\n\n");
    // Chunk i is due 150 * (i + 1) ms after the start, and the window runs from 20 ms before to
    // 100 ms after: 130 to 250, 280 to 400 and 430 to 550 ms. The windows don't overlap, so chunks
    // held back and delivered together would fail.
    EXPECT_GE(t->chunks[i].second, std::chrono::milliseconds(150 * (i + 1) - 20));
    EXPECT_LT(t->chunks[i].second, std::chrono::milliseconds(150 * (i + 1) + 100));
  }
}

TEST_F(HttpClientTest, SlowReaderPausesTheTransfer) {
  FakeUpstream up;
  constexpr std::size_t kPiece = 64 * 1024, kPieces = 512;  // 32 MiB
  Reply big;
  big.chunked = true;
  // Each piece is filled with one letter, cycling through the alphabet: piece 27 is all 'b', as 27
  // % 26 is 1. Neighbouring pieces differ, so lost, repeated or swapped data shows up at the piece
  // borders checked at the end.
  for (std::size_t i = 0; i < kPieces; ++i) big.chunks.push_back({std::string(kPiece, static_cast<char>('a' + i % 26)), {}});
  up.route("/big", big);
  auto client = make(with_buffer(256 * 1024));
  struct Seen {
    std::uint64_t written_while_stalled = 0;
    std::string body;
  };
  auto r = run([](std::shared_ptr<HttpClient> c, std::string url, FakeUpstream* up) -> asio::awaitable<result<Seen, ClientError>> {
    Request req{"GET", url, {}, {}};
    auto res = co_await c->send(std::move(req));
    if (!res) co_return fail(res.error());
    auto first = co_await res->body.next();
    if (!first) co_return fail(first.error());
    co_await sleep_for(300ms);
    Seen s;
    // Sampled after 300 ms in which nothing was pulled. The client may buffer 256 KiB and the
    // kernel's socket buffers take some more, so the bound is a generous 16 MiB, half of the body.
    // Without a pause the upstream could have written far more over loopback.
    s.written_while_stalled = up->body_bytes_written();
    auto rest = co_await res->body.read_all();
    if (!rest) co_return fail(rest.error());
    // The first chunk was taken out before the stall, so it has to be put in front of the rest to
    // give the full 32 MiB. This also checks that resuming neither drops nor repeats bytes.
    s.body = std::move(**first) + std::move(*rest);
    co_return s;
  }(client, up.url("/big"), &up));
  ASSERT_TRUE(r) << error_chain(r.error());
  EXPECT_LT(r->written_while_stalled, 16u * 1024 * 1024) << "the upstream was read on without a reader";
  ASSERT_EQ(r->body.size(), kPiece * kPieces);
  for (std::size_t i = 0; i < kPieces; ++i)
    if (r->body[i * kPiece] != static_cast<char>('a' + i % 26) || r->body[i * kPiece + kPiece - 1] != r->body[i * kPiece])
      FAIL() << "piece " << i << " corrupted";
}

TEST_F(HttpClientTest, DroppingTheBodyClosesTheUpstreamConnection) {
  FakeUpstream up;
  up.route("/sse", Reply::stream(std::vector<std::string>(100, "data: x\n\n"), 20ms));
  auto client = make();
  auto r = run([](std::shared_ptr<HttpClient> c, std::string url) -> asio::awaitable<result<std::string, ClientError>> {
    Request req{"GET", url, {}, {}};
    auto res = co_await c->send(std::move(req));
    if (!res) co_return fail(res.error());
    auto first = co_await res->body.next();
    if (!first) co_return fail(first.error());
    co_return std::move(**first);
    // res (and its body) dropped here
  }(client, up.url("/sse")));
  ASSERT_TRUE(r) << error_chain(r.error());
  EXPECT_TRUE(up.wait_until([&] { return up.connections_closed() == 1; }, 2s));
  // An event is 9 bytes long and there are a hundred of them over about 2 s. Fewer than fifty
  // written means that the upstream was cut off early and did not stream to its end into a
  // connection nobody read.
  EXPECT_LT(up.body_bytes_written(), 50u * 9);
}

TEST_F(HttpClientTest, CancellingTheAwaitingCoroutineCancelsTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  FakeUpstream up;
  Reply hang;
  hang.hang = true;
  up.route("/hang", hang);
  up.route("/sse", Reply::stream(std::vector<std::string>(100, "data: x\n\n"), 300ms));
  auto client = make();

  // Waiting for the head.
  auto head = run([](std::shared_ptr<HttpClient> c, std::string url) -> asio::awaitable<bool> {
    Request req{"GET", url, {}, {}};
    // The operator cancels the side that loses and waits for it to finish before the race returns.
    // send() therefore has to react to cancellation: if it ignored it, this would hang and run()
    // would throw. Index 1 stands for the timer, the second operand.
    auto raced = co_await (c->send(std::move(req)) || sleep_for(100ms));
    co_return raced.index() == 1;
  }(client, up.url("/hang")));
  EXPECT_TRUE(head) << "the timer should win";
  // The connection has to be closed and not returned to the pool, because its answer is still
  // outstanding.
  EXPECT_TRUE(up.wait_until([&] { return up.connections_closed() == 1; }, 2s));

  // Waiting for a chunk.
  auto chunk = run([](std::shared_ptr<HttpClient> c, std::string url) -> asio::awaitable<bool> {
    Request req{"GET", url, {}, {}};
    auto res = co_await c->send(std::move(req));
    if (!res) co_return false;
    // The head comes at once but the events are 300 ms apart, so the 100 ms timer wins while
    // next() is waiting for data.
    auto raced = co_await (res->body.next() || sleep_for(100ms));
    if (raced.index() != 1) co_return false;
    auto after = co_await res->body.next();  // the transfer is gone: a failure, not a hang
    co_return !after && after.error().is_body();
  }(client, up.url("/sse")));
  EXPECT_TRUE(chunk);
  EXPECT_TRUE(up.wait_until([&] { return up.connections_closed() == 2; }, 2s));
}

TEST_F(HttpClientTest, HostNamesResolveWithoutStalling) {
  // The machine's own name, when it resolves to the loopback address (as /etc/hosts usually has
  // it): each fresh client looks it up through curl's threaded resolver.
  char name[256] = {};
  // One byte less than the buffer holds, so the zeroed last byte ends the string even if the name
  // is cut off.
  if (::gethostname(name, sizeof name - 1) != 0) GTEST_SKIP() << "no host name";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0) GTEST_SKIP() << name << " does not resolve";
  const bool loopback =
      reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  ::freeaddrinfo(found);
  if (!loopback) GTEST_SKIP() << name << " is not 127.0.0.1";

  FakeUpstream up;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto client = make();
    auto start = Clock::now();
    auto r = get(client, "http://" + std::string(name) + ":" + std::to_string(up.port()) + "/");
    ASSERT_TRUE(r) << error_chain(r.error());
    EXPECT_LT(Clock::now() - start, 100ms) << "the lookup's wake-up was missed";
  }
}

TEST_F(HttpClientTest, BadRequestsAreBuilderErrors) {
  FakeUpstream up;
  auto client = make();
  struct Case {
    // These must be refused before anything is sent, as the request count at the end confirms. A
    // line break in a value would otherwise start a second header line. The form feed case sits
    // next to the blank values that are accepted: space and tab count as blank, other control
    // characters don't.
    const char* name;
    Request request;
  } cases[] = {
      {"header value with a line break", {"GET", up.url("/"), {{"x-a", "1\r\nx-injected: 2"}}, {}}},
      {"header name with a space", {"GET", up.url("/"), {{"x a", "1"}}, {}}},
      {"header value of white space with a form feed", {"GET", up.url("/"), {{"x-a", "  \f"}}, {}}},
      {"method with a space", {"GE T", up.url("/"), {}, {}}},
      {"not a URL", {"GET", "not a url", {}, {}}},
      {"scheme not allowed", {"GET", "file:///etc/passwd", {}, {}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(fetch(client, c.request));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_builder()) << error_chain(r.error());
  }
  EXPECT_EQ(up.request_count(), 0u);
}

// The TCP connection succeeds here and the handshake on top of it fails. Both stages count as
// connecting, so a caller sees the same kind of failure as for a refused connection.
TEST_F(HttpClientTest, TlsHandshakeFailureIsAConnectFailure) {
  FakeUpstream up;  // speaks plain HTTP only
  auto client = make(with_timeouts(2s, 5s));
  auto r = get(client, "https://127.0.0.1:" + std::to_string(up.port()) + "/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_connect()) << error_chain(r.error());
}

// A transfer cancelled while it connects has its socket closed by curl; the descriptor number is
// then free for the next socket opened on the same io_context. The client must have let go of
// the socket before it was closed, or it unregisters whichever socket took the number over.
TEST_F(HttpClientTest, CancellingWhileConnectingLeavesOtherSocketsOfTheContextAlone) {
  using namespace asio::experimental::awaitable_operators;
  using tcp = asio::ip::tcp;
  test::LoopbackSocket silent;  // connects to it hang until cancelled
  silent.stop_answering_handshakes();
  const std::string hanging_url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";

  // A listener on the client's own io_context: one line in, one line out, then close.
  auto acceptor = std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto listen_port = acceptor->local_endpoint().port();
  asio::co_spawn(
      io_,
      [](std::shared_ptr<tcp::acceptor> acc) -> asio::awaitable<void> {
        // Accepts without end until the acceptor is closed, which makes the pending accept return
        // an error. Connections are handled in coroutines of their own, so a slow one doesn't hold
        // up the next accept.
        for (;;) {
          auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          asio::co_spawn(
              acc->get_executor(),
              [](tcp::socket s) -> asio::awaitable<void> {
                char buf[64];
                auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                if (rec) co_return;
                co_await asio::async_write(s, asio::buffer("pong\n", 5), asio::as_tuple(asio::use_awaitable));
              }(std::move(sock)),
              asio::detached);
        }
      }(acceptor),
      asio::detached);

  auto client = make(with_engines(2));
  constexpr int kCancellers = 16;
  // These live on the test's stack and the coroutines hold pointers to them, so the test waits for
  // the cancellers before it returns.
  std::atomic<bool> stop{false};
  std::atomic<int> started{0}, cancelled{0};
  std::vector<std::future<void>> cancellers;
  for (int w = 0; w < kCancellers; ++w) {
    auto p = std::make_shared<std::promise<void>>();
    cancellers.push_back(p->get_future());
    asio::co_spawn(
        io_,
        [](std::shared_ptr<HttpClient> c, std::string url, int w, std::atomic<bool>* stop, std::atomic<int>* started,
           std::atomic<int>* cancelled) -> asio::awaitable<void> {
          for (int i = 0; !stop->load(); ++i) {
            Request req{"GET", url, {}, {}};
            ++*started;
            // The delay cycles through 0, 1 and 2 ms and is shifted per worker: worker 4 in round
            // 3 waits 7 % 3 = 1 ms. Cancels thus hit the connect at different moments, including
            // right at its start, instead of in step.
            auto raced = co_await (c->send(std::move(req)) || sleep_for(std::chrono::milliseconds((i + w) % 3)));
            if (raced.index() == 1) ++*cancelled;
          }
        }(client, hanging_url, w, &stop, &started, &cancelled),
        [p](std::exception_ptr) { p->set_value(); });
  }

  // Meanwhile plain clients on threads of their own, in batches: connected first (the listener
  // accepts them back to back, taking the lowest free descriptor numbers), then each sends its
  // line a moment later, so the listener's read has to wait on the reactor. Every one must get
  // its answer.
  std::atomic<int> answered{0}, unanswered{0};
  std::vector<std::thread> probes;
  for (int i = 0; i < 4; ++i) {
    probes.emplace_back([&] {
      constexpr int kBatch = 16;
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(listen_port);
      while (!stop.load()) {
        std::vector<int> fds;
        for (int k = 0; k < kBatch; ++k) {
          int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (fd < 0) break;
          // A read gives up after one second. An answer that is lost because the socket was
          // dropped from the reactor then shows up as an unanswered probe and not as a thread that
          // hangs.
          timeval tv{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd);
            ++unanswered;
            continue;
          }
          fds.push_back(fd);
        }
        std::this_thread::sleep_for(1ms);
        for (int fd : fds) {
          char buf[8] = {};
          const bool ok = ::write(fd, "ping\n", 5) == 5 && ::read(fd, buf, sizeof buf) == 5;
          ::close(fd);
          ++(ok ? answered : unanswered);
        }
      }
    });
  }
  std::this_thread::sleep_for(2s);
  stop = true;
  // The stop flag is looked at between rounds, so a canceller ends after its current race, which
  // takes a few milliseconds at most unless cancellation itself hangs.
  for (auto& f : cancellers) EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  for (auto& t : probes) t.join();
  // Ends the accept loop. Its pending accept would otherwise count as work and keep the context
  // from running dry in TearDown.
  asio::post(io_, [acceptor] { acceptor->close(); });

  EXPECT_GT(cancelled.load(), started.load() / 2) << "most transfers are cancelled while connecting";
  // Without this lower bound the next check would also pass if no probe had run.
  EXPECT_GT(answered.load(), 100);
  EXPECT_EQ(unanswered.load(), 0) << "sockets of the context were unregistered by the client (" << answered.load()
                                  << " answered; " << cancelled.load() << " of " << started.load() << " cancelled)";
}

TEST_F(HttpClientTest, TlsUpstreamsOverHttp2AndHttp11KeepOneConnection) {
  using test::TlsUpstream;
  struct Case {
    const char* name;
    TlsUpstream::Protocol protocol;
    const char* alpn;
    bool multiplexed;  // concurrent requests share the connection too
  } cases[] = {
      {"HTTP/2 negotiated", TlsUpstream::Protocol::Http2, "h2", true},
      {"HTTP/1.1 negotiated", TlsUpstream::Protocol::Http11, "http/1.1", false},
  };
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = Reply::text(200, R"({"id":"x","usage":{"total_tokens":3}})", "application/json");
    reply.headers.push_back({"X-Upstream", "tls"});
    TlsUpstream up(c.protocol, reply);

    // Not trusted by default: the certificate is checked.
    auto untrusted = get(make(with_timeouts(2s, 5s)), up.url("/v1/models"));
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().is_connect()) << error_chain(untrusted.error());
    // The refused handshake has opened connections of its own. They are counted here and
    // subtracted below, where just the trusted client's connection should remain.
    const std::size_t before = up.connections_opened();

    // Engines keep separate pools, so a single shared connection can be expected with one engine
    // only.
    ClientOptions o = with_engines(1);
    o.ca_file = up.ca_file();
    auto client = make(o);
    constexpr int kRun = 10;
    // One after the other, so HTTP/1.1 can also stay on one connection: the previous answer has
    // been read in full when the next request starts.
    for (int i = 0; i < kRun; ++i) {
      auto r = run(fetch(client, Request{"POST",
                                         up.url("/v1/chat/completions"),
                                         {{"content-type", "application/json"}, {"authorization", "Bearer k"}},
                                         body}));
      ASSERT_TRUE(r) << error_chain(r.error());
      EXPECT_EQ(r->status, 200u);
      EXPECT_EQ(r->body, R"({"id":"x","usage":{"total_tokens":3}})");
      EXPECT_EQ(http::first_value(r->headers, "x-upstream"), "tls");
      EXPECT_EQ(http::first_value(r->headers, "content-type"), "application/json");
    }
    // HTTP/2 carries many requests side by side on one connection. HTTP/1.1 would need more
    // connections for that, so for it the concurrent part is left out.
    if (c.multiplexed) {
      std::vector<std::future<bool>> all;
      for (int i = 0; i < 16; ++i) {
        auto p = std::make_shared<std::promise<bool>>();
        all.push_back(p->get_future());
        asio::co_spawn(
            io_,
            [](std::shared_ptr<HttpClient> c, std::string url) -> asio::awaitable<bool> {
              Request req{"GET", url, {}, {}};
              auto r = co_await fetch(c, std::move(req));
              co_return r && r->status == 200;
            }(client, up.url("/v1/models")),
            [p](std::exception_ptr e, bool ok) { p->set_value(!e && ok); });
      }
      for (auto& f : all) {
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(f.get());
      }
    }

    EXPECT_EQ(up.connections_opened() - before, 1u) << "requests to one upstream share a connection";
    auto protocols = up.negotiated();
    ASSERT_FALSE(protocols.empty());
    EXPECT_EQ(protocols.back(), c.alpn);
    auto seen = up.requests();
    // Ten requests in turn, plus sixteen at once for HTTP/2: 26 or 10. The untrusted attempt isn't
    // among them, as it failed before a request could be sent, so seen[0] is the first POST.
    ASSERT_EQ(seen.size(), c.multiplexed ? kRun + 16u : kRun + 0u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/chat/completions");
    EXPECT_EQ(seen[0].body, body);
    EXPECT_EQ(http::first_value(seen[0].headers, "authorization"), "Bearer k");
    EXPECT_EQ(http::first_value(seen[0].headers, "content-type"), "application/json");
    // Drops the fixture's references, so that the clients go at the end of this round, while the
    // upstream they are connected to still exists.
    clients_.clear();
  }
}

TEST_F(HttpClientTest, ConcurrentRequestsFromSeveralThreads) {
  // Answers with the path it was asked for. As the paths differ, a body that belongs to another
  // request would be noticed.
  FakeUpstream up([](const test::RecordedRequest& req) { return Reply::text(200, req.target); });
  auto client = make(with_engines(4));
  constexpr int kWorkers = 16, kEach = 40;
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  std::vector<std::future<void>> done;
  for (int w = 0; w < kWorkers; ++w) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    // Started from separate threads, running on all of the context's workers.
    callers.emplace_back([&, w, p] {
      asio::co_spawn(
          io_,
          [](std::shared_ptr<HttpClient> c, FakeUpstream* up, int w, std::atomic<int>* ok) -> asio::awaitable<void> {
            for (int i = 0; i < kEach; ++i) {
              std::string path = "/w" + std::to_string(w) + "/" + std::to_string(i);
              Request req{"GET", up->url(path), {}, {}};
              auto r = co_await fetch(c, std::move(req));
              if (r && r->body == path) ++*ok;
            }
          }(client, &up, w, &ok),
          [p](std::exception_ptr) { p->set_value(); });
    });
  }
  for (auto& t : callers) t.join();
  for (auto& f : done) ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(ok.load(), kWorkers * kEach);
  // The 640 requests would open 640 connections without reuse. At most 16 run at a time, but they
  // are spread over pools of separate engines, so twice that number is allowed.
  EXPECT_LE(up.connections_opened(), 2u * kWorkers) << "connections are reused";
}

// A client over several contexts, each run by one thread: a request goes through the engine of
// the thread it is sent from, so it neither waits for another thread nor leaves its own.
TEST(HttpClientPerThread, RequestsUseTheEngineOfTheirOwnThread) {
  FakeUpstream up([](const test::RecordedRequest& req) { return Reply::text(200, req.target); });
  constexpr int kContexts = 3;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  // Without a guard a context with nothing to do would let its thread's run() return before the
  // test gives it work.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<asio::any_io_executor> executors;
  for (int i = 0; i < kContexts; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    guards.push_back(asio::make_work_guard(*contexts.back()));
    executors.emplace_back(contexts.back()->get_executor());
  }
  std::vector<std::thread> threads;
  for (auto& c : contexts) threads.emplace_back([io = c.get()] { io->run(); });

  ClientOptions options;
  options.proxy = ProxySettings{};
  auto client = HttpClient::create(executors, std::move(options));
  ASSERT_TRUE(client) << error_chain(client.error());

  // The first context's thread is held up: what is sent from the others must not need it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Occupies the thread until the test sets the promise, so a request that needed this context
  // would time out at the wait below.
  asio::post(*contexts[0], [released] { released.wait(); });

  for (int i = 1; i < kContexts; ++i) {
    SCOPED_TRACE(i);
    auto done = std::make_shared<std::promise<std::string>>();
    auto f = done->get_future();
    asio::co_spawn(
        *contexts[i],
        [](std::shared_ptr<HttpClient> c, std::string url, asio::io_context* own) -> asio::awaitable<std::string> {
          std::string seen;
          // Three rounds in turn, so that reuse within one engine is tested too: the two contexts
          // in use should end up with one connection each.
          for (int n = 0; n < 3; ++n) {
            Request req{"GET", url, {}, {}};
            auto res = co_await c->send(std::move(req));
            if (!res) co_return error_chain(res.error());
            auto body = co_await res->body.read_all();
            if (!body) co_return error_chain(body.error());
            // Checked after both waits, since either could have resumed the coroutine elsewhere.
            // Failures are returned as text, so the comparison with the expected path prints the
            // reason.
            if (!own->get_executor().running_in_this_thread()) co_return "resumed on another thread";
            seen = *body;
          }
          co_return seen;
        }(*client, up.url("/from/" + std::to_string(i)), contexts[i].get()),
        [done](std::exception_ptr e, std::string r) {
          if (e) r = "exception";
          done->set_value(std::move(r));
        });
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "a request waited for another thread";
    EXPECT_EQ(f.get(), "/from/" + std::to_string(i));
  }
  // One connection per engine used: each engine keeps its own pool.
  EXPECT_EQ(up.connections_opened(), static_cast<std::size_t>(kContexts - 1));

  // The order counts. The held-up thread has to be freed first, or its context could neither
  // finish the client's clean-up nor end. Then the client is dropped; client is a result around a
  // shared_ptr, so reset() acts on that pointer. With the guards gone as well the contexts run dry
  // and the threads can be joined.
  release.set_value();
  client->reset();
  guards.clear();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace tollmark::client

namespace tollmark::client {
namespace {

// Many small requests from 64 coroutines for a second; run by hand:
//   client_tests --gtest_also_run_disabled_tests --gtest_filter='*Throughput*'
// (TOLLMARK_CLIENT_ENGINES picks the engine count; TOLLMARK_BENCH_URL another upstream than the
// fake, which runs on one thread.)
TEST_F(HttpClientTest, DISABLED_Throughput) {
  FakeUpstream up;
  ClientOptions o;
  if (const char* e = std::getenv("TOLLMARK_CLIENT_ENGINES")) o.engines = static_cast<unsigned>(std::atoi(e));
  auto client = make(o);
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::future<void>> all;
  for (int w = 0; w < 64; ++w) {
    auto p = std::make_shared<std::promise<void>>();
    all.push_back(p->get_future());
    asio::co_spawn(
        io_,
        [](std::shared_ptr<HttpClient> c, std::string url, std::atomic<long>* done, std::atomic<long>* failed,
           std::atomic<bool>* stop) -> asio::awaitable<void> {
          while (!stop->load()) {
            Request req{"GET", url, {}, {}};
            auto r = co_await fetch(c, std::move(req));
            if (r) ++*done;
            else ++*failed;
          }
        }(client, std::getenv("TOLLMARK_BENCH_URL") ? std::string(std::getenv("TOLLMARK_BENCH_URL")) : up.url("/x"),
          &done, &failed, &stop),
        [p](std::exception_ptr) { p->set_value(); });
  }
  // The first second is a warm-up, in which connections are opened, and is left out of the figure.
  // The rate comes from the two seconds after it, divided by the time really measured, as a sleep
  // may last longer than asked.
  std::this_thread::sleep_for(1s);
  long start = done.load();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(2s);
  long n = done.load() - start;
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  // The coroutines hold pointers to the counters on this stack, so they must have ended before the
  // function returns. It also makes the failure count final before it is printed.
  for (auto& f : all) f.wait();
  // The connection count comes from the fake, so it stays at 0 when another upstream was chosen.
  std::printf("%.0f requests/s over %zu connections, %ld failed\n", n / secs, up.connections_opened(), failed.load());
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace
}  // namespace tollmark::client
