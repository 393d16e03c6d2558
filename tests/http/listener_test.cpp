// The server end to end over loopback: the same cases over HTTP/1.1 and h2c (prior knowledge)
// through curl, plus HTTP/1.1 framing cases over a raw socket.

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "http/json_body.hpp"
#include "http/listener.hpp"
#include "support/curl.hpp"
#include "support/process.hpp"
#include "support/protocol.hpp"
#include "support/proxy_environment.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tollmark::http {
namespace {

using namespace std::chrono_literals;
using test::curl;
using test::Protocol;
using test::RawClient;
using test::TestServer;
using Reply = test::CurlReply;

// Starts a real server on loopback for each test and checks what clients get back. test_routes
// supplies handlers and streamed bodies, while a Probe shared between a test and its sources
// counts pulls, reports destruction and opens the gate that lets held work continue. The
// parameterised tests send the same requests over both protocols; raw sockets and two small HTTP/2
// clients then control framing, timing and windows that curl hides. A test that reuses a Probe
// must reset it before the next stream starts. The last tests run listen and serve on several
// contexts.
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// What the test's stream source did: how often it was pulled, whether it is gone.
struct Probe {
  // Also serves as the source's position: next() takes the old value as its step number. Two
  // streams sharing one Probe would continue the same count, so a test that opens a second stream
  // resets this to 0 first.
  std::atomic<int> pulled{0};
  // Set by the source's destructor, so it shows that the session has let go of the body, not
  // merely that it has stopped pulling.
  std::atomic<bool> destroyed{false};
  // Starts closed. Both the "gate" source and the /held handler poll it every 5 ms, so opening it
  // releases all of them that share this Probe, and it stays open until someone clears it.
  std::atomic<bool> gate{false};
};

// Suspends only the calling coroutine, so other connections on the same context go on. The timer
// lives in the coroutine frame, and cancelling the wait surfaces as an exception from the
// co_await.
net::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  net::steady_timer t(co_await net::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(net::use_awaitable);
}

// Modes (the query of /stream): gate, fail, forever, stall, flood, empty-chunks.
class TestSource final : public BodySource {
 public:
  TestSource(std::string mode, std::shared_ptr<Probe> probe) : mode_(std::move(mode)), probe_(std::move(probe)) {}
  ~TestSource() override { probe_->destroyed = true; }

  // Each call is one step of the chosen mode, and the three results differ: a string is a chunk
  // (possibly empty), nullopt is the regular end of the body, and fail() is an end that the client
  // must be able to tell from a complete answer.
  net::awaitable<NextChunk> next() override {
    const int n = probe_->pulled++;
    if (mode_ == "gate") {
      if (n == 0) co_return std::string("first\n");
      // The second pull hangs until the test opens the gate, which lets the test prove that the
      // first chunk reached the client while the producer was still blocked.
      if (n == 1) {
        while (!probe_->gate) co_await sleep_for(5ms);
        co_return std::string("second\n");
      }
      co_return std::nullopt;
    }
    if (mode_ == "fail") {
      if (n < 2) co_return std::string(n == 0 ? "one\n" : "two\n");
      co_await sleep_for(50ms);  // curl drops data that arrives together with a reset
      co_return fail(StreamError{"upstream cut off"});
    }
    // This mode has no end, so the client's departure is what ends the stream. Regular ticks give
    // the session writes on which it can notice that.
    if (mode_ == "forever") {
      co_await sleep_for(10ms);
      co_return std::string("tick\n");
    }
    // After the first chunk nothing is left to write for an hour, so a session that noticed a lost
    // client only through failed writes would keep this source far beyond the test's limit.
    if (mode_ == "stall") {
      if (n == 0) co_return std::string("first\n");
      co_await sleep_for(1h);
      co_return std::nullopt;
    }
    // 4096 chunks of 64 KiB make 256 MiB, far more than socket buffers hold, so the number of
    // pulls shows whether a slow reader holds the producer back.
    if (mode_ == "flood") {
      if (n < 4096) co_return std::string(64 * 1024, 'x');
      co_return std::nullopt;
    }
    // Throws from inside the body after the head and one chunk have gone out, when a 500 can no
    // longer be sent. The value is a plain int, so a handler that catches std::exception alone
    // would miss it.
    if (mode_ == "throw") {
      if (n == 0) co_return std::string("one\n");
      co_await sleep_for(50ms);
      throw 7;  // not a std::exception
    }
    // Empty strings come before and between the real chunks. In chunked coding a chunk of size
    // zero marks the end of the body, so passing one through as it stands would cut the answer
    // short; the expected body is "ab".
    if (mode_ == "empty-chunks") {
      static const char* parts[] = {"", "a", "", "b"};
      if (n < 4) co_return std::string(parts[n]);
      co_return std::nullopt;
    }
    co_return fail(StreamError{"unknown mode"});
  }

 private:
  std::string mode_;
  std::shared_ptr<Probe> probe_;
};

// Builds the route table used by most tests. The Probe is captured by the routes that need it, so
// the test and every source made by /stream see the same counters. The query string selects a
// variant of a handler, which keeps one route usable for many cases.
std::vector<Route> test_routes(std::shared_ptr<Probe> probe) {
  auto text = [](std::string body) {
    Response r(200);
    r.add_header("content-type", "text/plain");
    r.body = std::move(body);
    return r;
  };
  return {
      {"/get", {"GET"}, [text](Request) -> net::awaitable<Response> { co_return text("hello"); }},
      {"/show", {"POST"}, [text](Request) -> net::awaitable<Response> { co_return text("posted"); }},
      {"/any", any_method, [text](Request r) -> net::awaitable<Response> { co_return text(r.method + " " + r.query); }},
      {"/headers", any_method,
       [text](Request r) -> net::awaitable<Response> {
         // Copies the x- headers one per line, in the order received and without merging repeats,
         // so the answer shows order, case and raw bytes. Other headers are left out because they
         // depend on the client.
         std::string out;
         for (const auto& h : r.headers)
           if (h.name.starts_with("x-")) out += h.name + "=" + h.value + "\n";
         co_return text(out);
       }},
      {"/json", any_method,
       [text](Request r) -> net::awaitable<Response> {
         // The handler chooses its answer from the body text and does not parse it: "bad" stands
         // for a syntax error and "{}" for a wrong shape. Any other body is answered with its
         // size, which is how the limit and split tests see that all of it arrived.
         if (r.body == "bad") co_return json_syntax_error("expected value at line 1 column 1");
         if (r.body == "{}") co_return json_data_error("missing field `model` at line 1 column 2");
         co_return text("size=" + std::to_string(r.body.size()));
       },
       json_body()},
      {"/slow", any_method,
       [text](Request r) -> net::awaitable<Response> {
         // The query is the delay in milliseconds, so /slow?60 waits 60 ms. It must begin with a
         // number, because std::stoi throws otherwise and the request would end as a failing
         // handler.
         co_await sleep_for(std::chrono::milliseconds(std::stoi(r.query)));
         co_return text("slept " + r.query);
       }},
      {"/throw", any_method,
       [](Request r) -> net::awaitable<Response> {
         // Three kinds of failure: a value that is no std::exception, the error code Asio also
         // reports for cancelled operations, and, for other queries, an ordinary exception. The
         // second must not be mistaken for the server's own cancellation.
         if (r.query == "int") throw 42;
         if (r.query == "aborted") throw boost::system::system_error(net::error::operation_aborted);
         throw std::runtime_error("handler broke");
         // Not reached, but a co_return is what makes this lambda a coroutine. Without it the
         // exceptions would leave the plain call instead of the awaited result, and the test would
         // cover a different path.
         co_return Response(200);
       }},
      // Holds its (JSON) body until the probe's gate opens.
      {"/held", any_method,
       [text, probe](Request r) -> net::awaitable<Response> {
         while (!probe->gate) co_await sleep_for(5ms);
         co_return text("size=" + std::to_string(r.body.size()));
       },
       json_body()},
      {"/stream", any_method,
       [probe](Request r) -> net::awaitable<Response> {
         co_return stream_response(200, {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}},
                                   std::make_unique<TestSource>(r.query, probe));
       }},
  };
}

// Polls every 5 ms and reads the flag once more on the way out, so a flag set just as the limit
// passes still counts. Use it for effects that follow the client's view of an answer, such as the
// destruction of a source.
bool wait_for(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!flag && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  return flag;
}

class HttpFrontTest : public ::testing::TestWithParam<Protocol> {
 protected:
  Reply call(const std::vector<std::string>& args) { return curl(GetParam(), args); }
  std::string url(const std::string& path) { return server.url(path); }

  // Declared before the server because the server's initialiser passes it to the routes. Members
  // are destroyed in reverse order, so the server goes first.
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  TestServer server{test_routes(probe), {.header_limit = 16 * 1024}};
};

TEST_P(HttpFrontTest, SpeaksTheRequestedProtocol) {
  Reply r = call({url("/get")});
  EXPECT_EQ(r.version, GetParam() == Protocol::h2c ? "HTTP/2" : "HTTP/1.1");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.header("content-length"), "5");
}

TEST_P(HttpFrontTest, RoutingAndCors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    unsigned status;
    const char* allow;
    const char* body;
    bool preflight;  // the CORS layer's own OPTIONS answer
  } cases[] = {
      {"OPTIONS on an any-method route", {"-X", "OPTIONS", url("/any")}, 200, "<none>", "", true},
      {"OPTIONS on a GET route", {"-X", "OPTIONS", url("/get")}, 200, "GET,HEAD", "", true},
      {"OPTIONS on a POST route", {"-X", "OPTIONS", url("/show")}, 200, "POST", "", true},
      {"OPTIONS on an unknown path", {"-X", "OPTIONS", url("/nowhere")}, 200, "<none>", "", true},
      {"unknown path", {url("/nowhere")}, 404, "<none>", "", false},
      {"POST on a GET route", {"-X", "POST", url("/get")}, 405, "GET,HEAD", "", false},
      {"GET on a POST route", {url("/show")}, 405, "POST", "", false},
      {"DELETE on an any-method route", {"-X", "DELETE", url("/any?q=1")}, 200, "<none>", "DELETE q=1", false},
      {"HEAD on a GET route", {"-I", url("/get")}, 200, "<none>", "", false},
      {"HEAD on an any-method route", {"-I", url("/any")}, 200, "<none>", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = call(c.args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("allow"), c.allow);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("vary"), kVary);
    EXPECT_EQ(r.header("access-control-allow-methods"), c.preflight ? "GET,POST,OPTIONS" : "<none>");
    EXPECT_EQ(r.header("access-control-allow-headers"), c.preflight ? "*" : "<none>");
  }
  // HEAD keeps the length the GET answer would have.
  EXPECT_EQ(call({"-I", url("/get")}).header("content-length"), "5");
}

TEST_P(HttpFrontTest, HeadersArriveLowerCasedInOrderWithRawBytes) {
  // The octal escapes are the bytes 0xc3 0xa9 and 0xff, the last of which is not valid UTF-8. They
  // must come through unchanged, and the two x-first headers must stay separate with x-raw between
  // them.
  Reply r = call({"-H", "X-First: 1", "-H", "X-Raw: caf\303\251 \377", "-H", "x-first: 2", url("/headers")});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "x-first=1\nx-raw=caf\xc3\xa9 \xff\nx-first=2\n");
}

TEST_P(HttpFrontTest, HugeHeadersAre431) {
  std::vector<std::string> args;
  // Twenty values of 1000 bytes come to more than 20000 bytes, past the fixture's limit of 16384.
  // The headers are spread out so that the total is what breaks the limit, not one huge line.
  for (int i = 0; i < 20; ++i) args.insert(args.end(), {"-H", "x-big-" + std::to_string(i) + ": " + std::string(1000, 'a')});
  args.push_back(url("/get"));
  Reply r = call(args);
  EXPECT_EQ(r.status, 431u);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(call({url("/get")}).status, 200u);
}

// Checks the order of the reader's tests as well as its texts: a wrong content type gives 415 even
// when the body is also too large, so the type is judged first. The limit itself is allowed:
// 2097152 bytes give 200, and one byte more gives 413. An empty "content-type:" makes curl drop
// the header it would add for -d.
TEST_P(HttpFrontTest, JsonBodyReaderStatuses) {
  const std::string dir = ::testing::TempDir();
  auto file = [&](const std::string& name, std::size_t size) {
    std::string path = dir + "/tollmark-http-" + name;
    std::ofstream(path, std::ios::binary) << std::string(size, ' ');
    return path;
  };
  const std::string at_limit = file("at-limit", kJsonBodyLimit);
  const std::string over_limit = file("over-limit", kJsonBodyLimit + 1);
  const std::string json = "content-type: application/json";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    unsigned status;
    std::string body;
  } cases[] = {
      {"no content type", {"-H", "content-type:", "-d", "{}", url("/json")}, 415,
       "Expected request with `Content-Type: application/json`"},
      {"text content type, body over the limit",
       {"-H", "content-type: text/plain", "--data-binary", "@" + over_limit, url("/json")}, 415,
       "Expected request with `Content-Type: application/json`"},
      {"over the limit", {"-H", json, "--data-binary", "@" + over_limit, url("/json")}, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"at the limit", {"-H", json, "--data-binary", "@" + at_limit, url("/json")}, 200, "size=2097152"},
      {"not JSON", {"-H", json, "-d", "bad", url("/json")}, 400,
       "Failed to parse the request body as JSON: expected value at line 1 column 1"},
      {"wrong shape", {"-H", json, "-d", "{}", url("/json")}, 422,
       "Failed to deserialize the JSON body into the target type: missing field `model` at line 1 column 2"},
      {"parameters allowed", {"-H", "content-type: application/json; charset=utf-8", "-d", "ok", url("/json")}, 200,
       "size=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = call(c.args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status != 200) {
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  }
  // The server stays healthy after refusing a large body.
  EXPECT_EQ(call({url("/get")}).status, 200u);
}

// The first chunk must show up in curl's output while the gate is still closed. If the server
// collected chunks before sending, wait_for_stdout would not see "first" and the test would stop
// there. The -N flag turns off curl's own output buffering, which would hide the same thing.
TEST_P(HttpFrontTest, StreamedChunksArriveAsProduced) {
  test::SpawnOptions spawn;
  spawn.argv = {"/usr/bin/curl", "-s", "-N", "--max-time", "10", test::protocol_flag(GetParam()), url("/stream?gate")};
  test::without_proxies(spawn);
  test::Process curl_process(spawn);
  ASSERT_TRUE(curl_process.wait_for_stdout("first\n"));
  EXPECT_EQ(curl_process.out(), "first\n");
  EXPECT_FALSE(probe->gate);  // the first chunk came before the producer was allowed on
  probe->gate = true;
  EXPECT_EQ(curl_process.wait(), 0);
  EXPECT_EQ(curl_process.out(), "first\nsecond\n");
  EXPECT_TRUE(wait_for(probe->destroyed, 1s));
}

TEST_P(HttpFrontTest, EmptyChunksDoNotEndTheBody) {
  Reply r = call({url("/stream?empty-chunks")});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.body, "ab");
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  if (GetParam() == Protocol::http1) {
    EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  }
}

// The head with status 200 is already out when the source fails, so the status cannot report the
// error. What remains is to end the transfer abnormally: HTTP/1.1 leaves out the last chunk and
// HTTP/2 resets the stream. Both earlier chunks must still be delivered, and the server must
// answer the next request.
TEST_P(HttpFrontTest, FailingSourceEndsTheAnswerAbnormally) {
  Reply r = call({url("/stream?fail")});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "one\ntwo\n");
  // curl: 18 = transfer closed with outstanding data (no last chunk); 92 = HTTP/2 stream reset.
  EXPECT_EQ(r.exit_code, GetParam() == Protocol::h2c ? 92 : 18);
  EXPECT_TRUE(wait_for(probe->destroyed, 1s));
  EXPECT_EQ(call({url("/get")}).status, 200u);
}

// Covers a client leaving during regular writes and one leaving while the source sleeps for an
// hour. In both cases the source must be gone within 2 s, so the session has to drop a pending
// next() and not wait for it.
TEST_P(HttpFrontTest, ClientThatGoesAwayDestroysTheSource) {
  for (const char* mode : {"forever", "stall"}) {
    SCOPED_TRACE(mode);
    // Both modes share one Probe. A flag left over from the first would satisfy wait_for at once,
    // and a leftover count would make "stall" skip its first chunk, so both are cleared before the
    // request starts.
    probe->destroyed = false;
    probe->pulled = 0;
    Reply r = call({"--max-time", "0.3", url(std::string("/stream?") + mode)});
    EXPECT_EQ(r.exit_code, 28);  // curl gave up
    EXPECT_TRUE(wait_for(probe->destroyed, 2s));
  }
}

TEST_P(HttpFrontTest, AFailingHandlerEndsItsRequestOnlyWith500) {
  for (const char* mode : {"int", "std", "aborted"}) {
    SCOPED_TRACE(mode);
    Reply r = call({url(std::string("/throw?") + mode)});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("vary"), kVary);
  }
  // A body source that throws after the head: the answer is cut off, the server goes on.
  Reply r = call({url("/stream?throw")});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "one\n");
  EXPECT_EQ(r.exit_code, GetParam() == Protocol::h2c ? 92 : 18);
  EXPECT_TRUE(wait_for(probe->destroyed, 1s));
  EXPECT_EQ(call({url("/get")}).status, 200u);
}

TEST_P(HttpFrontTest, ManyConcurrentConnections) {
  std::string h1 = GetParam() == Protocol::http1 ? "--h1" : "-m10";
  // 4000 requests over 200 clients are 20 per connection, so connections are reused as well as
  // opened in numbers. For HTTP/2, -m10 lets ten streams run at once on each connection.
  auto res = test::h2load({h1, "-n", "4000", "-c", "200", "-t", "2", server.url("/any")});
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  EXPECT_NE(res.out.find("4000 succeeded"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("status codes: 4000 2xx"), std::string::npos) << res.out;
}

INSTANTIATE_TEST_SUITE_P(Protocols, HttpFrontTest, ::testing::Values(Protocol::http1, Protocol::h2c),
                         test::ProtocolName());

// HTTP/1.1 framing, over a raw socket.
class Http1Test : public ::testing::Test {
 protected:
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  // Short times keep the timeout tests quick, but they bind every test on this fixture: a pause of
  // 300 ms or more while a connection is idle or a head is incomplete lets the server close it.
  ServeOptions options{.idle_timeout = 300ms, .head_timeout = 300ms, .header_limit = 8 * 1024, .max_concurrent_streams = 100};
  TestServer server{test_routes(probe), options};
};

// The first request is the slowest and the others could be answered at once, so the order in the
// output proves that answers wait for their turn. The three body bytes "abc" sit between two
// heads, and a miscounted length would spoil the next request. The last request asks for a close,
// which lets read_to_end finish.
TEST_F(Http1Test, PipelinedRequestsAreAnsweredInOrder) {
  RawClient c(server.port());
  c.send(
      "GET /slow?60 HTTP/1.1\r\nhost: x\r\n\r\n"
      "POST /any?second HTTP/1.1\r\nhost: x\r\ncontent-length: 3\r\n\r\nabc"
      "GET /nowhere HTTP/1.1\r\nhost: x\r\n\r\n"
      "GET /get HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
  std::string out;
  EXPECT_TRUE(c.read_to_end(out));
  auto a = out.find("slept 60"), b = out.find("POST second"), n = out.find("HTTP/1.1 404"), d = out.find("hello");
  ASSERT_NE(a, std::string::npos) << out;
  ASSERT_NE(b, std::string::npos) << out;
  ASSERT_NE(n, std::string::npos) << out;
  ASSERT_NE(d, std::string::npos) << out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, n);
  EXPECT_LT(n, d);
}

// A request sent while a streamed answer is still going is kept and answered after it.
TEST_F(Http1Test, RequestsSentDuringAStreamedAnswerAreKept) {
  RawClient c(server.port());
  c.send("GET /stream?gate HTTP/1.1\r\nhost: x\r\n\r\n");
  std::string out;
  ASSERT_TRUE(c.read_until(out, "first\n")) << out;
  c.send("GET /any?after HTTP/1.1\r\nhost: x\r\n\r\nGET /get HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
  std::this_thread::sleep_for(50ms);  // the bytes are in before the answer goes on
  probe->gate = true;
  EXPECT_TRUE(c.read_to_end(out));
  // The pattern for the last chunk starts with the line break that ends the chunk before it,
  // followed by "0" and an empty line. Finding the later answers after it shows that they were not
  // written into the middle of the streamed body.
  auto second = out.find("second\n"), last = out.find("\r\n0\r\n\r\n"), after = out.find("GET after"),
       hello = out.find("hello");
  ASSERT_NE(second, std::string::npos) << out;
  ASSERT_NE(last, std::string::npos) << out;
  ASSERT_NE(after, std::string::npos) << out;
  ASSERT_NE(hello, std::string::npos) << out;
  EXPECT_LT(second, last);
  EXPECT_LT(last, after);
  EXPECT_LT(after, hello);
}

TEST_F(Http1Test, MalformedHeadsAreRefusedAndClosed) {
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  } cases[] = {
      {"content-length and transfer-encoding",
       "POST /any HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\nGET /get HTTP/1.1\r\nhost: x\r\n\r\n",
       "HTTP/1.1 400"},
      {"header over the limit", "GET /get HTTP/1.1\r\nhost: x\r\nx-big: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400"},
      {"no host", "GET /get HTTP/1.1\r\n\r\nGET /get HTTP/1.1\r\nhost: x\r\n\r\n", "HTTP/1.1 400"},
      {"two host lines", "GET /get HTTP/1.1\r\nhost: x\r\nhost: y\r\n\r\n", "HTTP/1.1 400"},
      {"two host lines, HTTP/1.0", "GET /get HTTP/1.0\r\nhost: x\r\nhost: x\r\n\r\n", "HTTP/1.1 400"},
      {"host with a path", "GET /get HTTP/1.1\r\nhost: x/y\r\n\r\n", "HTTP/1.1 400"},
      {"host with a space", "GET /get HTTP/1.1\r\nhost: x y\r\n\r\n", "HTTP/1.1 400"},
      {"host with a user", "GET /get HTTP/1.1\r\nhost: u@x\r\n\r\n", "HTTP/1.1 400"},
      {"host with a bad port", "GET /get HTTP/1.1\r\nhost: x:8o\r\n\r\n", "HTTP/1.1 400"},
      {"host with an open bracket", "GET /get HTTP/1.1\r\nhost: [::1\r\n\r\n", "HTTP/1.1 400"},
      {"host with a bad escape", "GET /get HTTP/1.1\r\nhost: a%4\r\n\r\n", "HTTP/1.1 400"},
      // The bodies below would read as a request for /get if they were framed as plain chunked
      // (or not at all): nothing after the refusal may be served.
      {"gzip, chunked", "POST /any HTTP/1.1\r\nhost: x\r\ntransfer-encoding: gzip, chunked\r\n\r\n" +
                            std::string("1e\r\nGET /get HTTP/1.1\r\nhost: x\r\n\r\n\r\n0\r\n\r\n"),
       "HTTP/1.1 501"},
      {"chunked, chunked", "POST /any HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked, chunked\r\n\r\n" +
                               std::string("0\r\n\r\nGET /get HTTP/1.1\r\nhost: x\r\n\r\n"),
       "HTTP/1.1 501"},
      {"gzip alone", "POST /any HTTP/1.1\r\nhost: x\r\ntransfer-encoding: gzip\r\n\r\nGET /get HTTP/1.1\r\nhost: x\r\n\r\n",
       "HTTP/1.1 501"},
      {"gzip then chunked on two lines",
       "POST /any HTTP/1.1\r\nhost: x\r\ntransfer-encoding: gzip\r\ntransfer-encoding: chunked\r\n\r\n" +
           std::string("1e\r\nGET /get HTTP/1.1\r\nhost: x\r\n\r\n\r\n0\r\n\r\n"),
       "HTTP/1.1 501"},
      {"chunked on two lines",
       "POST /any HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\ntransfer-encoding: chunked\r\n\r\n" +
           std::string("0\r\n\r\nGET /get HTTP/1.1\r\nhost: x\r\n\r\n"),
       "HTTP/1.1 400"},
  };
  // An answer must begin with the status line, which is what rfind at position 0 tests, and must
  // not contain "hello", the body of /get. In the smuggled bodies, 1e is 30, the exact length of
  // the inner GET with its host line and blank line, so a lenient reader would find a complete
  // request there. The connection must also be closed, or the leftover bytes could still be read
  // as a request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.send(c.request);
    std::string out;
    EXPECT_TRUE(client.read_to_end(out));  // closed by the server
    EXPECT_EQ(out.rfind(c.status_line, 0), 0u) << out;
    EXPECT_EQ(out.find("hello"), std::string::npos);  // nothing after the refusal was served
  }
}

// The head loop (and the body read after it) answer the same however the bytes are cut.
TEST_F(Http1Test, RequestsSplitAtEveryByteGetTheSameAnswers) {
  const std::string requests =
      "POST /json?x HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: 2\r\n\r\nok"
      "GET /any?second HTTP/1.1\r\nHost: x\r\nconnection: close\r\n\r\n";
  // A cut of 0 sends everything in one piece and gives the reference answer. Any other cut sends
  // the bytes before it, waits 2 ms, then sends the rest, so cuts fall inside the request line,
  // headers, line endings and body as well as between the two requests. The comparison is byte for
  // byte, so the answers must hold nothing that changes from run to run.
  auto exchange = [&](std::size_t cut) {
    RawClient c(server.port());
    if (cut != 0) {
      c.send(requests.substr(0, cut));
      std::this_thread::sleep_for(2ms);  // the server reads the first part on its own
    }
    c.send(requests.substr(cut));
    std::string out;
    c.read_to_end(out);
    return out;
  };
  const std::string whole = exchange(0);
  ASSERT_NE(whole.find("size=2"), std::string::npos) << whole;
  ASSERT_NE(whole.find("GET second"), std::string::npos) << whole;
  for (std::size_t cut = 1; cut < requests.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(exchange(cut), whole);
  }
}

TEST_F(Http1Test, WellFormedHeadsAreServed) {
  struct Case {
    const char* name;
    std::string head;  // request line and headers; "connection: close" and the blank line follow
    std::string body;
    const char* status_line;
    const char* answer;
  } cases[] = {
      {"absolute form", "GET http://127.0.0.1:8080/any?q=1 HTTP/1.1\r\nhost: 127.0.0.1:8080", "", "HTTP/1.1 200",
       "GET q=1"},
      {"absolute form, scheme in capitals", "GET HTTPS://example.com/get HTTP/1.1\r\nhost: example.com", "",
       "HTTP/1.1 200", "hello"},
      {"absolute form without a path", "DELETE http://x?k=v HTTP/1.1\r\nhost: x", "", "HTTP/1.1 404", ""},
      {"absolute form is routed by its path only", "GET http://x/get/ HTTP/1.1\r\nhost: x", "", "HTTP/1.1 404", ""},
      {"HTTP/1.0 without host", "GET /get HTTP/1.0", "", "HTTP/1.0 200", "hello"},
      {"empty host", "GET /get HTTP/1.1\r\nhost:", "", "HTTP/1.1 200", "hello"},
      {"host and port", "GET /get HTTP/1.1\r\nhost: api.example-1.test:443", "", "HTTP/1.1 200", "hello"},
      {"IPv6 literal", "GET /get HTTP/1.1\r\nhost: [::1]:8080", "", "HTTP/1.1 200", "hello"},
      {"escaped name", "GET /get HTTP/1.1\r\nhost: %41b.c", "", "HTTP/1.1 200", "hello"},
      {"chunked in capitals", "POST /any?c HTTP/1.1\r\nhost: x\r\ntransfer-encoding: Chunked", "3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200", "POST c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.send(c.head + "\r\nconnection: close\r\n\r\n" + c.body);
    std::string out;
    EXPECT_TRUE(client.read_to_end(out));
    EXPECT_EQ(out.rfind(c.status_line, 0), 0u) << out;
    auto body_at = out.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << out;
    // The test asks for a close and reads to the end, so everything after the first blank line is
    // the body. Comparing all of it also catches stray bytes after the answer.
    EXPECT_EQ(out.substr(body_at + 4), c.answer);
  }
}

// The head time counts from a head's first byte, however slowly the rest trickles in; the idle
// time before it is longer.
TEST(Http1HeadTimeTest, TricklingHeadsAreCutOffAtTheHeadTime) {
  auto probe = std::make_shared<Probe>();
  TestServer server{test_routes(probe), {.idle_timeout = 5s, .head_timeout = 300ms}};
  const std::string heads[] = {
      "GET /get HTTP/1.1\r\nhost: x\r\nx-slow: " + std::string(100, 'a') + "\r\n\r\n",
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",  // still a possible HTTP/2 preface while it trickles
      "PUT /any HTTP/1.1\r\nhost: x\r\nx-pad: " + std::string(100, 'b') + "\r\n\r\n",
  };
  for (const bool kept_alive : {false, true}) {
    for (const auto& head : heads) {
      // The HTTP/2 preface can come only at the start of a connection, so this head has no meaning
      // after an answered request.
      if (kept_alive && head.starts_with("PRI")) continue;
      SCOPED_TRACE(head.substr(0, 8) + (kept_alive ? " after a request" : " first"));
      RawClient c(server.port());
      if (kept_alive) {
        std::string first;
        c.send("GET /get HTTP/1.1\r\nhost: x\r\n\r\n");
        ASSERT_TRUE(c.read_until(first, "hello"));
      }
      auto start = std::chrono::steady_clock::now();
      bool closed = false;
      // Sends one byte, then waits in peer_closed, which sets the pace since the loop has no other
      // pause. At about 40 ms a byte the 24-byte preface takes roughly 960 ms and the others
      // several seconds, all beyond the head time of 300 ms. A timer restarted by each byte would
      // not run out, because every gap is far shorter than the limit.
      for (std::size_t i = 0; i < head.size() && !closed; ++i) {
        c.send(head.substr(i, 1));
        closed = c.peer_closed(40);
      }
      EXPECT_TRUE(closed);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
      std::string out;
      c.read_to_end(out);
      // On a kept-alive connection the first answer was already read into its own string, so a 200
      // found here would mean that the trickled head was served.
      EXPECT_EQ(out.find("HTTP/1.1 200"), std::string::npos) << out;
    }
  }
}

TEST(Http1HeadTimeTest, IdleTimeBeforeAHeadIsLongerThanTheHeadTime) {
  auto probe = std::make_shared<Probe>();
  // The sleeps of 400 ms lie between the two limits: longer than the head time of 150 ms, shorter
  // than the idle time of 2 s. The connection therefore survives only if waiting for a head's
  // first byte is charged to the idle time.
  TestServer server{test_routes(probe), {.idle_timeout = 2s, .head_timeout = 150ms}};
  RawClient c(server.port());
  std::this_thread::sleep_for(400ms);  // a fresh connection, nothing sent yet
  for (int i = 0; i < 2; ++i) {
    std::string out;
    c.send("GET /get HTTP/1.1\r\nhost: x\r\n\r\n");
    ASSERT_TRUE(c.read_until(out, "hello")) << i;
    std::this_thread::sleep_for(400ms);  // kept alive between requests
  }
  // A pipelined head that is already in full does not wait at all.
  std::string out;
  // The first answer takes 400 ms, more than the whole head time, while the second head already
  // lies in the buffer. A head clock that ran during the handler would cut off the second request.
  c.send("GET /slow?400 HTTP/1.1\r\nhost: x\r\n\r\nGET /get HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_TRUE(c.read_until(out, "hello")) << out;
  // ... and the slow answer before it did not use up the head time of the next one.
  out.clear();
  c.send("GET /get HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_TRUE(c.read_until(out, "hello")) << out;
  EXPECT_FALSE(c.peer_closed(0));
}

// Both silence and an unfinished head end in a close with no bytes written, so the client gets no
// error answer for a timeout. The upper bound of 2 s leaves room for a loaded machine.
TEST_F(Http1Test, IdleConnectionsAreClosedAfterTheHeaderTimeout) {
  for (std::string sent : {"", "GET /get HTTP/1.1\r\nhost: x\r\n"}) {
    SCOPED_TRACE(sent.empty() ? "idle" : "half a head");
    RawClient c(server.port());
    c.send(sent);
    auto start = std::chrono::steady_clock::now();
    std::string out;
    EXPECT_TRUE(c.read_to_end(out));
    EXPECT_EQ(out, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  // Between requests of a keep-alive connection the timer starts again.
  RawClient c(server.port());
  // Three pauses of 200 ms add up to 600 ms, twice the idle time, though each one is below it. The
  // later requests succeed only if every answer restarts the timer.
  for (int i = 0; i < 3; ++i) {
    std::string out;
    c.send("GET /get HTTP/1.1\r\nhost: x\r\n\r\n");
    ASSERT_TRUE(c.read_until(out, "hello"));
    std::this_thread::sleep_for(200ms);
  }
}

TEST_F(Http1Test, SlowReaderHoldsBackTheSource) {
  RawClient c(server.port());
  c.send("GET /stream?flood HTTP/1.1\r\nhost: x\r\n\r\n");
  std::this_thread::sleep_for(300ms);
  // Socket buffers take a few MiB; without back-pressure all 256 MiB would have been pulled.
  EXPECT_LT(probe->pulled.load(), 600);
  c.close();
  EXPECT_TRUE(wait_for(probe->destroyed, 2s));
}

TEST_F(Http1Test, ChunkedUploadOverTheLimitIs413) {
  RawClient c(server.port());
  std::string request = "POST /json HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n";
  c.send(request);
  std::string chunk(64 * 1024, ' ');
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  // 32 chunks of 65536 bytes would make exactly 2097152, the limit, so the 33rd is the one that
  // exceeds it. No last chunk is sent, so the server must refuse on the bytes counted so far and
  // cannot wait for the end of the body.
  for (int i = 0; i < 33; ++i) c.send(size + chunk + "\r\n");
  std::string out;
  c.read_to_end(out);
  EXPECT_EQ(out.rfind("HTTP/1.1 413", 0), 0u) << out.substr(0, 200);
  EXPECT_NE(out.find("Failed to buffer the request body: length limit exceeded"), std::string::npos);
}

// A bare HTTP/2 client that reads only when told to, so the server's flow control shows.
class SlowH2Client {
 public:
  // Registers the callbacks and queues the SETTINGS frame without sending it; the first get()
  // sends both preface and SETTINGS. No settings are given, so the protocol's default windows of
  // 65535 bytes hold. The session keeps `this` as its user pointer, so the object must stay where
  // it is.
  explicit SlowH2Client(unsigned short port) : socket_(port, 200) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(
        cbs, [](nghttp2_session*, const uint8_t* data, size_t len, int, void* user) -> ssize_t {
          static_cast<SlowH2Client*>(user)->socket_.send({reinterpret_cast<const char*>(data), len});
          return static_cast<ssize_t>(len);
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t len, void* user) {
          static_cast<SlowH2Client*>(user)->received += len;
          return 0;
        });
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~SlowH2Client() { nghttp2_session_del(session_); }

  // Queues the request and sends everything waiting. The local strings need not outlive the call,
  // since nghttp2 copies names and values when no flags forbid it.
  int32_t get(const std::string& path) {
    auto nv = [](const char* n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), std::strlen(n), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    static const std::string get = "GET", http = "http", host = "127.0.0.1";
    nghttp2_nv hdrs[] = {nv(":method", get), nv(":scheme", http), nv(":authority", host), nv(":path", path)};
    int32_t id = nghttp2_submit_request(session_, nullptr, hdrs, 4, nullptr, nullptr);
    nghttp2_session_send(session_);
    return id;
  }
  // Reads what has arrived (until a 200 ms lull) without granting more window.
  void read_without_window_updates() {
    std::string in;
    // The text searched for is not expected in the stream, so read_until returns when nothing more
    // arrives, not on a match.
    socket_.read_until(in, std::string(1, '\0') + "never");
    // Feeding the bytes to nghttp2 counts the data and may queue window updates, but they leave
    // the client only through nghttp2_session_send, which is not called here. The server therefore
    // stays stuck at the window it had.
    nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(in.data()), in.size());
  }
  // Cancels one stream and flushes the queue, so window updates held back earlier go out as well.
  // The connection stays open, which means the source must be destroyed because of the reset
  // alone.
  void reset(int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    nghttp2_session_send(session_);
  }

  std::size_t received = 0;

 private:
  RawClient socket_;
  nghttp2_session* session_ = nullptr;
};

// The answer heads are framed by the server itself; they must be the bytes Beast's serializer
// writes for the same answer (handler headers in order, then content-length and connection).
namespace framing {

namespace bhttp = boost::beast::http;

struct Answer {
  const char* name;
  unsigned status;
  HeaderList headers;
  std::string body;
};

// Each entry tests one rule of the head: repeated names kept in order, outer blanks trimmed, the
// handler's own framing headers replaced, a connection header merged, no body for 204 and 304, and
// a status without a known reason. The first entry also answers the closing request in every
// exchange, so moving it changes the test.
const Answer kAnswers[] = {
    {"json", 200, {{"content-type", "application/json"}, {"x-a", "1"}, {"x-a", "2"}}, R"({"ok":true})"},
    {"values trimmed as Beast stores them", 200, {{"x-pad", " \t v a l \t "}, {"x-empty", ""}}, "abc"},
    {"framing headers of the handler's dropped", 200, {{"content-length", "99"}, {"transfer-encoding", "gzip"}}, "xy"},
    {"framing header spelled otherwise", 200, {{"Content-Length", "99"}}, "xy"},
    {"handler's connection header", 200, {{"connection", "upgrade"}}, "up"},
    {"no content", 204, {{"x-n", "1"}}, ""},
    {"not modified", 304, {}, ""},
    {"unknown reason", 299, {}, "odd"},
    {"error", 503, {{"content-type", "text/plain"}}, "down"},
};

// The old way: a Beast message serialized by Beast.
std::string beast_bytes(Answer a, unsigned version, bool head_request, bool keep_alive) {
  Response r(a.status, a.headers, a.body);
  add_cors_headers(r);
  const bool no_body = head_request || a.status == 204 || a.status == 304;
  auto fill = [&](auto& m) {
    for (const auto& h : r.headers)
      if (h.name != "content-length" && h.name != "transfer-encoding") m.insert(h.name, h.value);
  };
  std::ostringstream os;
  if (no_body) {
    bhttp::response<bhttp::empty_body> m{static_cast<bhttp::status>(a.status), version};
    fill(m);
    // A HEAD answer announces the length its GET answer would have, while 204 and 304 carry no
    // length at all. The empty body type keeps the serializer from writing the content itself.
    if (head_request && a.status != 204 && a.status != 304) m.content_length(r.body.size());
    m.keep_alive(keep_alive);
    os << m;
  } else {
    bhttp::response<bhttp::string_body> m{static_cast<bhttp::status>(a.status), version};
    fill(m);
    m.content_length(r.body.size());
    m.body() = r.body;
    m.keep_alive(keep_alive);
    os << m;
  }
  return os.str();
}

std::vector<Route> answer_routes() {
  std::vector<Route> routes;
  for (const auto& a : kAnswers)
    routes.push_back({std::string("/") + a.name, any_method, [a](Request) -> net::awaitable<Response> {
                        co_return Response(a.status, a.headers, a.body);
                      }});
  return routes;
}

// Turns spaces and apostrophes into underscores, so "handler's connection header" becomes
// "handler_s_connection_header", which can stand in a request line. Two names that differ only in
// those characters would collide.
std::string encode_path(std::string name) {
  for (auto& c : name)
    if (c == ' ' || c == '\'') c = '_';
  return name;
}

}  // namespace framing

TEST(Http1FramingTest, AnswerHeadsMatchBeastsSerializer) {
  using framing::kAnswers;
  // Paths without spaces: the route names are rewritten the same way on both sides.
  std::vector<Route> routes = framing::answer_routes();
  for (auto& r : routes) r.path = framing::encode_path(r.path);
  TestServer server(std::move(routes));

  struct Request {
    const char* name;
    const char* method;
    const char* version;  // request line version
    const char* connection;  // request's connection header, or nullptr
    unsigned answer_version;
    bool keep_alive;
  } requests[] = {
      {"1.1 keep-alive", "GET", "HTTP/1.1", nullptr, 11, true},
      {"1.1 close", "GET", "HTTP/1.1", "close", 11, false},
      {"1.0", "GET", "HTTP/1.0", nullptr, 10, false},
      {"1.0 keep-alive", "GET", "HTTP/1.0", "keep-alive", 10, true},
      {"HEAD", "HEAD", "HTTP/1.1", nullptr, 11, true},
      {"POST", "POST", "HTTP/1.1", nullptr, 11, true},
  };
  // Sent right behind every tested request. If the connection is kept, this one is answered too
  // and then closes it; if not, its bytes must be ignored. The expected text grows by the /json
  // answer in the first case alone, so the comparison checks both the headers and whether the
  // server really kept the connection.
  const std::string last = "GET /json HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
  for (const auto& a : kAnswers) {
    for (const auto& q : requests) {
      SCOPED_TRACE(std::string(a.name) + " / " + q.name);
      std::string path = framing::encode_path(std::string("/") + a.name);
      std::string request = std::string(q.method) + " " + path + " " + q.version + "\r\nhost: x\r\n";
      if (q.connection) request += std::string("connection: ") + q.connection + "\r\n";
      request += "\r\n";
      std::string expected = framing::beast_bytes(a, q.answer_version, std::string_view(q.method) == "HEAD", q.keep_alive);
      if (q.keep_alive) expected += framing::beast_bytes(kAnswers[0], 11, false, false);
      RawClient c(server.port());
      c.send(request + last);
      std::string out;
      EXPECT_TRUE(c.read_to_end(out));
      EXPECT_EQ(out, expected);
    }
  }
}

TEST(H2Test, FlowControlHoldsBackTheSourceAndResetDestroysIt) {
  auto probe = std::make_shared<Probe>();
  TestServer server{test_routes(probe)};
  SlowH2Client client(server.port());
  const int32_t id = client.get("/stream?flood");
  client.read_without_window_updates();
  std::this_thread::sleep_for(100ms);
  // The stream's initial window is 65535 bytes: one 64 KiB chunk goes out, maybe one more waits.
  EXPECT_LE(client.received, 65535u);
  EXPECT_GT(client.received, 0u);
  // The source should have been pulled for the chunk being sent and perhaps a little ahead. A
  // session that queued chunks without regard to the window would have pulled many more in that
  // time.
  EXPECT_LE(probe->pulled.load(), 3);
  EXPECT_FALSE(probe->destroyed);
  client.reset(id);
  EXPECT_TRUE(wait_for(probe->destroyed, 2s));  // the connection itself stays open
}

// A bare HTTP/2 client driven step by step: requests with bodies of a given size (or none
// that never end), and what came back per stream.
class H2Client {
 public:
  // One type with two uses. Entries in sources_ describe the upload through the first three
  // fields, and entries in streams collect the answer in the others; a stream id may appear in
  // both maps.
  struct Stream {
    std::size_t to_send = 0;  // body bytes still to go
    bool open_ended = false;  // the body never ends (no END_STREAM)
    std::size_t sent = 0;
    unsigned status = 0;
    std::string body;
    bool closed = false;
  };

  // Unlike the slow client, this one sends its SETTINGS at once, so a test may pump a connection
  // that has no request. The callbacks reach the object through `this`. The callback table can be
  // deleted after the session is made because nghttp2 keeps its own copy.
  explicit H2Client(unsigned short port) : socket_(port) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(
        cbs, [](nghttp2_session*, const uint8_t* data, size_t len, int, void* user) -> ssize_t {
          static_cast<H2Client*>(user)->socket_.send({reinterpret_cast<const char*>(data), len});
          return static_cast<ssize_t>(len);
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
                uint8_t, void* user) {
          if (std::string_view(reinterpret_cast<const char*>(n), nl) == ":status")
            static_cast<H2Client*>(user)->streams[f->hd.stream_id].status =
                static_cast<unsigned>(std::stoul(std::string(reinterpret_cast<const char*>(v), vl)));
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
          static_cast<H2Client*>(user)->streams[id].body.append(reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, [](nghttp2_session*, int32_t id, uint32_t, void* user) {
      static_cast<H2Client*>(user)->streams[id].closed = true;
      return 0;
    });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, void* user) {
      if (f->hd.type == NGHTTP2_GOAWAY) static_cast<H2Client*>(user)->goaway = true;
      return 0;
    });
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    nghttp2_session_send(session_);
  }
  ~H2Client() { nghttp2_session_del(session_); }
  // The session holds a pointer to this object, so a copy would share one session whose callbacks
  // still wrote to the original, and both destructors would delete it.
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // A POST with a JSON content type and `body_bytes` of body; `open_ended`: the body starts
  // (with those bytes) and never ends. A GET when `method` says so, without a body.
  int32_t request(const std::string& method, const std::string& path, std::size_t body_bytes = 0,
                  bool open_ended = false) {
    auto nv = [](const char* n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), std::strlen(n), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    static const std::string http = "http", host = "127.0.0.1", json = "application/json";
    nghttp2_nv hdrs[] = {nv(":method", method), nv(":scheme", http), nv(":authority", host), nv(":path", path),
                         nv("content-type", json)};
    const bool with_body = body_bytes != 0 || open_ended;
    // The provider gets the raw address of this object. Moving the unique_ptr into sources_ leaves
    // that address unchanged, and it happens before anything is sent, so the callback finds the
    // object alive whenever it runs.
    auto pending = std::make_unique<Stream>();
    pending->to_send = body_bytes;
    pending->open_ended = open_ended;
    nghttp2_data_provider provider{};
    provider.source.ptr = pending.get();
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                nghttp2_data_source* source, void*) -> ssize_t {
      auto* st = static_cast<Stream*>(source->ptr);
      const std::size_t n = std::min(length, st->to_send);
      std::memset(buf, ' ', n);
      st->to_send -= n;
      st->sent += n;
      // With 10 bytes to send, the first call hands over 10. A normal body sets the end flag along
      // with them. An open-ended one does not, and its next call finds nothing and returns
      // DEFERRED, so nghttp2 stops asking and the stream stays half sent.
      if (st->to_send == 0) {
        if (st->open_ended) return n == 0 ? static_cast<ssize_t>(NGHTTP2_ERR_DEFERRED) : static_cast<ssize_t>(n);
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      }
      return static_cast<ssize_t>(n);
    };
    // content-type is the last header so that a request without a body can drop it by passing a
    // count of 4. A null provider makes nghttp2 end the stream with the headers.
    int32_t id = nghttp2_submit_request(session_, nullptr, hdrs, with_body ? 5 : 4, with_body ? &provider : nullptr,
                                        nullptr);
    sources_[id] = std::move(pending);
    nghttp2_session_send(session_);
    return id;
  }

  // Sends what flow control allows and reads what arrives, until `done` holds, the connection
  // ends, or `limit` passes. True when `done` held.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (closed || std::chrono::steady_clock::now() >= until) return false;
      nghttp2_session_send(session_);
      auto in = socket_.read_some(10);
      if (!in) {
        closed = true;
        // Goes back to test done() before giving up, so a caller waiting for `closed` itself gets
        // true, not false.
        continue;
      }
      nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(in->data()), in->size());
    }
    return true;
  }

  // Counts bytes handed to nghttp2 for DATA frames, which it requests only as far as the windows
  // allow. The sum therefore shows how much upload the server has permitted.
  std::size_t body_bytes_sent() const {
    std::size_t n = 0;
    for (const auto& [id, st] : sources_) n += st->sent;
    return n;
  }

  std::map<int32_t, Stream> streams;  // what came back
  bool goaway = false;
  bool closed = false;

 private:
  RawClient socket_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> sources_;
};

// The server must announce the close with GOAWAY and then close, also when a request body has
// stopped halfway or its answer came before the body ended. Such streams do not count as activity.
// The lower bound of 200 ms sits under the 300 ms limit because some of the idle time may have
// passed before the clock starts.
TEST(H2Test, IdleConnectionsGetGoawayAndAreClosed) {
  auto probe = std::make_shared<Probe>();
  TestServer server{test_routes(probe), {.idle_timeout = 300ms}};
  struct Case {
    const char* name;
    std::function<void(H2Client&)> start;
  } cases[] = {
      {"no stream at all", [](H2Client&) {}},
      {"after an answered request",
       [](H2Client& c) {
         int32_t id = c.request("GET", "/get");
         ASSERT_TRUE(c.pump([&] { return c.streams[id].closed; }, 2s));
         EXPECT_EQ(c.streams[id].body, "hello");
       }},
      {"a request body that stops arriving", [](H2Client& c) { c.request("POST", "/json", 10, true); }},
      {"a request answered before its body ends",
       [](H2Client& c) {
         int32_t id = c.request("POST", "/nowhere", 10, true);
         ASSERT_TRUE(c.pump([&] { return c.streams[id].status != 0; }, 2s));
         EXPECT_EQ(c.streams[id].status, 404u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2Client client(server.port());
    c.start(client);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.pump([&] { return client.closed; }, 3s));
    EXPECT_TRUE(client.goaway);
    EXPECT_GT(std::chrono::steady_clock::now() - start, 200ms);
  }
  // A stream being answered keeps its connection, however long the answer takes.
  H2Client client(server.port());
  // The handler takes 700 ms, more than twice the idle time, and no frame needs to pass meanwhile.
  // The connection must stay because an answer is still owed.
  int32_t id = client.request("GET", "/slow?700");
  EXPECT_TRUE(client.pump([&] { return client.streams[id].closed; }, 3s));
  EXPECT_EQ(client.streams[id].body, "slept 700");
  EXPECT_FALSE(client.goaway);
}

// Request bodies one connection makes the server hold are bounded: past the budget the client
// is held back by flow control, and nothing is refused.
TEST(H2Test, RequestBodiesHeldPerConnectionAreBounded) {
  auto probe = std::make_shared<Probe>();
  constexpr std::size_t kBudget = 256 * 1024, kBody = 1024 * 1024, kStreams = 6;
  TestServer server{test_routes(probe), {.h2_body_budget = kBudget}};
  H2Client client(server.port());
  std::vector<int32_t> ids;
  for (std::size_t i = 0; i < kStreams; ++i) ids.push_back(client.request("POST", "/held", kBody));
  // The handlers hold on to their bodies until the gate opens: the first stream may send its
  // whole body, the others only what their stream windows allow.
  EXPECT_TRUE(client.pump([&] { return client.body_bytes_sent() >= kBody; }, 5s));
  // The condition cannot hold, so this call just pumps for 300 ms and its result is ignored. It
  // gives a server without a bound time to take in more than it should.
  client.pump([] { return false; }, 300ms);  // what else flow control lets through
  // The numbers are 262144 for the budget, 1048576 for one whole body, and 6 times 65535, or
  // 393210, for the stream windows: 1703930 in all. Without a bound the six bodies would come to
  // 6291456 bytes.
  const std::size_t bound = kBudget + kBody + kStreams * 65535;
  EXPECT_LE(client.body_bytes_sent(), bound);
  EXPECT_FALSE(client.closed);
  probe->gate = true;
  auto all_done = [&] {
    for (int32_t id : ids)
      if (!client.streams[id].closed) return false;
    return true;
  };
  EXPECT_TRUE(client.pump(all_done, 10s));
  for (int32_t id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(client.streams[id].status, 200u);
    EXPECT_EQ(client.streams[id].body, "size=" + std::to_string(kBody));
  }
}

// Whole 2 MiB bodies on many streams of one connection at once, past a small budget.
TEST(H2Test, ConcurrentFullSizeBodiesAllGetThrough) {
  auto probe = std::make_shared<Probe>();
  // The budget is an eighth of a single body, so each body must be able to pass it while others
  // compete. If streams held budget and waited for more at the same time, the transfer would stop
  // and h2load would not report 24 successes.
  TestServer server{test_routes(probe), {.h2_body_budget = 256 * 1024}};
  const std::string path = ::testing::TempDir() + "/tollmark-h2-2mib";
  std::ofstream(path, std::ios::binary) << std::string(kJsonBodyLimit, ' ');
  auto res = test::h2load({"-c", "1", "-m", "8", "-n", "24", "-H", "content-type: application/json", "-d", path,
                           server.url("/json")});
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  EXPECT_NE(res.out.find("24 succeeded"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("status codes: 24 2xx"), std::string::npos) << res.out;
}

// Connections dealt out in turn to several contexts, each run by one thread: every request of
// a connection is served on the context that took the connection.
TEST(ListenTest, ConnectionsAreDealtToTheWorkersInTurn) {
  constexpr std::size_t kContexts = 3;
  struct Threads {
    std::vector<std::unique_ptr<net::io_context>> contexts;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    std::optional<net::ip::tcp::acceptor> acceptor;  // goes once the threads are done
    // Stops the contexts and joins the threads before any member is destroyed, also when an
    // assertion leaves the test early. Destruction then runs from the acceptor back to the
    // contexts, so the acceptor goes while its context still exists.
    ~Threads() {
      for (auto& c : contexts) c->stop();
      for (auto& t : threads) t.join();
    }
  } run;
  auto& contexts = run.contexts;
  std::vector<net::any_io_executor> workers;
  for (std::size_t i = 0; i < kContexts; ++i) {
    contexts.push_back(std::make_unique<net::io_context>(1));
    // Keeps run() from returning on a context that has no work yet. Without it the contexts that
    // wait for their first connection would finish at once, and connections dealt to them would
    // not be served.
    run.guards.push_back(net::make_work_guard(*contexts.back()));
    workers.emplace_back(contexts.back()->get_executor());
  }
  auto where = [&contexts]() -> std::string {
    for (std::size_t i = 0; i < contexts.size(); ++i)
      if (contexts[i]->get_executor().running_in_this_thread()) return std::to_string(i);
    return "elsewhere";
  };
  std::vector<Route> routes{{"/where", {"GET"}, [where](Request) -> net::awaitable<Response> {
                               // Records the context before and after a suspension. If the
                               // coroutine resumed elsewhere, the body would read like "1 then 2"
                               // and differ from the single digit expected.
                               std::string before = where();
                               co_await sleep_for(1ms);
                               Response r(200);
                               r.body = before + (where() == before ? "" : " then " + where());
                               co_return r;
                             }}};
  auto listening = listen(workers.front(), {net::ip::address_v4::loopback(), 0});
  ASSERT_TRUE(listening.has_value());
  // The acceptor is moved into `run` before serve takes it by reference, so it outlives the
  // threads that use it. Port 0 let the system choose a free port, which is read back on the next
  // line for the clients.
  auto& acceptor = run.acceptor.emplace(std::move(*listening));
  const auto port = acceptor.local_endpoint().port();
  auto router = std::make_shared<const Router>(std::move(routes));
  net::co_spawn(*contexts.front(), serve(acceptor, workers, router), [](std::exception_ptr, std::error_code) {});
  for (auto& c : contexts) run.threads.emplace_back([io = c.get()] { io->run(); });

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/where";
  // Counts connections across both protocols, because the turn goes on from one to the other. The
  // eight curl calls expect 0, 1, 2, 0, 1, 2, 0, 1, and the raw connection after them expects 8 %
  // 3, which is 2. A further connection opened in between would shift all later values.
  std::size_t accepted = 0;
  for (Protocol p : {Protocol::http1, Protocol::h2c}) {
    for (int n = 0; n < 4; ++n, ++accepted) {
      SCOPED_TRACE(testing::Message() << (p == Protocol::h2c ? "h2c" : "http1") << " connection " << n);
      Reply r = curl(p, {url});
      EXPECT_EQ(r.status, 200u);
      EXPECT_EQ(r.body, std::to_string(accepted % kContexts));
    }
  }
  {
    // Two requests on one connection: both on its context.
    RawClient c(port);
    const std::string get = "GET /where HTTP/1.1\r\nHost: x\r\n\r\n";
    c.send(get + get);
    const std::string body = std::to_string(accepted % kContexts);
    // Two blank lines mean two complete heads, and one more byte means that the second body has
    // arrived, since a context number here is one digit.
    auto answered_twice = [&](const std::string& out) {
      auto first = out.find("\r\n\r\n");
      auto second = first == std::string::npos ? first : out.find("\r\n\r\n", first + 4);
      return second != std::string::npos && out.size() > second + 4;
    };
    std::string out;
    while (!answered_twice(out)) {
      auto got = c.read_some(3000);
      if (!got || got->empty()) break;
      out += *got;
    }
    ASSERT_TRUE(answered_twice(out)) << out;
    auto first = out.find("\r\n\r\n");
    EXPECT_EQ(out.substr(first + 4, body.size()), body) << out;
    EXPECT_TRUE(out.ends_with("\r\n\r\n" + body)) << out;
  }
}

TEST(ListenTest, AddressInUseComesBackAsErrno) {
  net::io_context ioc;
  auto first = listen(ioc.get_executor(), {net::ip::address_v4::loopback(), 0});
  ASSERT_TRUE(first.has_value());
  // Reuses the port the system gave the first listener, which is still held by `first`. The error
  // must be the system's own code with its own text, so that callers can report it directly; 98 is
  // the Linux value for an address in use.
  auto second = listen(ioc.get_executor(), first->local_endpoint());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().value(), 98);
  EXPECT_EQ(second.error().category(), std::system_category());
  EXPECT_EQ(second.error().message(), "Address already in use");
}

}  // namespace
}  // namespace tollmark::http
