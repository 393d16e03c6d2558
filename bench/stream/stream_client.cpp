// Client for the streaming benchmark. Sends streamed chat requests over HTTP/1.1 (one connection
// per stream) or HTTP/2 cleartext (up to 100 streams per connection) and checks every answer's
// bytes by hash against the stream the mock upstream sends.
//
//   stream_client ttfb h1|h2 PORT COUNT          sequential one-event streams on one connection:
//                                                 time to first body byte, "p50_us p90_us"
//   stream_client load h1|h2 PORT STREAMS EVENTS  all streams at once:
//                                                 "ok=N bad=M bytes=B secs=S"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "sse_events.hpp"

namespace net = boost::asio;
using tcp = net::ip::tcp;
using clock_type = std::chrono::steady_clock;
// Makes a failed operation a value to test, so a broken connection ends one stream's coroutine
// without an exception.
constexpr auto tok = net::as_tuple(net::use_awaitable);

// The defaults describe a failure. A stream that stops early for whatever reason is therefore
// counted as bad without extra code.
struct Outcome {
  bool ok = false;
  std::uint64_t hash = 0;
  std::uint64_t bytes = 0;
  clock_type::duration ttfb{};
};

// The request; the model picks the mock behind the gateway ("gpt-fast": first event at once).
std::string body_for(int events, const std::string& model = "gpt-bench") {
  // max_tokens carries the number of events wanted. The mock searches for the key with its colon
  // directly attached, so no space may be put between them.
  return R"({"model":")" + model + R"(","stream":true,"max_tokens":)" + std::to_string(events) +
         R"(,"messages":[{"role":"user","content":"hello"}]})";
}

// ---- HTTP/1.1

net::awaitable<Outcome> h1_exchange(tcp::socket& sock, const std::string& body) {
  Outcome out;
  const std::string req = "POST /v1/chat/completions HTTP/1.1\r\nhost: bench\r\ncontent-type: application/json\r\n"
                          "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // Started before the request is written, so the time to first byte includes sending it.
  const auto start = clock_type::now();
  auto [wec, wn] = co_await net::async_write(sock, net::buffer(req), tok);
  if (wec) co_return out;
  std::string buf;
  char tmp[16384];
  // Appends whatever has arrived to buf and reports false on an error or a closed connection.
  // Callers loop on it, because one read may bring part of a chunk or several.
  auto more = [&]() -> net::awaitable<bool> {
    auto [ec, n] = co_await sock.async_read_some(net::buffer(tmp), tok);
    if (ec) co_return false;
    buf.append(tmp, n);
    co_return true;
  };
  std::size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!co_await more()) co_return out;
  if (buf.compare(0, 12, "HTTP/1.1 200") != 0) co_return out;
  // Only the head is dropped; body bytes that came in the same read stay for the chunk loop.
  buf.erase(0, head_end + 4);
  tollmark::bench::Fnv fnv;
  bool first = true;
  for (;;) {
    std::size_t line_end;
    while ((line_end = buf.find("\r\n")) == std::string::npos)
      if (!co_await more()) co_return out;
    // Parsing stops at the CR, so "63" followed by CRLF gives 99.
    const std::size_t size = std::strtoul(buf.c_str(), nullptr, 16);
    // Waits for the size line, its CRLF, the data and the CRLF after the data. With line_end 2 and
    // size 99 that is 105 bytes.
    while (buf.size() < line_end + 2 + size + 2)
      if (!co_await more()) co_return out;
    // The wait above has already ensured that the last chunk's two line ends are in buf, so both
    // can be erased together.
    if (size == 0) {
      buf.erase(0, line_end + 4);
      break;
    }
    // Taken when the first non-empty chunk is complete in the buffer.
    if (first) {
      out.ttfb = clock_type::now() - start;
      first = false;
    }
    // Only the payload is hashed, not the chunk framing, so the result does not depend on how the
    // stream was cut into chunks on its way.
    fnv.add(std::string_view(buf).substr(line_end + 2, size));
    out.bytes += size;
    buf.erase(0, line_end + 2 + size + 2);
  }
  out.hash = fnv.h;
  // Reached only after the zero-size chunk, so a truncated answer keeps ok false.
  out.ok = true;
  co_return out;
}

// The endpoint and body are taken by value because the coroutine runs after the spawning loop has
// moved on. The Outcome is only pointed to and must outlive the io_context run.
net::awaitable<void> h1_stream(tcp::endpoint ep, std::string body, Outcome* out, std::atomic<int>* left) {
  tcp::socket sock(co_await net::this_coro::executor);
  auto [ec] = co_await sock.async_connect(ep, tok);
  if (!ec) {
    sock.set_option(tcp::no_delay(true));
    *out = co_await h1_exchange(sock, body);
  }
  (void)left;
}

// ---- HTTP/2

struct H2Conn {
  // The session stores the address of this object for its callbacks, so an H2Conn must stay where
  // it was constructed.
  nghttp2_session* session = nullptr;
  struct S {
    Outcome* out;
    std::string payload;
    std::size_t sent = 0;
    clock_type::time_point start;
    tollmark::bench::Fnv fnv;
    bool first = true;
    bool status_ok = false;
  };
  // Entries remain after their stream closes. Map insertion leaves references to other entries
  // valid, and HTTP/2 does not reuse stream ids on a connection.
  std::map<int32_t, S> streams;
  // Streams submitted but not yet closed; h2_pump runs until this reaches zero.
  int open = 0;

  // Copies the next piece of the request body, at most len bytes, and remembers the position in
  // sent. The end flag is set on the same call that delivers the last bytes, which closes the
  // request side of the stream.
  static ssize_t read_cb(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                         nghttp2_data_source*, void* user) {
    auto& s = static_cast<H2Conn*>(user)->streams.at(id);
    const std::size_t n = std::min(len, s.payload.size() - s.sent);
    std::memcpy(buf, s.payload.data() + s.sent, n);
    s.sent += n;
    if (s.sent == s.payload.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  // Called once for each header field; only the status matters here, and close_cb uses it to judge
  // the stream.
  static int header_cb(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nl, const uint8_t* value,
                       size_t vl, uint8_t, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    if (std::string_view((const char*)name, nl) == ":status")
      c->streams.at(f->hd.stream_id).status_ok = std::string_view((const char*)value, vl) == "200";
    return 0;
  }
  // May be called many times per stream with pieces of arbitrary length. The running hash makes
  // the cuts irrelevant, and the first call fixes the time to first byte.
  static int data_cb(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto& s = static_cast<H2Conn*>(user)->streams.at(id);
    if (s.first) {
      s.out->ttfb = clock_type::now() - s.start;
      s.first = false;
    }
    s.fnv.add(std::string_view((const char*)data, len));
    s.out->bytes += len;
    return 0;
  }
  // A stream counts as good only if it closed without an error code and had status 200. The
  // content is checked later, by comparing the hash.
  static int close_cb(nghttp2_session*, int32_t id, uint32_t error, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    auto& s = c->streams.at(id);
    s.out->hash = s.fnv.h;
    s.out->ok = error == NGHTTP2_NO_ERROR && s.status_ok;
    --c->open;
    return 0;
  }

  H2Conn() {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, header_cb);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, data_cb);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, close_cb);
    nghttp2_session_client_new(&session, cbs, this);
    // The session keeps its own copy of the callbacks, so the table can be freed at once.
    nghttp2_session_callbacks_del(cbs);
    // Raises the window of each stream from the default 65,535 to 1,048,576 bytes. The window of
    // the connection as a whole is not changed by this setting.
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
    // This only queues the frame; it leaves with the first round of h2_pump.
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
  }
  ~H2Conn() { nghttp2_session_del(session); }

  void submit(const std::string& body, Outcome* out) {
    static const std::string path = "/v1/chat/completions", auth = "bench", length_text = std::to_string(body.size());
    // The pair holds bare pointers, so its strings must live until the submit call, which copies
    // them because no no-copy flag is set.
    auto nv = [](const std::string& n, const std::string& v) {
      return nghttp2_nv{(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE};
    };
    static const std::string m = ":method", post = "POST", sc = ":scheme", http = "http", au = ":authority",
                             p = ":path", ct = "content-type", json = "application/json", cl = "content-length";
    const std::string length = std::to_string(body.size());
    nghttp2_nv hdrs[] = {nv(m, post), nv(sc, http), nv(au, auth), nv(p, path), nv(ct, json), nv(cl, length)};
    nghttp2_data_provider prd{};
    prd.read_callback = read_cb;
    // Submitting only queues the request. read_cb runs later, from h2_pump, when the map entry
    // added below already exists.
    const int32_t id = nghttp2_submit_request(session, nullptr, hdrs, 6, &prd, nullptr);
    auto& s = streams[id];
    s.out = out;
    s.payload = body;
    // The clock starts at submission, so time spent queued behind other streams of the connection
    // counts towards ttfb.
    s.start = clock_type::now();
    ++open;
  }
};

// Alternates between sending all that nghttp2 has queued and reading once. Returns true when no
// stream is open, false on a socket or protocol error.
net::awaitable<bool> h2_pump(tcp::socket& sock, H2Conn& c) {
  char buf[65536];
  while (c.open > 0) {
    // Everything pending must go out before the next read: besides requests, the session queues
    // settings acknowledgements and window updates, and a peer waiting for those could stop
    // sending.
    for (;;) {
      const uint8_t* data;
      // The returned memory is valid only until the next call on the session, so the write is
      // awaited before asking for more.
      const ssize_t n = nghttp2_session_mem_send(c.session, &data);
      if (n < 0) co_return false;
      if (n == 0) break;
      auto [ec, w] = co_await net::async_write(sock, net::buffer(data, static_cast<size_t>(n)), tok);
      if (ec) co_return false;
    }
    // Sending can close the last stream too, and a read would then wait for bytes that may never
    // come.
    if (c.open == 0) break;
    auto [ec, n] = co_await sock.async_read_some(net::buffer(buf), tok);
    if (ec) co_return false;
    // Runs the header, data and close callbacks above, which fill the outcomes and lower open.
    if (nghttp2_session_mem_recv(c.session, (const uint8_t*)buf, n) < 0) co_return false;
  }
  co_return true;
}

net::awaitable<void> h2_connection(tcp::endpoint ep, std::string body, std::vector<Outcome*> outs,
                                   std::atomic<int>* left) {
  tcp::socket sock(co_await net::this_coro::executor);
  auto [ec] = co_await sock.async_connect(ep, tok);
  if (!ec) {
    sock.set_option(tcp::no_delay(true));
    H2Conn c;
    for (auto* o : outs) c.submit(body, o);
    // The result needs no check: streams that did not finish still have ok false and are counted
    // as bad by main.
    co_await h2_pump(sock, c);
  }
  (void)left;
}

// ---- modes

net::awaitable<void> ttfb_run(tcp::endpoint ep, bool h2, int count, std::vector<double>* us) {
  tcp::socket sock(co_await net::this_coro::executor);
  auto [ec] = co_await sock.async_connect(ep, tok);
  if (ec) co_return;
  sock.set_option(tcp::no_delay(true));
  const std::string body = body_for(1, "gpt-fast");
  // The request asks for one event, so the expected bytes are that event plus the usage and [DONE]
  // events.
  const std::uint64_t want = tollmark::bench::fnv(tollmark::bench::sse_stream(1));
  H2Conn c;
  for (int i = 0; i < count; ++i) {
    Outcome o;
    if (h2) {
      // The outcome lives in this loop iteration; the pump returns with the stream closed, or
      // fails and ends the loop.
      c.submit(body, &o);
      if (!co_await h2_pump(sock, c)) break;
    } else {
      o = co_await h1_exchange(sock, body);
    }
    if (!o.ok || o.hash != want) {
      std::fprintf(stderr, "bad answer in ttfb run\n");
      break;
    }
    // The first five requests are checked but not timed: a count of 20 yields 15 samples, and a
    // count of 5 or less yields none, which main turns into exit code 1.
    if (i >= 5) us->push_back(std::chrono::duration<double, std::micro>(o.ttfb).count());  // after warm-up
  }
}

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: stream_client ttfb|load h1|h2 PORT COUNT [EVENTS]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const bool h2 = std::string(argv[2]) == "h2";
  const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[3])));
  const int count = std::atoi(argv[4]);
  // A single thread runs the context, so the coroutines share the outcomes without locks.
  net::io_context ioc(1);
  if (mode == "ttfb") {
    std::vector<double> us;
    net::co_spawn(ioc, ttfb_run(ep, h2, count, &us), net::detached);
    ioc.run();
    if (us.empty()) return 1;
    std::sort(us.begin(), us.end());
    // The percentiles are picked by index from the sorted samples: with 15 of them, positions 7
    // and 13.
    std::printf("%.1f %.1f\n", us[us.size() / 2], us[us.size() * 9 / 10]);
    return 0;
  }
  const int events = argc > 5 ? std::atoi(argv[5]) : 200;
  const std::string body = body_for(events);
  const std::uint64_t want = tollmark::bench::fnv(tollmark::bench::sse_stream(events));
  // Sized once and never grown, because the coroutines hold pointers to its elements.
  std::vector<Outcome> outs(static_cast<std::size_t>(count));
  std::atomic<int> left{count};
  const auto start = clock_type::now();
  if (h2) {
    // Groups of up to 100 streams share a connection: a count of 250 opens three, with 100, 100
    // and 50 streams.
    for (int i = 0; i < count; i += 100) {
      std::vector<Outcome*> group;
      for (int j = i; j < std::min(count, i + 100); ++j) group.push_back(&outs[static_cast<std::size_t>(j)]);
      net::co_spawn(ioc, h2_connection(ep, body, group, &left), net::detached);
    }
  } else {
    for (auto& o : outs) net::co_spawn(ioc, h1_stream(ep, body, &o, &left), net::detached);
  }
  ioc.run();
  // The time covers connecting as well as streaming, up to the end of the slowest stream.
  const double secs = std::chrono::duration<double>(clock_type::now() - start).count();
  int ok = 0, bad = 0;
  std::uint64_t bytes = 0;
  for (const auto& o : outs) {
    (o.ok && o.hash == want ? ok : bad)++;
    // Bytes from bad streams are included in the total.
    bytes += o.bytes;
  }
  std::printf("ok=%d bad=%d bytes=%llu secs=%.2f\n", ok, bad, static_cast<unsigned long long>(bytes), secs);
  return bad == 0 ? 0 : 1;
}
