// Streamed chat completions through the real executable, over HTTP/1.1 and HTTP/2: the
// answer's head and bytes, the statistics it leaves, a cut upstream, a client that leaves, and
// an upstream that cannot be reached.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/gateway.hpp"
#include "e2e/process.hpp"
#include "support/fake_upstream.hpp"
#include "support/proxy_environment.hpp"

namespace tollmark::e2e {
namespace {

using namespace std::chrono_literals;
using tollmark::test::FakeUpstream;
using tollmark::test::joined;
using tollmark::test::RecordedRequest;
using tollmark::test::Reply;

// The body carries no stream_options, so a usage request seen upstream was put there by the
// gateway. Its model, gpt-x, is the name the log lines are expected to show.
constexpr const char* kStreamed = R"({"model":"gpt-x","stream":true,"messages":[{"role":"user","content":"hello"}]})";

// Two content events, then a usage event with empty choices, then the end marker. The cut test
// takes the first two by index, so the content events must stay in front; 11 and 5 reappear as the
// token statistics.
const std::vector<std::string> kEvents = {
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n",
    "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n",
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":5}}\n\n",
    "data: [DONE]\n\n",
};

// The value of "key":<number> inside the object that follows "section":{ in a /stats document.
std::string stat(const std::string& doc, const std::string& section, const std::string& key) {
  auto at = doc.find("\"" + section + "\":{");
  if (at == std::string::npos) return "?";
  // Searching from the section's position passes over an equal key in an earlier section.
  at = doc.find("\"" + key + "\":", at);
  if (at == std::string::npos) return "?";
  // Skips the key, its two quotes and the colon: for bypass_requests that is 15 + 3 = 18
  // characters. The value then runs to the next comma or closing brace, and is compared as text.
  at += key.size() + 3;
  return doc.substr(at, doc.find_first_of(",}", at) - at);
}

// The gateway's /stats document once `key` of `section` reads `value`, or the last one read
// when it does not within about half a second (the trace is recorded after the answer ends).
std::string stats_once(Gateway& gw, const std::string& section, const std::string& key, const std::string& value) {
  std::string stats;
  for (int i = 0; i < 50; ++i) {
    // Each round fetches a fresh document. The last one is returned even without a match, so that
    // the caller's failed expectation can print it.
    stats = fetch(gw.url("/stats")).body;
    if (stat(stats, section, key) == value) break;
    std::this_thread::sleep_for(10ms);
  }
  return stats;
}

class StreamRoute : public ::testing::TestWithParam<Protocol> {
 protected:
  StreamRoute() {
    tollmark::test::clear_proxy_environment();
  }
  // The first line is indented, so this text continues a mapping that must already be open before
  // it, while llm starts a section of its own.
  std::string yaml(const std::string& upstream_url) const {
    return "  upstream_url: \"" + upstream_url + "\"\nllm:\n  model: \"local-model\"\n";
  }
  // The options are a copy, so setting the protocol here leaves the caller's object alone; each
  // test body goes through this to run unchanged over both protocols.
  Fetched call(Gateway& gw, FetchOptions o) {
    o.protocol = GetParam();
    return fetch(gw.url("/v1/chat/completions"), o);
  }
  // A new fixture is built for each test, so recorded requests do not carry over. The Gateway is a
  // local of the test body and is therefore gone before this upstream is destroyed.
  FakeUpstream remote_;
};

TEST_P(StreamRoute, StreamedAnswerKeepsItsBytesAndHead) {
  remote_.set_script([](const RecordedRequest&) {
    Reply r = Reply::stream(kEvents, 5ms);
    r.headers.push_back({"x-ratelimit-remaining-tokens", "900"});
    r.headers.push_back({"x-request-id", "req-1"});
    return r;
  });
  Gateway gw(yaml(remote_.url("/v1")));
  ASSERT_TRUE(gw.ready());
  auto o = post_json(kStreamed);
  o.headers.push_back({"x-tollmark-bypass", "true"});  // no effect on a streamed request
  auto r = call(gw, o);
  EXPECT_TRUE(r.curl_error.empty()) << r.curl_error;
  EXPECT_EQ(r.status, 200);
  // The usage event reaches the client too, although the client did not ask for one.
  EXPECT_EQ(r.body, joined(kEvents));
  std::vector<std::string> names;
  // HTTP/2 has no transfer-encoding header, so it is left out to let one list serve both
  // protocols.
  for (const auto& n : r.header_names())
    if (n != "transfer-encoding") names.push_back(n);
  // The comparison covers order as well as names. x-request-id, which the upstream sent, must be
  // missing, while the rate limit header is passed on.
  EXPECT_EQ(names, (std::vector<std::string>{"content-type", "cache-control", "x-accel-buffering",
                                             "x-ratelimit-remaining-tokens", "access-control-allow-origin", "vary"}));
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_EQ(r.header("x-ratelimit-remaining-tokens"), "900");

  auto seen = remote_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].body.find(R"("stream_options":{"include_usage":true})"), std::string::npos) << seen[0].body;

  // The log comes from another process and may trail the answer, so the output is read only after
  // this wait succeeds.
  ASSERT_TRUE(gw.process().wait_for_stdout("Stream complete (model=gpt-x elapsed="));
  const std::string out = gw.process().out();
  EXPECT_NE(out.find("tollmark::server: Stream complete (model=gpt-x elapsed="), std::string::npos) << out;
  EXPECT_NE(out.find("s bytes=" + std::to_string(joined(kEvents).size()) + ")"), std::string::npos) << out;
  // Polling on one counter is enough: the checks below all read the same returned document.
  const std::string stats = stats_once(gw, "remote", "stream_requests", "1");
  EXPECT_EQ(stat(stats, "remote", "stream_requests"), "1") << stats;
  EXPECT_EQ(stat(stats, "remote", "stream_input_tokens"), "11") << stats;
  EXPECT_EQ(stat(stats, "remote", "stream_output_tokens"), "5") << stats;
  EXPECT_EQ(stat(stats, "remote", "bypass_requests"), "0") << stats;
  EXPECT_NE(stats.find("\"x-ratelimit-remaining-tokens\":\"900\""), std::string::npos) << stats;
}

TEST_P(StreamRoute, CutUpstreamEndsTheAnswerAbnormally) {
  remote_.set_script([](const RecordedRequest&) {
    // Only the content events are scripted, so neither usage nor the end marker comes before the
    // cut.
    Reply r = Reply::stream({kEvents[0], kEvents[1]}, 5ms);
    r.cut = true;
    return r;
  });
  Gateway gw(yaml(remote_.url("/v1")));
  ASSERT_TRUE(gw.ready());
  auto r = call(gw, post_json(kStreamed));
  // By now the answer's head may already be sent, so the failure has to show as a broken transfer
  // and not as a status.
  EXPECT_FALSE(r.curl_error.empty()) << "the client saw a complete answer";
  ASSERT_TRUE(gw.process().wait_for_stdout("Stream mid-response disconnect (model=gpt-x elapsed="));
  const std::string stats = stats_once(gw, "remote", "stream_mid_errors", "1");
  EXPECT_EQ(stat(stats, "remote", "stream_mid_errors"), "1") << stats;
}

TEST_P(StreamRoute, UnreachableUpstreamAnswers502AndProbes) {
  // Nothing in this test listens on the port, so the connection fails before any event exists and
  // the gateway can still answer with a status and a JSON error.
  const unsigned short dead = free_port();
  Gateway gw(yaml("http://127.0.0.1:" + std::to_string(dead) + "/v1"));
  ASSERT_TRUE(gw.ready());
  auto r = call(gw, post_json(kStreamed));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_NE(r.body.find("Upstream error: Failed to call upstream: "), std::string::npos) << r.body;
  EXPECT_TRUE(gw.process().wait_for_stdout("Stream connect failed (model=gpt-x elapsed="));
  EXPECT_TRUE(gw.process().wait_for_stdout("TCP probe 127.0.0.1:" + std::to_string(dead) + ":443 → unreachable: "));
}

// Runs the three parameterized tests once for each protocol, six in all.
INSTANTIATE_TEST_SUITE_P(Protocols, StreamRoute, ::testing::Values(Protocol::http1, Protocol::h2c),
                         test::ProtocolName());

// A client that reads the first event and closes its connection: the gateway lets go of the
// upstream at once and counts the stream without an error.
TEST(StreamClientGone, UpstreamIsClosedPromptly) {
  tollmark::test::clear_proxy_environment();
  FakeUpstream remote([](const RecordedRequest&) {
    // A hundred events at 100ms would last about ten seconds, far longer than the one second
    // allowed below, so a close seen in time cannot be the stream's natural end.
    std::vector<std::string> many(100, kEvents[0]);
    return Reply::stream(many, 100ms);
  });
  Gateway gw("  upstream_url: \"" + remote.url("/v1") + "\"\n");
  ASSERT_TRUE(gw.ready());
  // A plain socket lets the test close in the middle of an answer.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(gw.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string body = kStreamed;
  const std::string req = "POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                          "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  // One read may bring just the head, or split the marker, so the search covers everything
  // received so far. A closed or failed connection gives n <= 0 and ends the test.
  while (got.find("data: ") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_TRUE(remote.wait_until([&] { return remote.connections_closed() == 1; }, 1s)) << "upstream still connected";
  const std::string stats = stats_once(gw, "remote", "stream_requests", "1");
  EXPECT_EQ(stat(stats, "remote", "stream_requests"), "1") << stats;
  // A client that leaves still counts as a stream, but not as a mid-stream error, unlike the cut
  // upstream above.
  EXPECT_EQ(stat(stats, "remote", "stream_mid_errors"), "0") << stats;
  // The absence of a log line means something only once the stream has been recorded, which the
  // counter above establishes.
  EXPECT_EQ(gw.process().out().find("Stream mid-response disconnect"), std::string::npos);
}

}  // namespace
}  // namespace tollmark::e2e
