// HTTP/2 cleartext (prior knowledge) with nghttp2 driven through mem_recv/mem_send: this
// connection's coroutines own the socket, nghttp2's callbacks only touch buffers.
//
// One reader coroutine feeds the socket's bytes to nghttp2; one writer coroutine sends what
// nghttp2 has queued whenever it is woken; each request runs in a coroutine of its own. All of
// them share the connection's strand, so no locking is needed.

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/json_body.hpp"
#include "http/session.hpp"
#include "logging/log.hpp"
#include "logging/task_failure.hpp"
#include "text/ascii.hpp"

namespace tollmark::http::detail {

using boost::system::error_code;
using tcp = net::ip::tcp;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

std::string_view as_view(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// Headers that are the server's to set, or that HTTP/2 forbids (connection-specific).
bool dropped_response_header(std::string_view name) {
  return name == "content-length" || name == "transfer-encoding" || name == "connection" || name == "keep-alive" ||
         name == "proxy-connection" || name == "upgrade";
}

struct H2Stream {
  explicit H2Stream(int32_t stream_id, const net::any_io_executor& ex) : id(stream_id), drained(ex) {}

  int32_t id;
  Request request;
  std::size_t header_bytes = 0;
  bool header_too_large = false;
  bool head_request = false;
  const Route* route = nullptr;
  bool request_done = false;  // END_STREAM received
  bool answered = false;      // an answer is submitted, or the stream's coroutine gives it
  bool submitted = false;     // an answer head has gone to nghttp2
  bool answer_sent = false;   // the answer's last frame (END_STREAM) is written
  bool closed = false;        // nghttp2 closed the stream

  // Request body bytes held for the handler (see H2Connection::may_take): `taken` were
  // acknowledged to the client (window given back), `owed` are held and not yet acknowledged.
  std::size_t taken = 0;
  std::size_t owed = 0;

  // Answer body waiting for nghttp2's data provider.
  std::string out;
  std::size_t out_pos = 0;
  bool out_end = false;   // nothing follows `out`
  bool deferred = false;  // the provider is paused until resume_data
  net::steady_timer drained;  // woken when `out` is taken or the stream closes
  net::cancellation_signal cancel;
};

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(tcp::socket socket, std::shared_ptr<const Router> router, ServeOptions options)
      : socket_(std::move(socket)),
        router_(std::move(router)),
        options_(options),
        write_wake_(socket_.get_executor()),
        idle_timer_(socket_.get_executor()) {}

  ~H2Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  net::awaitable<void> run(std::string received);

 private:
  bool start_session();
  net::awaitable<void> writer();
  net::awaitable<void> idle_watch();
  bool busy() const;
  // Request bodies: which stream may have its bytes acknowledged, and paying what is owed.
  bool may_take(const H2Stream& s, std::size_t n) const;
  int32_t oldest_incomplete_body() const;
  void take(H2Stream& s, std::size_t n);
  void release(H2Stream& s);
  void pay_owed();
  void pay_owed_later();
  void on_stream_failed(H2Stream& s);
  net::awaitable<void> run_stream(std::shared_ptr<H2Stream> s);
  net::awaitable<void> stream_body(std::shared_ptr<H2Stream> s, std::unique_ptr<BodySource> source);
  void wake_writer();
  void close_all();
  void on_request_head(H2Stream& s);
  void on_request_end(H2Stream& s);
  // Submits the head and a bytes body; with `streamed` the body is fed later by stream_body.
  void submit(H2Stream& s, Response& response, bool streamed = false);
  void submit_status(H2Stream& s, unsigned status);

  H2Stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // nghttp2 callbacks.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t flags, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data, size_t len,
                           void* user);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void* user);

  tcp::socket socket_;
  std::shared_ptr<const Router> router_;
  ServeOptions options_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;
  net::steady_timer write_wake_;
  bool write_pending_ = false;
  bool closed_ = false;

  // The idle limit: the last time a request frame came in or a stream closed.
  net::steady_timer idle_timer_;
  std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();

  // Request body bytes acknowledged and held, over all streams, and the part of them whose
  // request is complete (its handler holds them).
  std::size_t taken_ = 0;
  std::size_t taken_done_ = 0;
  std::size_t owed_ = 0;  // held and not yet acknowledged, over all streams
};

bool H2Connection::start_session() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &on_frame_send);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
  // Request bytes are acknowledged (WINDOW_UPDATE) only as the body budget allows: see may_take.
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return false;
  }
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.max_concurrent_streams}};
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1) != 0) return false;
  // Bytes held back on stalled streams (up to one stream window each) must never use up the
  // connection's window, or the stream allowed to go on could not: room for all of them twice
  // over (the library acknowledges the connection's bytes once half its window is consumed).
  const std::int64_t window = std::min<std::int64_t>(
      2 * (static_cast<std::int64_t>(options_.max_concurrent_streams) + 2) * NGHTTP2_INITIAL_WINDOW_SIZE,
      NGHTTP2_MAX_WINDOW_SIZE);
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(window)) == 0;
}

net::awaitable<void> H2Connection::run(std::string received) {
  if (!start_session()) co_return;
  auto self = shared_from_this();
  net::co_spawn(socket_.get_executor(), writer(), [self](std::exception_ptr e) {
    if (!e) return;
    logging::on_task_failure(logging::kServerTarget, "HTTP/2 writer")(e);
    self->close_all();
  });
  net::co_spawn(socket_.get_executor(), idle_watch(), [self](std::exception_ptr e) {
    if (!e) return;
    logging::on_task_failure(logging::kServerTarget, "HTTP/2 idle watch")(e);
    self->close_all();
  });

  // After a GOAWAY nghttp2 wants to read no more; the writer closes once it is sent.
  std::vector<uint8_t> buf(16 * 1024);
  const uint8_t* data = reinterpret_cast<const uint8_t*>(received.data());
  std::size_t n = received.size();
  for (;;) {
    ssize_t rv = nghttp2_session_mem_recv(session_, data, n);
    if (rv < 0) break;
    wake_writer();
    if (closed_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) break;
    auto [ec, got] = co_await socket_.async_read_some(net::buffer(buf), use_tuple);
    if (ec || closed_) break;
    data = buf.data();
    n = got;
  }
  close_all();
}

void H2Connection::wake_writer() {
  write_pending_ = true;
  write_wake_.cancel();
}

net::awaitable<void> H2Connection::writer() {
  auto self = shared_from_this();
  std::string out;
  while (!closed_) {
    if (!write_pending_) {
      write_wake_.expires_at(net::steady_timer::time_point::max());
      co_await write_wake_.async_wait(use_tuple);
      continue;
    }
    write_pending_ = false;
    out.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        close_all();
        co_return;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      if (out.size() >= 64 * 1024) {
        write_pending_ = true;  // more may be queued; come back after this write
        break;
      }
    }
    if (!out.empty()) {
      auto [ec, written] = co_await net::async_write(socket_, net::buffer(out), use_tuple);
      if (ec) {
        close_all();
        co_return;
      }
    }
    if (!write_pending_ && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      close_all();
      co_return;
    }
  }
}

void H2Connection::close_all() {
  if (closed_) return;
  closed_ = true;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  write_wake_.cancel();
  idle_timer_.cancel();
  for (auto& [id, s] : streams_) {
    s->closed = true;
    s->drained.cancel();
    net::post(socket_.get_executor(), [s] { s->cancel.emit(net::cancellation_type::terminal); });
  }
  streams_.clear();
}

// A stream keeps the connection busy from its handler's start to its answer's last frame; a
// client that never finishes sending the request of a stream answered early does not.
bool H2Connection::busy() const {
  for (const auto& [id, s] : streams_)
    if (s->answered && !s->answer_sent) return true;
  return false;
}

// Closes the connection once no stream has been answered and no request frame has come in
// for the idle time: GOAWAY first, then the writer closes when it is sent. A stream whose
// request is still arriving keeps the connection only while its frames keep coming.
net::awaitable<void> H2Connection::idle_watch() {
  auto self = shared_from_this();
  while (!closed_) {
    idle_timer_.expires_at(last_activity_ + options_.idle_timeout);
    co_await idle_timer_.async_wait(use_tuple);
    if (closed_) co_return;
    const auto now = std::chrono::steady_clock::now();
    if (busy()) {
      last_activity_ = now;
      continue;
    }
    if (now < last_activity_ + options_.idle_timeout) continue;
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    wake_writer();
    co_return;
  }
}

// The body budget. Bytes of a request body that a handler will read are held from their arrival
// until the stream closes. They are acknowledged to the client (and so its window given back)
// while the connection's held bytes stay within the budget. Beyond it only the oldest stream
// whose body is still arriving goes on, and only while the complete bodies (whose handlers
// will let go of them) are within the budget: so one stream can always send its whole body,
// and the others wait, their unacknowledged bytes bounded by their stream windows.
int32_t H2Connection::oldest_incomplete_body() const {
  int32_t oldest = 0;
  for (const auto& [id, s] : streams_)
    if (s->route && s->route->body.kind == BodyRule::Kind::Json && !s->answered && !s->request_done &&
        (oldest == 0 || id < oldest))
      oldest = id;
  return oldest;
}

bool H2Connection::may_take(const H2Stream& s, std::size_t n) const {
  if (taken_ + n <= options_.h2_body_budget) return true;
  return taken_done_ < options_.h2_body_budget && s.id == oldest_incomplete_body();
}

void H2Connection::take(H2Stream& s, std::size_t n) {
  s.taken += n;
  taken_ += n;
  if (s.request_done) taken_done_ += n;
  nghttp2_session_consume(session_, s.id, n);
}

// Lets go of what a stream holds: its request is done with, or it closed.
void H2Connection::release(H2Stream& s) {
  taken_ -= s.taken;
  if (s.request_done) taken_done_ -= s.taken;
  s.taken = 0;
  if (s.owed != 0) nghttp2_session_consume(session_, s.id, s.owed);
  owed_ -= s.owed;
  s.owed = 0;
}

void H2Connection::pay_owed() {
  if (closed_) return;
  std::vector<H2Stream*> owing;
  for (auto& [id, s] : streams_)
    if (s->owed != 0) owing.push_back(s.get());
  std::sort(owing.begin(), owing.end(), [](const H2Stream* a, const H2Stream* b) { return a->id < b->id; });
  bool paid = false;
  for (H2Stream* s : owing) {
    if (!may_take(*s, s->owed)) continue;
    const std::size_t n = std::exchange(s->owed, 0);
    owed_ -= n;
    take(*s, n);
    paid = true;
  }
  if (paid) wake_writer();
}

// From the strand rather than from inside nghttp2's callbacks; only when a stream owes.
void H2Connection::pay_owed_later() {
  if (owed_ == 0) return;
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->pay_owed(); });
}

int H2Connection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) try {
  auto* self = static_cast<H2Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<H2Stream>(frame->hd.stream_id, self->socket_.get_executor());
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, s.get());
  self->streams_.emplace(frame->hd.stream_id, std::move(s));
  return 0;
} catch (...) {
  return NGHTTP2_ERR_CALLBACK_FAILURE;  // bad_alloc: the connection ends, the process goes on
}

int H2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                            const uint8_t* value, size_t valuelen, uint8_t, void* user) try {
  auto* self = static_cast<H2Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers: ignored
  H2Stream* s = self->find(frame->hd.stream_id);
  if (!s) return 0;
  s->header_bytes += namelen + valuelen + 32;
  if (s->header_bytes > self->options_.header_limit) s->header_too_large = true;
  if (s->header_too_large) return 0;
  std::string_view n = as_view(name, namelen), v = as_view(value, valuelen);
  if (!n.empty() && n.front() == ':') {
    if (n == ":method") {
      s->request.method = std::string(v);
    } else if (n == ":path") {
      auto q = v.find('?');
      s->request.path = std::string(v.substr(0, q));
      if (q != std::string_view::npos) s->request.query = std::string(v.substr(q + 1));
    }
    return 0;
  }
  s->request.headers.push_back({std::string(n), std::string(v)});
  return 0;
} catch (...) {
  return NGHTTP2_ERR_CALLBACK_FAILURE;  // bad_alloc: the connection ends, the process goes on
}

int H2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) try {
  auto* self = static_cast<H2Connection*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA)
    self->last_activity_ = std::chrono::steady_clock::now();
  H2Stream* s = self->find(frame->hd.stream_id);
  if (!s) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) self->on_request_head(*s);
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
    self->on_request_end(*s);
  return 0;
} catch (...) {
  return NGHTTP2_ERR_CALLBACK_FAILURE;  // bad_alloc: the connection ends, the process goes on
}

int H2Connection::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
    if (H2Stream* s = self->find(frame->hd.stream_id)) {
      s->answer_sent = true;
      self->last_activity_ = std::chrono::steady_clock::now();
    }
  return 0;
}

int H2Connection::on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                                void* user) try {
  auto* self = static_cast<H2Connection*>(user);
  H2Stream* s = self->find(stream_id);
  if (!s || s->answered || !s->route || s->route->body.kind != BodyRule::Kind::Json) {
    nghttp2_session_consume(session, stream_id, len);  // dropped
    return 0;
  }
  if (s->request.body.size() + len > s->route->body.limit) {
    Response r = body_too_large_answer();
    self->submit(*s, r);
    s->request.body = std::string();
    self->release(*s);
    nghttp2_session_consume(session, stream_id, len);
    self->pay_owed_later();
    return 0;
  }
  s->request.body.append(reinterpret_cast<const char*>(data), len);
  if (s->owed == 0 && self->may_take(*s, len)) {
    self->take(*s, len);
  } else {
    s->owed += len;
    self->owed_ += len;
  }
  return 0;
} catch (...) {
  return NGHTTP2_ERR_CALLBACK_FAILURE;  // bad_alloc: the connection ends, the process goes on
}

int H2Connection::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) try {
  auto* self = static_cast<H2Connection*>(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  std::shared_ptr<H2Stream> s = std::move(it->second);
  self->streams_.erase(it);
  self->release(*s);
  self->last_activity_ = std::chrono::steady_clock::now();
  self->pay_owed_later();
  s->closed = true;
  s->drained.cancel();
  // Emitted from the strand rather than from inside nghttp2.
  net::post(self->socket_.get_executor(), [s] { s->cancel.emit(net::cancellation_type::terminal); });
  return 0;
} catch (...) {
  return NGHTTP2_ERR_CALLBACK_FAILURE;  // bad_alloc: the connection ends, the process goes on
}

ssize_t H2Connection::read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                nghttp2_data_source* source, void*) {
  auto* s = static_cast<H2Stream*>(source->ptr);
  const std::size_t avail = s->out.size() - s->out_pos;
  if (avail == 0) {
    if (s->out_end) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  const std::size_t n = std::min(avail, length);
  std::memcpy(buf, s->out.data() + s->out_pos, n);
  s->out_pos += n;
  if (s->out_pos == s->out.size()) {
    s->out.clear();
    s->out_pos = 0;
    if (s->out_end)
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    else
      s->drained.cancel();
  }
  return static_cast<ssize_t>(n);
}

void H2Connection::on_request_head(H2Stream& s) {
  if (s.header_too_large) {
    submit_status(s, 431);
    return;
  }
  s.head_request = s.request.method == "HEAD";
  Admission admission = router_->admit(s.request);
  if (admission.answer) {
    submit(s, *admission.answer);
    return;
  }
  s.route = admission.route;
  if (s.route->body.kind == BodyRule::Kind::Json) {
    if (auto cl = first_value(s.request.headers, "content-length")) {
      unsigned long long length = 0;
      auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
      if (ec == std::errc() && p == cl->data() + cl->size() && length > s.route->body.limit) {
        Response r = body_too_large_answer();
        submit(s, r);
        return;
      }
    }
  }
}

void H2Connection::on_request_end(H2Stream& s) {
  if (s.request_done) return;
  // The body is complete: what it still owes is acknowledged, and it counts as held by its
  // handler from here on.
  if (s.owed != 0) {
    owed_ -= s.owed;
    take(s, std::exchange(s.owed, 0));
  }
  s.request_done = true;
  taken_done_ += s.taken;
  pay_owed_later();  // another stream may be the oldest one still sending now
  if (s.answered || !s.route) return;
  s.answered = true;  // from here on the stream's coroutine answers
  auto strong = streams_.at(s.id);
  auto self = shared_from_this();
  net::co_spawn(socket_.get_executor(), run_stream(strong),
                net::bind_cancellation_slot(strong->cancel.slot(), [self, strong](std::exception_ptr e) {
                  if (!e) return;
                  bool dropped = false;  // cancelled because the stream or connection went away
                  if (strong->closed || self->closed_) {
                    try {
                      std::rethrow_exception(e);
                    } catch (const boost::system::system_error& ex) {
                      dropped = ex.code() == net::error::operation_aborted;
                    } catch (...) {
                    }
                  }
                  if (!dropped) logging::on_task_failure(logging::kServerTarget, "HTTP/2 stream")(e);
                  self->on_stream_failed(*strong);
                }));
}

// A stream's coroutine failed: a 500 when no answer has gone out yet, else a reset.
void H2Connection::on_stream_failed(H2Stream& s) {
  if (s.closed || closed_) return;
  if (!s.submitted) {
    Response r(500);
    add_cors_headers(r);
    submit(s, r);
    return;
  }
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
  wake_writer();
}

void H2Connection::submit_status(H2Stream& s, unsigned status) {
  Response r(status);
  submit(s, r);
}

void H2Connection::submit(H2Stream& s, Response& response, bool streamed) {
  s.answered = true;
  s.submitted = true;
  const bool no_body = s.head_request || status_without_body(response.status);
  std::string status = std::to_string(response.status);
  std::string length;
  std::vector<nghttp2_nv> nva;
  nva.reserve(response.headers.size() + 2);
  auto push = [&nva](std::string_view n, std::string_view v) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  };
  push(":status", status);
  std::vector<std::string> lowered;  // names a handler wrote with capitals (HTTP/2 wants lower case)
  lowered.reserve(response.headers.size());
  for (const auto& h : response.headers) {
    std::string_view name = h.name;
    if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      lowered.push_back(text::lower_ascii(name));
      name = lowered.back();
    }
    if (dropped_response_header(name)) continue;
    push(name, h.value);
  }
  streamed = streamed && !no_body;
  if (!streamed && !response.stream && response.status != 204 && response.status != 304 && response.status >= 200) {
    length = std::to_string(response.body.size());
    push("content-length", length);
  }

  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = &read_body;
  const nghttp2_data_provider* prd = nullptr;
  if (streamed) {
    prd = &provider;
  } else if (!no_body && !response.body.empty()) {
    s.out = std::move(response.body);
    s.out_pos = 0;
    s.out_end = true;
    prd = &provider;
  }
  if (nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), prd) != 0)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
  wake_writer();
}

net::awaitable<void> H2Connection::run_stream(std::shared_ptr<H2Stream> s) {
  auto self = shared_from_this();
  Response response = co_await router_->run(*s->route, std::move(s->request));
  if (s->closed || closed_) co_return;  // the client went away; the answer (and its source) is dropped
  std::unique_ptr<BodySource> source = std::move(response.stream);
  const bool no_body = s->head_request || status_without_body(response.status);
  if (source && !no_body) {
    submit(*s, response, true);
    co_await stream_body(s, std::move(source));
    co_return;
  }
  if (source) response.stream = std::move(source);  // a HEAD answer: no length, no body
  submit(*s, response);
}

net::awaitable<void> H2Connection::stream_body(std::shared_ptr<H2Stream> s, std::unique_ptr<BodySource> source) {
  auto resume = [this, &s] {
    if (s->deferred) {
      s->deferred = false;
      nghttp2_session_resume_data(session_, s->id);
    }
    wake_writer();
  };
  for (;;) {
    // Pull the next chunk only once nghttp2 has taken the last one (window and socket allowing).
    while (!s->closed && !closed_ && s->out_pos < s->out.size()) {
      s->drained.expires_at(net::steady_timer::time_point::max());
      co_await s->drained.async_wait(use_tuple);
    }
    if (s->closed || closed_) co_return;
    NextChunk next = co_await source->next();
    if (s->closed || closed_) co_return;
    if (!next) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
      wake_writer();
      co_return;
    }
    if (!next->has_value()) {
      s->out_end = true;
      resume();
      co_return;
    }
    if ((*next)->empty()) continue;
    s->out = std::move(**next);
    s->out_pos = 0;
    resume();
  }
}

}  // namespace

net::awaitable<void> serve_h2(tcp::socket socket, std::string received, std::shared_ptr<const Router> router,
                              ServeOptions options) {
  auto connection = std::make_shared<H2Connection>(std::move(socket), std::move(router), options);
  co_await connection->run(std::move(received));
}

}  // namespace tollmark::http::detail
