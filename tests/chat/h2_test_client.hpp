/*
 * Drives an nghttp2 client session by hand over one blocking loopback socket. post() only queues a
 * request; the frames travel when run() or run_until() alternates between flush(), which sends
 * what nghttp2 has queued, and recv(), whose bytes go back into nghttp2. The static callbacks then
 * find the client through the user pointer and store status, body and close code in that stream's
 * record. Everything runs on the calling thread, so tests read the records between runs without a
 * lock.
 */
#pragma once
// A small blocking HTTP/2 (prior knowledge) client over nghttp2 for tests that need several
// streams on one connection and a stream reset on demand.
//
//   H2TestClient c(port);
//   auto a = c.post("/v1/chat/completions", body_a);
//   auto b = c.post("/v1/chat/completions", body_b);
//   c.stream(a).reset_after = 1;        // RST_STREAM (CANCEL) once the first bytes arrived
//   c.run(10s);                         // until every stream closed
//   c.stream(b).body, c.stream(b).error_code

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tollmark::chat::stream_test {

class H2TestClient {
 public:
  // One request and its answer. `payload` and `sent` belong to the upload, the other fields to the
  // answer and the reset.
  struct Stream {
    std::string payload;
    std::size_t sent = 0;
    int status = 0;
    std::string body;
    bool closed = false;
    std::uint32_t error_code = 0;  // of the stream's close: NGHTTP2_NO_ERROR, or the reset's code
    // At npos no body can grow this large, so the stream is not reset by size.
    std::size_t reset_after = std::string::npos;  // reset the stream once this much body arrived
    bool reset_sent = false;
    // Set when the reset is queued, so it has a meaning only once reset_sent is true.
    std::chrono::steady_clock::time_point reset_at{};
  };

  explicit H2TestClient(unsigned short port) : authority_("127.0.0.1:" + std::to_string(port)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_close);
    // The session keeps `this` as the user pointer for the callbacks, so the client must stay at
    // its address; the deleted copy operations see to that. nghttp2 copies the callback table,
    // which can therefore be freed right away.
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000}};
    // Queued first because an HTTP/2 client has to open with a SETTINGS frame. Nothing reaches the
    // socket before the first flush().
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
  }
  ~H2TestClient() {
    nghttp2_session_del(session_);
    ::close(fd_);
  }
  H2TestClient(const H2TestClient&) = delete;
  H2TestClient& operator=(const H2TestClient&) = delete;

  // Submits a POST with a JSON body; returns the stream id.
  int32_t post(const std::string& path, std::string body) {
    auto nv = [](std::string_view n, std::string_view v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    // Taken before the body is moved into the stream record below; afterwards the size would be
    // lost. With NGHTTP2_NV_FLAG_NONE nghttp2 copies names and values, so these locals need to
    // live only until the submit call returns.
    const std::string length = std::to_string(body.size());
    std::vector<nghttp2_nv> headers = {nv(":method", "POST"), nv(":scheme", "http"), nv(":authority", authority_),
                                       nv(":path", path), nv("content-type", "application/json"),
                                       nv("content-length", length)};
    nghttp2_data_provider provider{};
    provider.read_callback = &read_payload;
    const int32_t id = nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), &provider, nullptr);
    if (id < 0) throw std::runtime_error("submit");
    streams_[id].payload = std::move(body);  // (read only while frames are sent, after this)
    return id;
  }

  // Resets the stream now (RST_STREAM with CANCEL); sent with the next exchange.
  void reset(int32_t id) {
    // at() throws for an id that post() did not return, instead of creating an empty record that
    // would never close and keep run() waiting.
    Stream& s = streams_.at(id);
    s.reset_sent = true;
    s.reset_at = std::chrono::steady_clock::now();
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    flush();
  }

  Stream& stream(int32_t id) { return streams_.at(id); }

  // Exchanges frames until every stream closed, the connection ended, or `limit` passed.
  // False unless every stream closed.
  bool run(std::chrono::milliseconds limit) {
    return run_until([] { return false; }, limit);
  }
  // The same, stopping early once `done()` holds.
  template <class Pred>
  bool run_until(Pred done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    // With no stream posted, all_closed() holds from the start and the loop is skipped. If done()
    // ends the loop while a stream is still open, the result is false, so callers that stop early
    // should check their own condition.
    while (!all_closed() && !done() && std::chrono::steady_clock::now() < deadline) {
      // Sends before waiting: the server may be unable to go on until it gets a queued request,
      // acknowledgement or window update.
      if (!flush()) return false;
      pollfd p{fd_, POLLIN, 0};
      // The short timeout brings the loop back to done() and the deadline about every 20 ms even
      // when the server is silent.
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return all_closed();
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n)) < 0)
        return false;
    }
    // Sends what the last received bytes caused, such as a reset queued in on_data(). nghttp2
    // closes a stream once its RST_STREAM has gone out, so the streams are checked again
    // afterwards.
    flush();
    return all_closed();
  }

 private:
  bool all_closed() const {
    for (const auto& [id, s] : streams_)
      if (!s.closed) return false;
    return true;
  }
  bool flush() {
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      for (ssize_t off = 0; off < n;) {
        // One send may take only part of the block, hence the offset. The block has to be finished
        // before the next nghttp2_session_mem_send(), which invalidates `data`. MSG_NOSIGNAL turns
        // a closed peer into an error return; otherwise SIGPIPE would end the test process.
        const ssize_t w = ::send(fd_, data + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return false;
        off += w;
      }
    }
  }

  static ssize_t read_payload(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source*, void* user) {
    auto* self = static_cast<H2TestClient*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return NGHTTP2_ERR_CALLBACK_FAILURE;
    Stream& s = it->second;
    // Hands out at most `length` bytes per call: a payload of 40000 with a length of 16384 goes
    // out as 16384, 16384 and 7232, and the last call sets the EOF flag. An empty payload sets it
    // on the first call.
    const std::size_t n = std::min(length, s.payload.size() - s.sent);
    std::memcpy(buf, s.payload.data() + s.sent, n);
    s.sent += n;
    if (s.sent == s.payload.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<H2TestClient*>(user);
    // A later header block overwrites the status, so a final answer replaces an interim one.
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
      self->streams_[frame->hd.stream_id].status =
          std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }
  static int on_data(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<H2TestClient*>(user);
    Stream& s = self->streams_[id];
    s.body.append(reinterpret_cast<const char*>(data), len);
    // The whole chunk is stored first, so the body can be longer than reset_after when the reset
    // fires. The reset is only queued, because nghttp2 does not allow sending from inside a
    // callback; the next flush() in run_until() sends it.
    if (!s.reset_sent && s.body.size() >= s.reset_after) {
      s.reset_sent = true;
      s.reset_at = std::chrono::steady_clock::now();
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    return 0;
  }
  static int on_close(nghttp2_session*, int32_t id, uint32_t error_code, void* user) {
    auto* self = static_cast<H2TestClient*>(user);
    Stream& s = self->streams_[id];
    s.closed = true;
    s.error_code = error_code;
    return 0;
  }

  std::string authority_;
  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  // Entries are never erased and a std::map does not move them, so a reference from stream() stays
  // valid while more requests are posted.
  std::map<int32_t, Stream> streams_;
};

}  // namespace tollmark::chat::stream_test
