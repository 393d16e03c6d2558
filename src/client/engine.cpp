#include "client/engine.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "client/curl_failure.hpp"
#include "client/transfer.hpp"
#include "logging/log.hpp"

namespace asio = boost::asio;
using boost::system::error_code;

namespace tollmark::client::detail {

namespace {

// curl's default keeps 4 idle connections per transfer in flight, so a busy pool closes and
// reopens connections as the load wavers; idle ones age out after the idle time instead.
constexpr long kMaxIdlePerEngine = 1024;

// Spare easy handles kept per engine; a burst beyond it frees the rest.
constexpr std::size_t kMaxSpareEasies = 256;

// A transfer ended before its time fails in the phase it was in.
ClientError::Kind phase(bool head_delivered) {
  return head_delivered ? ClientError::Kind::Body : ClientError::Kind::Request;
}

}  // namespace

Engine::Engine(asio::any_io_executor ex, std::shared_ptr<CurlShare> shared)
    : executor_(ex), strand_(asio::make_strand(ex)), timer_(strand_), shared_(std::move(shared)) {}

bool Engine::runs_in_this_thread() const noexcept {
  if (const auto* io = executor_.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  return false;
}

Engine::~Engine() {
  closing_ = true;
  for (auto& [t, sp] : transfers_) curl_multi_remove_handle(multi_, t->easy_);
  transfers_.clear();
  if (multi_) curl_multi_cleanup(multi_);
  for (CURL* e : spare_easies_) curl_easy_cleanup(e);
  spare_easies_.clear();
  watches_.clear();
  parked_.clear();
}

CURL* Engine::take_easy() {
  {
    std::lock_guard lk(spare_mu_);
    if (!spare_easies_.empty()) {
      CURL* e = spare_easies_.back();
      spare_easies_.pop_back();
      return e;
    }
  }
  return curl_easy_init();
}

void Engine::give_back(CURL* easy) {
  if (!shut_down_ && !closing_) {
    // Every option back at its default (the transfer's buffers and callbacks no longer
    // referenced); the connections stay in the multi handle's pool, not in the easy handle.
    curl_easy_reset(easy);
    std::lock_guard lk(spare_mu_);
    if (spare_easies_.size() < kMaxSpareEasies) {
      spare_easies_.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

void Engine::watch_closes(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

int Engine::on_close(void* clientp, curl_socket_t s) {
  static_cast<Engine*>(clientp)->drop_parked(s);
  return ::close(s);
}

void Engine::drop_parked(curl_socket_t s) {
  auto it = parked_.find(s);
  if (it == parked_.end()) return;
  std::shared_ptr<Watch> w = std::move(it->second);
  parked_.erase(it);
  w->removed = true;
  w->close();
}

namespace {

bool same_file(int a, int b) {
  struct stat sa {}, sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

std::shared_ptr<Watch> Engine::unpark(curl_socket_t s) {
  auto it = parked_.find(s);
  if (it == parked_.end()) return nullptr;
  std::shared_ptr<Watch> w = std::move(it->second);
  parked_.erase(it);
  if (w->sd.is_open() && same_file(s, w->sd.native_handle())) return w;
  // curl closed that socket without telling (the number now names another one).
  w->removed = true;
  w->close();
  return nullptr;
}

bool Engine::init() {
  multi_ = curl_multi_init();
  if (!multi_) return false;
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdlePerEngine);
  return true;
}

void Engine::add(const std::shared_ptr<Transfer>& t) {
  if (shut_down_ || t->cancel_requested()) {
    finish(*t, canceled_error(ClientError::Kind::Request, t->url_));
    return;
  }
  if (curl_multi_add_handle(multi_, t->easy_) != CURLM_OK) {
    finish(*t, ClientError(ClientError::Kind::Builder, t->url_, {"could not start the transfer"}));
    return;
  }
  t->attached_ = true;
  transfers_.emplace(t.get(), t);
  if (due_now_) kick();
}

void Engine::abort(const std::shared_ptr<Transfer>& t) {
  end_early(t, canceled_error(phase(t->head_delivered_), t->url_));
}

void Engine::expire(const std::shared_ptr<Transfer>& t) {
  end_early(t, ClientError(phase(t->head_delivered_), t->url_, {"operation timed out"}, false, true));
}

void Engine::resume(const std::shared_ptr<Transfer>& t) {
  {
    std::lock_guard lk(t->mu_);
    t->paused_ = false;
    t->resume_posted_ = false;
  }
  if (t->done_on_strand_ || !t->attached_) return;
  curl_easy_pause(t->easy_, CURLPAUSE_CONT);
  kick();
}

void Engine::shutdown() {
  shut_down_ = true;
  std::vector<std::shared_ptr<Transfer>> all;
  for (auto& [raw, sp] : transfers_) all.push_back(sp);
  for (auto& t : all) {
    detach(*t);
    finish(*t, canceled_error(phase(t->head_delivered_), t->url_));
  }
  to_wake_.clear();  // every reader was woken by its transfer's end
  while (!parked_.empty()) drop_parked(parked_.begin()->first);
  ++timer_gen_;
  timer_.cancel();
}

void Engine::end_early(const std::shared_ptr<Transfer>& t, ClientError error) {
  if (t->done_on_strand_) return;
  if (!t->attached_) return;  // add() has not run yet; it sees the request and gives up
  detach(*t);
  finish(*t, std::move(error));
  kick();
}

void Engine::detach(Transfer& t) {
  curl_multi_remove_handle(multi_, t.easy_);
  t.attached_ = false;
  transfers_.erase(&t);
}

void Engine::finish(Transfer& t, std::optional<ClientError> error) {
  if (t.done_on_strand_) return;
  t.done_on_strand_ = true;
  t.deadline_.reset();
  if (!error && !t.head_delivered_) t.deliver_head();
  if (t.easy_) {
    give_back(t.easy_);
    t.easy_ = nullptr;
  }
  active_.fetch_sub(1, std::memory_order_relaxed);
  std::unique_lock lk(t.mu_);
  t.finished_ = true;
  t.error_ = std::move(error);
  t.notify_locked(lk);
}

void Engine::socket_action(curl_socket_t s, int events) {
  if (closing_) return;
  int running = 0;
  if (s == CURL_SOCKET_TIMEOUT) due_now_ = false;
  curl_multi_socket_action(multi_, s, events, &running);
  check_done();
  while (due_now_ && !closing_) {
    due_now_ = false;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    check_done();
  }
  wake_readers();
}

void Engine::notify_later(Transfer& t) {
  if (t.notify_due_) return;
  t.notify_due_ = true;
  to_wake_.push_back(t.shared_from_this());
}

void Engine::wake_readers() {
  for (std::size_t i = 0; i < to_wake_.size(); ++i) {
    Transfer& t = *to_wake_[i];
    t.notify_due_ = false;
    std::unique_lock lk(t.mu_);
    t.notify_locked(lk);
  }
  to_wake_.clear();
}

void Engine::check_done() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    CURL* easy = m->easy_handle;
    CURLcode code = m->data.result;
    void* priv = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
    auto it = transfers_.find(static_cast<Transfer*>(priv));
    if (it == transfers_.end()) {
      curl_multi_remove_handle(multi_, easy);
      continue;
    }
    std::shared_ptr<Transfer> t = it->second;
    std::optional<ClientError> error;
    if (code != CURLE_OK) error = t->classify(code);
    detach(*t);
    finish(*t, std::move(error));
  }
}

int Engine::on_socket(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
  auto* self = static_cast<Engine*>(userp);
  auto* w = static_cast<Watch*>(socketp);
  if (what == CURL_POLL_REMOVE) {
    if (w) self->unwatch(s, w);
    return 0;
  }
  if (self->closing_) return 0;
  std::shared_ptr<Watch> watch;
  if (auto it = self->watches_.find(s); w && it != self->watches_.end()) {
    watch = it->second;
  } else if (auto again = self->unpark(s)) {
    // A pooled connection taken again: its registration is still there.
    watch = std::move(again);
    self->watches_[s] = watch;
    curl_multi_assign(self->multi_, s, watch.get());
  } else {
    watch = std::make_shared<Watch>(self->strand_);
    error_code ec;
    const int own = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
    if (own < 0) ec.assign(errno, boost::system::system_category());
    else watch->sd.assign(own, ec);
    if (ec) {
      if (own >= 0 && !watch->sd.is_open()) ::close(own);
      logging::error(logging::kTarget, "HTTP client cannot watch socket {}: {}", s, ec.message());
      return -1;
    }
    watch->fd = s;
    self->watches_[s] = watch;
    curl_multi_assign(self->multi_, s, watch.get());
  }
  watch->what = what;
  self->arm(watch);
  return 0;
}

void Engine::unwatch(curl_socket_t s, const Watch* w) {
  auto it = watches_.find(s);
  if (it == watches_.end() || it->second.get() != w) return;  // that socket is gone already
  std::shared_ptr<Watch> watch = std::move(it->second);
  watches_.erase(it);
  if (!shut_down_ && !closing_ && watch->sd.is_open() && ::fcntl(s, F_GETFD) != -1) {
    // Probably back in curl's pool: parked until it is taken again or closed. Pending waits
    // end (aborted, without effect); the registration stays.
    error_code ignored;
    watch->sd.cancel(ignored);
    watch->what = 0;
    drop_parked(s);
    parked_[s] = std::move(watch);
    return;
  }
  watch->removed = true;
  watch->close();  // aborts the pending waits; curl's own descriptor is curl's to close
}

void Engine::arm(const std::shared_ptr<Watch>& w) {
  if ((w->what & CURL_POLL_IN) && !w->reading) {
    w->reading = true;
    w->sd.async_wait(asio::posix::stream_descriptor::wait_read,
                     [self = shared_from_this(), w](error_code ec) { self->on_ready(w, CURL_CSELECT_IN, ec); });
  }
  if ((w->what & CURL_POLL_OUT) && !w->writing) {
    w->writing = true;
    w->sd.async_wait(asio::posix::stream_descriptor::wait_write,
                     [self = shared_from_this(), w](error_code ec) { self->on_ready(w, CURL_CSELECT_OUT, ec); });
  }
}

void Engine::on_ready(const std::shared_ptr<Watch>& w, int dir, error_code ec) {
  const bool in = dir == CURL_CSELECT_IN;
  (in ? w->reading : w->writing) = false;
  if (w->removed || ec == asio::error::operation_aborted) return;
  if (!(w->what & (in ? CURL_POLL_IN : CURL_POLL_OUT))) return;  // curl no longer asks for it
  socket_action(w->fd, ec ? CURL_CSELECT_ERR : dir);
  if (!w->removed) arm(w);
}

int Engine::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<Engine*>(userp);
  if (self->closing_) return 0;
  const std::uint64_t gen = ++self->timer_gen_;
  if (timeout_ms < 0) {
    self->timer_.cancel();
    return 0;
  }
  // Never call back into curl from here. Due now: the engine runs the action as soon as curl's
  // call returns (see socket_action, add); later: from the timer, on the strand.
  self->timer_.cancel();
  if (timeout_ms == 0) {
    self->due_now_ = true;
    return 0;
  }
  self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  self->timer_.async_wait([self = self->shared_from_this(), gen](error_code ec) {
    if (ec || gen != self->timer_gen_) return;
    self->socket_action(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

}  // namespace tollmark::client::detail
