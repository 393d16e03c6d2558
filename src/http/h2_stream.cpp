// The streams of an HTTP/2 connection: admitting a request, running its handler in a coroutine
// of its own, and submitting the answer (held in memory or streamed) to nghttp2.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <charconv>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/h2_connection.hpp"
#include "http/json_body.hpp"
#include "logging/task_failure.hpp"
#include "text/ascii.hpp"

namespace tollmark::http::detail::h2 {

namespace {

// Headers that are the server's to set, or that HTTP/2 forbids (connection-specific).
bool dropped_response_header(std::string_view name) {
  return name == "content-length" || name == "transfer-encoding" || name == "connection" || name == "keep-alive" ||
         name == "proxy-connection" || name == "upgrade";
}

}  // namespace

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

}  // namespace tollmark::http::detail::h2
