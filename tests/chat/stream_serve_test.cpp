// Streamed answers through the HTTP server, over HTTP/1.1 and HTTP/2: many streams at once
// byte for byte, an upstream break ending the answer abnormally, a client that goes away or
// resets its stream cancelling the upstream, and a slow reader pausing the upstream.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chat/h2_test_client.hpp"
#include "chat/stream_harness.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "support/fake_upstream.hpp"
#include "support/protocol.hpp"

namespace tollmark::chat {
namespace {

using namespace std::chrono_literals;
using stream_test::LogCapture;
using stream_test::StreamHarness;
using test::FakeUpstream;
using test::joined;
using test::RecordedRequest;
using test::Reply;

using test::Protocol;

// Sends streamed chat requests from real clients through the harness's server to a fake upstream,
// then checks the bytes received, the traces, the statistics, the log and the upstream's
// connections. A marker in the user message ties the ends together: the upstream script reads it
// back and builds its events from it, so a test can rebuild the expected answer. The marker is
// pasted into the JSON unescaped and must contain no quotes or backslashes. exchange hides the
// protocol, using libcurl for HTTP/1.1 and H2TestClient for HTTP/2. A test sets the upstream's
// script before it sends anything.
std::string request_body(const std::string& marker) {
  return R"({"model":"gpt-x","stream":true,"messages":[{"role":"user","content":")" + marker + R"("}]})";
}

// The marker the client put in its message, as the fake upstream sees it.
std::string marker_of(const RecordedRequest& r) {
  // The search runs over the raw JSON. The "stream" key earlier in the body does not match because
  // no dash follows it, and the marker ends at the closing quote of the message, so "stream-7"
  // comes back whole.
  auto at = r.body.find("stream-");
  if (at == std::string::npos) return "?";
  return r.body.substr(at, r.body.find('"', at) - at);
}

// Returns count + 1 pieces: one per content event, then a last piece that holds both the usage
// event and [DONE]. The number n keeps events distinct once the letters repeat after 26.
std::vector<std::string> events_for(const std::string& marker, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i)
    out.push_back("data: {\"id\":\"" + marker + "\",\"n\":" + std::to_string(i) + ",\"choices\":[{\"delta\":" +
                  "{\"content\":\"" + std::string(40, static_cast<char>('a' + i % 26)) + "\"}}]}\n\n");
  // The completion count equals the number of content events, which lets a test predict the token
  // statistics: 40 streams of 20 events must add up to 800.
  out.push_back("data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":" + std::to_string(count) +
                "}}\n\ndata: [DONE]\n\n");
  return out;
}

// One streamed request through libcurl.
struct CurlStream {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  // libcurl does not copy the data given as CURLOPT_POSTFIELDS, so the body has to live in this
  // object until the transfer is over.
  std::string payload;
  std::string body;
  // With the default npos the size check in on_data does not trigger, so the transfer runs to its
  // end.
  std::size_t abort_after = std::string::npos;  // abort the transfer once this much arrived
  CURLcode result = CURLE_OK;
  bool done = false;
  std::chrono::steady_clock::time_point aborted_at{};

  CurlStream(const std::string& url, Protocol protocol, std::string json) : payload(std::move(json)) {
    easy = curl_easy_init();
    headers = curl_slist_append(headers, "content-type: application/json");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // An empty proxy string also overrides proxy variables from the environment, which could
    // otherwise divert the loopback request.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    // Prior knowledge makes libcurl speak HTTP/2 from the first byte on a plain connection, with
    // no upgrade request.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                     protocol == Protocol::h2c ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlStream::on_data);
    // libcurl keeps this address for the callback, so the object must stay where it is. Copying is
    // deleted, and exchange holds the objects through pointers.
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    // Lets run_all get from a finished easy handle back to its CurlStream.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    if (std::getenv("STREAM_TEST_VERBOSE")) curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
  }
  ~CurlStream() {
    // The easy handle refers to the header list, so the handle goes first and the list after it.
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  CurlStream(const CurlStream&) = delete;
  CurlStream& operator=(const CurlStream&) = delete;

  long status() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  static std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<CurlStream*>(user);
    // The data is stored before the limit is checked, so an aborted body can be longer than
    // abort_after.
    self->body.append(data, size * n);
    if (self->body.size() >= self->abort_after) {
      self->aborted_at = std::chrono::steady_clock::now();
      // A return value that differs from the size offered makes libcurl end the transfer with a
      // write error, so result is not CURLE_OK and exchange reports the answer as not clean.
      return 0;  // aborts this transfer
    }
    return size * n;
  }
};

// Runs the transfers side by side, each on a connection of its own, until all ended.
void run_all(const std::vector<CurlStream*>& streams, std::chrono::milliseconds limit = 20s) {
  CURLM* multi = curl_multi_init();
  // Turns off multiplexing, so transfers to the same host do not share a connection.
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
  for (auto* s : streams) curl_multi_add_handle(multi, s->easy);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Starts at 1 so that the loop is entered; curl_multi_perform then stores the real number of
  // transfers still running.
  int running = 1;
  while (running > 0 && std::chrono::steady_clock::now() < deadline) {
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CurlStream* s = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&s));
      s->result = m->data.result;
      s->done = true;
    }
    // Sleeps until a socket is ready, for at most 50 ms, so the deadline is still checked
    // regularly when nothing arrives.
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  // The easy handles have to leave the multi handle before it is cleaned up. They stay usable
  // afterwards, and exchange still asks them for the status code.
  for (auto* s : streams) curl_multi_remove_handle(multi, s->easy);
  curl_multi_cleanup(multi);
}

// What one streamed request through the server gave the client.
struct Outcome {
  int status = 0;
  std::string body;
  bool clean = false;  // the answer reached its proper end
  std::chrono::steady_clock::time_point aborted_at{};
};

// Sends each body as a streamed chat request at once: over HTTP/1.1 on a connection each
// (libcurl), over HTTP/2 as streams of one connection. The request at `abort_index` is given up
// (connection closed, or stream reset) once `abort_after` bytes of its answer arrived.
std::vector<Outcome> exchange(Protocol protocol, unsigned short port, const std::vector<std::string>& bodies,
                              std::size_t abort_index = std::string::npos, std::size_t abort_after = 1) {
  std::vector<Outcome> out(bodies.size());
  if (protocol == Protocol::http1) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
    // The streams are held by pointer because libcurl has their addresses; growing a vector of
    // plain objects would move them.
    std::vector<std::unique_ptr<CurlStream>> streams;
    std::vector<CurlStream*> raw;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      streams.push_back(std::make_unique<CurlStream>(url, protocol, bodies[i]));
      // The default abort_index of npos matches no position, so no request is given up.
      if (i == abort_index) streams.back()->abort_after = abort_after;
      raw.push_back(streams.back().get());
    }
    run_all(raw);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      // libcurl reports an error when a chunked answer stops without its last chunk, so a broken
      // upstream shows up here as not clean.
      out[i] = {static_cast<int>(streams[i]->status()), streams[i]->body, streams[i]->result == CURLE_OK,
                streams[i]->aborted_at};
    }
    return out;
  }
  stream_test::H2TestClient client(port);
  std::vector<int32_t> ids;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    ids.push_back(client.post("/v1/chat/completions", bodies[i]));
    if (i == abort_index) client.stream(ids.back()).reset_after = abort_after;
  }
  client.run(20s);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    auto& s = client.stream(ids[i]);
    // A clean HTTP/2 answer needs all three: the stream closed, it closed without an error code,
    // and this client did not reset it.
    out[i] = {s.status, s.body, s.closed && s.error_code == NGHTTP2_NO_ERROR && !s.reset_sent, s.reset_at};
  }
  return out;
}

// The count includes the entries "." and ".." and the descriptor opened for the listing itself.
// These are the same on each call, so two counts can be compared, though the number is not the
// exact count of open files.
std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

class ServeFixture : public ::testing::Test {
 protected:
  ServeFixture() {
    Config c;
    c.server.upstream_url = upstream_.url("/v1");
    harness_ = std::make_unique<StreamHarness>(std::move(c), 4);
    port_ = harness_->serve();
  }

  LogCapture log_;
  FakeUpstream upstream_;
  // Declared after the log capture and the upstream, so it is destroyed before them, and its
  // threads are joined while both still exist.
  std::unique_ptr<StreamHarness> harness_;
  unsigned short port_ = 0;
};

class StreamServeTest : public ServeFixture, public ::testing::WithParamInterface<Protocol> {};
using ServeTest = ServeFixture;

// Each stream carries its own marker, so bytes that ended up in another stream's answer would
// break the comparison even if the lengths agreed.
TEST_P(StreamServeTest, ManyStreamsAtOnceArriveByteForByte) {
  constexpr int kStreams = 40;
  upstream_.set_script([](const RecordedRequest& r) { return Reply::stream(events_for(marker_of(r), 20), 2ms); });
  std::vector<std::string> bodies;
  for (int i = 0; i < kStreams; ++i) bodies.push_back(request_body("stream-" + std::to_string(i)));
  auto got = exchange(GetParam(), port_, bodies);
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(got[i].clean);
    EXPECT_EQ(got[i].status, 200);
    // Comparing inside EXPECT_TRUE prints just the received size on a mismatch, not two long
    // bodies.
    EXPECT_TRUE(got[i].body == joined(events_for("stream-" + std::to_string(i), 20))) << got[i].body.size();
  }
  // The client can see the end of its answer before the trace is recorded. RecordingSink updates
  // the statistics before it stores the trace, so once 40 traces are there the numbers read below
  // are complete.
  ASSERT_TRUE(harness_->wait_for_traces(kStreams));
  const Stats s = harness_->stats();
  EXPECT_EQ(s.remote_stream_requests, static_cast<std::uint64_t>(kStreams));
  EXPECT_EQ(s.remote_stream_output_tokens, 20u * kStreams);
  EXPECT_EQ(log_.count("Stream complete (model=gpt-x"), static_cast<std::size_t>(kStreams));
}

TEST_P(StreamServeTest, UpstreamBreakEndsTheAnswerAbnormally) {
  // Four pieces are built but the script sends two and then cuts the connection, so neither the
  // usage event nor [DONE] reaches the gateway. What came before the break must still be
  // delivered.
  const auto events = events_for("stream-cut", 3);
  upstream_.set_script([&](const RecordedRequest&) {
    Reply r = Reply::stream({events[0], events[1]}, 5ms);
    r.cut = true;
    return r;
  });
  auto got = exchange(GetParam(), port_, {request_body("stream-cut")});
  EXPECT_FALSE(got[0].clean);  // no last chunk (HTTP/1.1) or a reset stream (HTTP/2)
  EXPECT_EQ(got[0].body, events[0] + events[1]);
  ASSERT_TRUE(harness_->wait_for_traces(1));
  EXPECT_EQ(harness_->traces()[0].error, "stream_mid_disconnect");
  EXPECT_EQ(log_.count("Stream mid-response disconnect (model=gpt-x"), 1u);
  EXPECT_EQ(harness_->stats().remote_stream_mid_errors, 1u);
}

TEST_P(StreamServeTest, ClientGoneMidStreamCancelsTheUpstream) {
  // Fifty events at 100 ms apart take about five seconds, so an upstream connection closed within
  // one second was cancelled and did not simply finish.
  upstream_.set_script([](const RecordedRequest& r) { return Reply::stream(events_for(marker_of(r), 50), 100ms); });
  // Taken once the server is listening and before the exchange, so the baseline already includes
  // the harness's own descriptors.
  const std::size_t fds_before = open_descriptors();
  {
    auto got = exchange(GetParam(), port_, {request_body("stream-gone")}, 0, 1);
    EXPECT_FALSE(got[0].clean);
    ASSERT_TRUE(upstream_.wait_until([&] { return upstream_.connections_closed() == 1; }, 1s))
        << "upstream still connected";
    EXPECT_LT(std::chrono::steady_clock::now() - got[0].aborted_at, 1s);
  }
  ASSERT_TRUE(harness_->wait_for_traces(1));
  // A client that leaves gets its own trace error and is kept apart from upstream failures: the
  // mid-stream error count stays at 0 and neither the disconnect nor the completion line is
  // logged.
  EXPECT_EQ(harness_->traces()[0].error, "stream_dropped");
  EXPECT_EQ(harness_->stats().remote_stream_mid_errors, 0u);
  EXPECT_EQ(log_.count("Stream mid-response disconnect"), 0u);
  EXPECT_EQ(log_.count("Stream complete"), 0u);
  // Every socket of the exchange is closed again.
  for (int i = 0; i < 100 && open_descriptors() != fds_before; ++i) std::this_thread::sleep_for(10ms);
  // Sockets are closed on the harness's and the upstream's threads, so the loop above allows up to
  // a second (100 waits of 10 ms) before this final check.
  EXPECT_EQ(open_descriptors(), fds_before);
}

INSTANTIATE_TEST_SUITE_P(Protocols, StreamServeTest, ::testing::Values(Protocol::http1, Protocol::h2c),
                         test::ProtocolName());

TEST_F(ServeTest, ResetStreamIsCancelledWhileItsNeighbourGoesOn) {
  // Ten events 30 ms apart keep both streams running for about 300 ms, so the reset after the
  // first byte of one lands while the other is still in progress.
  upstream_.set_script([](const RecordedRequest& r) { return Reply::stream(events_for(marker_of(r), 10), 30ms); });
  auto got = exchange(Protocol::h2c, port_, {request_body("stream-reset"), request_body("stream-kept")}, 0, 1);
  EXPECT_FALSE(got[0].clean);
  EXPECT_TRUE(got[1].clean);
  EXPECT_EQ(got[1].body, joined(events_for("stream-kept", 10)));
  ASSERT_TRUE(harness_->wait_for_traces(2));
  std::vector<std::optional<std::string>> errors;
  for (const auto& t : harness_->traces()) errors.push_back(t.error);
  // The two traces can arrive in either order, so the errors are counted and not looked up by
  // index.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), std::optional<std::string>("stream_dropped")), 1);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), std::nullopt), 1);
  EXPECT_EQ(upstream_.connections_closed(), 1u);  // the reset stream's; the other is pooled
}

TEST_F(ServeTest, ClientGoneBeforeTheAnswerHeadRecordsNothing) {
  // HTTP/2: the reset stream cancels the flow while it waits for the upstream's head.
  upstream_.set_script([](const RecordedRequest& r) {
    Reply reply = Reply::stream(events_for(marker_of(r), 2), 1ms);
    reply.head_delay = 3000ms;
    return reply;
  });
  stream_test::H2TestClient client(port_);
  const int32_t id = client.post("/v1/chat/completions", request_body("stream-early"));
  // 300 ms is enough to get the request to the upstream and far less than the 3000 ms head delay,
  // so the reset comes while the gateway still waits for the head.
  client.run(300ms);
  // Without this check the test could pass with no request ever reaching the upstream, since the
  // absence of traces would prove nothing.
  ASSERT_EQ(upstream_.request_count(), 1u);
  client.reset(id);
  client.run(100ms);
  ASSERT_TRUE(upstream_.wait_until([&] { return upstream_.connections_closed() == 1; }, 1s))
      << "upstream still connected";
  // Gives a trace that was wrongly recorded time to show up before the list is checked for being
  // empty.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(harness_->traces().empty());
  EXPECT_EQ(log_.count("ERROR"), 0u) << log_.text();
}

// A raw HTTP/1.1 client that stops reading: the upstream must stall rather than the gateway
// buffering the whole answer.
TEST_F(ServeTest, SlowReaderPausesTheUpstream) {
  constexpr std::size_t kPiece = 64 * 1024, kPieces = 768;  // 48 MiB in all
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < kPieces; ++i) pieces.push_back(std::string(kPiece, static_cast<char>('a' + i % 26)));
  const std::string expected = joined(pieces);
  // With no delay between the pieces, back-pressure from the gateway is what can slow the upstream
  // down.
  upstream_.set_script([&](const RecordedRequest&) { return Reply::stream(pieces, 0ms); });

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Set before connecting, so that the kernel on the client side holds little of the answer and
  // the stall reaches the gateway soon.
  int small = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string body = request_body("stream-slow");
  // Asking for the connection to be closed lets the later read loop take the end of the connection
  // as the end of the answer.
  const std::string req = "POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                          "content-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[65536];
  // Reading the first 100000 bytes makes sure the answer is well under way before the reader
  // pauses.
  while (got.size() < 100000) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  // Stop reading for a while: what the upstream managed to write stays bounded.
  std::this_thread::sleep_for(500ms);
  const std::uint64_t written = upstream_.body_bytes_written();
  RecordProperty("upstream_bytes_while_paused", std::to_string(written));
  // The limit leaves room for socket buffers and whatever the gateway holds, yet is well under the
  // 48 MiB that would be written if nothing held the upstream back.
  EXPECT_LT(written, 20u * 1024 * 1024) << "the gateway kept reading from the upstream";
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // De-chunk the answer and compare.
  const auto head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  std::string dechunked;
  std::size_t pos = head_end + 4;
  for (;;) {
    const auto line_end = got.find("\r\n", pos);
    ASSERT_NE(line_end, std::string::npos);
    // The size line is hexadecimal: a chunk of 65536 bytes is announced as 10000. A size of 0
    // marks the end of the body.
    const std::size_t size = std::stoul(got.substr(pos, line_end - pos), nullptr, 16);
    if (size == 0) break;
    dechunked.append(got, line_end + 2, size);
    // Steps over the line break after the size, the data, and the line break that closes the
    // chunk. A wrong step would make the next size line unreadable.
    pos = line_end + 2 + size + 2;
  }
  EXPECT_EQ(dechunked.size(), expected.size());
  EXPECT_TRUE(dechunked == expected);
  EXPECT_TRUE(harness_->wait_for_traces(1));
}

// HTTP/2: a stream whose client stops reading holds the upstream back by flow control.
TEST_F(ServeTest, SlowHttp2ReaderPausesTheUpstream) {
  constexpr std::size_t kPiece = 64 * 1024, kPieces = 512;  // 32 MiB in all
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < kPieces; ++i) pieces.push_back(std::string(kPiece, static_cast<char>('A' + i % 26)));
  const std::string expected = joined(pieces);
  upstream_.set_script([&](const RecordedRequest&) { return Reply::stream(pieces, 0ms); });
  stream_test::H2TestClient client(port_);
  const int32_t id = client.post("/v1/chat/completions", request_body("stream-slow"));
  // This client handles traffic inside its run calls. Between this one and the next it reads
  // nothing, so the stream's flow-control window stays used up during the sleep.
  client.run_until([&] { return client.stream(id).body.size() >= 100000; }, 5s);
  ASSERT_GE(client.stream(id).body.size(), 100000u);
  std::this_thread::sleep_for(500ms);
  RecordProperty("upstream_bytes_while_paused", std::to_string(upstream_.body_bytes_written()));
  // The limit is half of the 32 MiB answer, so a gateway that read on regardless would go past it.
  EXPECT_LT(upstream_.body_bytes_written(), 16u * 1024 * 1024) << "the gateway kept reading from the upstream";
  // Reading resumes here, and the rest must arrive complete and in order, which shows that the
  // pause lost nothing.
  EXPECT_TRUE(client.run(20s));
  EXPECT_EQ(client.stream(id).error_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(client.stream(id).body.size(), expected.size());
  EXPECT_TRUE(client.stream(id).body == expected);
}

}  // namespace
}  // namespace tollmark::chat
