// The request body budget of an HTTP/2 connection: which stream may have its body bytes
// acknowledged to the client, and paying back what is owed.

#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "http/h2_connection.hpp"

namespace tollmark::http::detail::h2 {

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

}  // namespace tollmark::http::detail::h2
