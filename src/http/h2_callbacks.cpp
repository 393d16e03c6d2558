// The nghttp2 session of an HTTP/2 connection: its set-up and the callbacks through which
// nghttp2 hands over request frames and takes answer bodies. The callbacks only touch buffers
// and stream state; the coroutines do the rest.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "http/h2_connection.hpp"
#include "http/json_body.hpp"

namespace tollmark::http::detail::h2 {

namespace {

std::string_view as_view(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

}  // namespace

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

}  // namespace tollmark::http::detail::h2
