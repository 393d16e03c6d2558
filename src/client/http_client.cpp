#include "client/http_client.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include "logging/log.hpp"

namespace asio = boost::asio;
using boost::system::error_code;

namespace tollmark::client {
namespace detail {
namespace {

constexpr long kMaxRedirects = 10;
constexpr long kMaxIdlePerEngine = 1024;

std::string os_error_text(long err) {
  char buf[256];
  const char* s = strerror_r(static_cast<int>(err), buf, sizeof buf);
  return fmt::format("{} (os error {})", s, err);
}

long clamp_ms(std::chrono::milliseconds ms) {
  if (ms.count() <= 0) return 0;
  if (ms.count() > LONG_MAX) return LONG_MAX;
  return static_cast<long>(ms.count());
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

// A header value must not end the header line early: no CR, LF or NUL.
bool is_safe_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

ClientError canceled_error(ClientError::Kind kind, std::string url) {
  return ClientError(kind, std::move(url), {"operation was canceled"});
}

// A stored handler bound to its result; keeps the handler's own executor.
struct Completion {
  asio::any_completion_handler<void(error_code)> handler;
  error_code ec;

  Completion(asio::any_completion_handler<void(error_code)> h, error_code e) : handler(std::move(h)), ec(e) {}
  // Move-only: a copy would wrap the handler in another handler instead of failing to compile.
  Completion(Completion&&) = default;
  Completion(const Completion&) = delete;

  using executor_type = asio::any_completion_executor;
  executor_type get_executor() const noexcept { return asio::get_associated_executor(handler); }
  void operator()() { std::move(handler)(ec); }
};

// Completes a stored handler on its own executor, never inline.
void complete(asio::any_completion_handler<void(error_code)> h, error_code ec,
              const asio::any_io_executor& fallback) {
  asio::post(fallback, Completion{std::move(h), ec});
}

}  // namespace

// Process-wide curl set-up and what every engine shares: the DNS cache and TLS sessions.
// Connections stay per engine: curl does not support one connection cache used from
// several threads at once.
class Shared {
 public:
  static std::shared_ptr<Shared> create() {
    static std::once_flag once;
    static CURLcode global = CURLE_OK;
    std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global != CURLE_OK) return nullptr;
    auto s = std::shared_ptr<Shared>(new Shared);
    s->share_ = curl_share_init();
    if (!s->share_) return nullptr;
    curl_share_setopt(s->share_, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(s->share_, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(s->share_, CURLSHOPT_USERDATA, s.get());
    curl_share_setopt(s->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return s;
  }
  ~Shared() {
    if (share_) curl_share_cleanup(share_);
  }
  CURLSH* handle() const { return share_; }

 private:
  Shared() = default;
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Shared*>(userp)->locks_[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<Shared*>(userp)->locks_[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

using Strand = asio::strand<asio::any_io_executor>;

// One socket curl asked us to watch (a connection or the resolver's socketpair). The reactor
// watches a duplicate descriptor of our own, never curl's: curl may close its descriptor before it
// reports the socket removed (a transfer cancelled while connecting does), and by then the number
// can belong to another socket of the same io_context. The duplicate keeps the registration
// valid until the removal is reported; the socket itself ends when both are closed.
struct Watch {
  explicit Watch(const Strand& strand) : sd(strand) {}
  ~Watch() { close(); }
  void close() {
    error_code ignored;
    if (sd.is_open()) sd.close(ignored);
  }
  asio::posix::stream_descriptor sd;
  curl_socket_t fd = CURL_SOCKET_BAD;
  int what = 0;
  bool reading = false;
  bool writing = false;
  bool removed = false;
};

// Settings every transfer of a client is built with.
struct TransferSettings {
  ClientOptions options;
  ProxySettings proxy;
  CURLSH* share = nullptr;
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(std::shared_ptr<Engine> engine, Request request, std::shared_ptr<const TransferSettings> settings)
      : engine_(std::move(engine)),
        settings_(std::move(settings)),
        method_(std::move(request.method)),
        url_(std::move(request.url)),
        body_(std::move(request.body)),
        request_headers_(std::move(request.headers)),
        started_(std::chrono::steady_clock::now()) {
    errbuf_[0] = '\0';
  }
  ~Transfer() {
    if (easy_) curl_easy_cleanup(easy_);
    if (header_list_) curl_slist_free_all(header_list_);
  }

  // Builds the easy handle (caller's thread). Fails on a request that cannot be sent.
  std::optional<ClientError> setup();

  template <class Token>
  auto wait(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [self = shared_from_this()](auto handler) { self->start_wait(std::move(handler)); }, token);
  }

  // Result of looking at the reader's side of the state.
  struct End {};
  using Taken = std::variant<std::monostate, std::string, End, ClientError>;

  // Head phase: the head (with the body), the failure, or nothing yet.
  std::variant<std::monostate, ResponseHead, ClientError> take_head();
  // Body phase: a chunk, the end, the failure, or nothing yet.
  Taken take_chunk(bool all);

  void cancel();
  bool cancel_requested();
  const std::string& url() const { return url_; }

 private:
  friend class Engine;

  void start_wait(asio::any_completion_handler<void(error_code)> h);
  void cancel_wait(std::uint64_t gen);
  bool ready_locked() const { return finished_ || (reading_body_ ? !chunks_.empty() : head_ready_); }
  void notify_locked(std::unique_lock<std::mutex>& lk);
  void maybe_resume_locked();

  // Strand side, called from curl.
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp);
  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* userp);
  void header_line(std::string_view line);
  void deliver_head();
  void arm_deadline();
  ClientError classify(CURLcode code);

  std::shared_ptr<Engine> engine_;
  std::shared_ptr<const TransferSettings> settings_;
  std::string method_;
  std::string url_;
  std::string body_;
  http::HeaderList request_headers_;
  std::chrono::steady_clock::time_point started_;  // when send() was called: the total time-out's start
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];

  // Strand only.
  bool attached_ = false;
  bool done_on_strand_ = false;
  bool head_delivered_ = false;
  http::HeaderList pending_headers_;
  // The total time-out as a timer of our own, armed when a redirect is followed: curl measures
  // a new hop's connect phase against the total from that hop's start, not the request's.
  std::unique_ptr<asio::steady_timer> deadline_;

  // Shared between the strand and the reader, under mu_.
  std::mutex mu_;
  bool head_ready_ = false;
  bool reading_body_ = false;
  ResponseHead head_;
  std::deque<std::string> chunks_;
  std::size_t buffered_ = 0;
  bool paused_ = false;
  bool resume_posted_ = false;
  bool cancel_requested_ = false;
  bool finished_ = false;
  std::optional<ClientError> error_;
  asio::any_completion_handler<void(error_code)> waiter_;
  std::uint64_t wait_gen_ = 0;
};

// One curl multi handle driven from one strand: sockets and timers on the io_context.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(asio::any_io_executor ex, std::shared_ptr<Shared> shared)
      : executor_(ex), strand_(asio::make_strand(ex)), timer_(strand_), shared_(std::move(shared)) {}
  ~Engine() {
    closing_ = true;
    for (auto& [t, sp] : transfers_) curl_multi_remove_handle(multi_, t->easy_);
    transfers_.clear();
    if (multi_) curl_multi_cleanup(multi_);
    watches_.clear();
  }

  bool init() {
    multi_ = curl_multi_init();
    if (!multi_) return false;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // curl's default keeps 4 idle connections per transfer in flight, so a busy pool closes
    // and reopens connections as the load wavers; idle ones age out after the idle time instead.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdlePerEngine);
    return true;
  }

  const Strand& strand() const { return strand_; }
  const asio::any_io_executor& executor() const { return executor_; }
  std::atomic<unsigned>& active() { return active_; }
  Shared& shared() { return *shared_; }

  // All of the following run on the strand.
  void add(const std::shared_ptr<Transfer>& t) {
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
  }

  void abort(const std::shared_ptr<Transfer>& t) {
    end_early(t, canceled_error(t->head_delivered_ ? ClientError::Kind::Body : ClientError::Kind::Request, t->url_));
  }

  // The total time-out ran out after a redirect was followed (see Transfer::deadline_).
  void expire(const std::shared_ptr<Transfer>& t) {
    end_early(t, ClientError(t->head_delivered_ ? ClientError::Kind::Body : ClientError::Kind::Request, t->url_,
                             {"operation timed out"}, false, true));
  }

  void resume(const std::shared_ptr<Transfer>& t) {
    {
      std::lock_guard lk(t->mu_);
      t->paused_ = false;
      t->resume_posted_ = false;
    }
    if (t->done_on_strand_ || !t->attached_) return;
    curl_easy_pause(t->easy_, CURLPAUSE_CONT);
    kick();
  }

  void shutdown() {
    shut_down_ = true;
    std::vector<std::shared_ptr<Transfer>> all;
    for (auto& [raw, sp] : transfers_) all.push_back(sp);
    for (auto& t : all) {
      detach(*t);
      finish(*t, canceled_error(t->head_delivered_ ? ClientError::Kind::Body : ClientError::Kind::Request, t->url_));
    }
    ++timer_gen_;
    timer_.cancel();
  }

 private:
  friend class Transfer;

  void end_early(const std::shared_ptr<Transfer>& t, ClientError error) {
    if (t->done_on_strand_) return;
    if (!t->attached_) return;  // add() has not run yet; it sees the request and gives up
    detach(*t);
    finish(*t, std::move(error));
    kick();
  }

  void detach(Transfer& t) {
    curl_multi_remove_handle(multi_, t.easy_);
    t.attached_ = false;
    transfers_.erase(&t);
  }

  // Ends a transfer: records the outcome for the reader and frees the easy handle.
  void finish(Transfer& t, std::optional<ClientError> error) {
    if (t.done_on_strand_) return;
    t.done_on_strand_ = true;
    t.deadline_.reset();
    if (!error && !t.head_delivered_) t.deliver_head();
    if (t.easy_) {
      curl_easy_cleanup(t.easy_);
      t.easy_ = nullptr;
    }
    active_.fetch_sub(1, std::memory_order_relaxed);
    std::unique_lock lk(t.mu_);
    t.finished_ = true;
    t.error_ = std::move(error);
    t.notify_locked(lk);
  }

  // Lets curl run whatever became due (after a pause change or a removal).
  void kick() { socket_action(CURL_SOCKET_TIMEOUT, 0); }

  void socket_action(curl_socket_t s, int events) {
    if (closing_) return;
    int running = 0;
    curl_multi_socket_action(multi_, s, events, &running);
    check_done();
  }

  void check_done() {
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

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
    auto* self = static_cast<Engine*>(userp);
    auto* w = static_cast<Watch*>(socketp);
    if (what == CURL_POLL_REMOVE) {
      if (w) self->unwatch(s);
      return 0;
    }
    if (self->closing_) return 0;
    std::shared_ptr<Watch> watch;
    if (auto it = self->watches_.find(s); w && it != self->watches_.end()) {
      watch = it->second;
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

  void unwatch(curl_socket_t s) {
    auto it = watches_.find(s);
    if (it == watches_.end()) return;
    it->second->removed = true;
    it->second->close();  // aborts the pending waits; curl's own descriptor is curl's to close
    watches_.erase(it);
  }

  void arm(const std::shared_ptr<Watch>& w) {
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

  void on_ready(const std::shared_ptr<Watch>& w, int dir, error_code ec) {
    const bool in = dir == CURL_CSELECT_IN;
    (in ? w->reading : w->writing) = false;
    if (w->removed || ec == asio::error::operation_aborted) return;
    if (!(w->what & (in ? CURL_POLL_IN : CURL_POLL_OUT))) return;  // curl no longer asks for it
    socket_action(w->fd, ec ? CURL_CSELECT_ERR : dir);
    if (!w->removed) arm(w);
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Engine*>(userp);
    if (self->closing_) return 0;
    const std::uint64_t gen = ++self->timer_gen_;
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    // Never call back into curl from here: run the action from the strand.
    auto fire = [self = self->shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->timer_gen_) return;
      self->socket_action(CURL_SOCKET_TIMEOUT, 0);
    };
    if (timeout_ms == 0) {
      self->timer_.cancel();
      asio::post(self->strand_, [fire = std::move(fire)] { fire(error_code{}); });
    } else {
      self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
      self->timer_.async_wait(std::move(fire));
    }
    return 0;
  }

  asio::any_io_executor executor_;
  Strand strand_;
  asio::steady_timer timer_;
  std::shared_ptr<Shared> shared_;
  CURLM* multi_ = nullptr;
  std::uint64_t timer_gen_ = 0;
  bool closing_ = false;
  bool shut_down_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> transfers_;
  std::atomic<unsigned> active_{0};

 public:
  // Shared settings of the client that owns this engine.
  std::shared_ptr<const TransferSettings> settings;
};

std::optional<ClientError> Transfer::setup() {
  using K = ClientError::Kind;
  const ClientOptions& o = settings_->options;
  if (!is_token(method_)) return ClientError(K::Builder, url_, {fmt::format("invalid HTTP method: {}", method_)});
  bool has_content_type = false, has_expect = false;
  for (const auto& h : request_headers_) {
    if (!is_token(h.name)) return ClientError(K::Builder, url_, {fmt::format("invalid HTTP header name: {}", h.name)});
    if (!is_safe_value(h.value))
      return ClientError(K::Builder, url_, {fmt::format("invalid HTTP header value for {}", h.name)});
    if (iequals(h.name, "content-type")) has_content_type = true;
    if (iequals(h.name, "expect")) has_expect = true;
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(header_list_, line.c_str());
    if (!next) return ClientError(K::Builder, url_, {"out of memory"});
    header_list_ = next;
  }
  // curl would otherwise add a form content type to bodies and wait for 100-continue.
  if (!has_content_type) header_list_ = curl_slist_append(header_list_, "Content-Type:");
  if (!has_expect) header_list_ = curl_slist_append(header_list_, "Expect:");

  easy_ = curl_easy_init();
  if (!easy_) return ClientError(K::Builder, url_, {"could not create a transfer"});
  CURL* e = easy_;
  if (curl_easy_setopt(e, CURLOPT_URL, url_.c_str()) != CURLE_OK)
    return ClientError(K::Builder, url_, {"invalid URL"});
  curl_easy_setopt(e, CURLOPT_PRIVATE, this);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, settings_->share);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list_);
  if (o.connect_timeout) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, clamp_ms(*o.connect_timeout)));
  if (o.total_timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(1L, clamp_ms(*o.total_timeout)));
  if (o.pool_idle_timeout)
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(o.pool_idle_timeout->count()));
  if (o.tcp_keepalive) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.tcp_keepalive->count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.tcp_keepalive->count()));
  }
  // Both are always set explicitly, "" included: curl would otherwise read its own variables
  // (only the lower-case http_proxy, and no_proxy at every request).
  curl_easy_setopt(e, CURLOPT_PROXY, settings_->proxy.for_url(url_).c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, settings_->proxy.no_proxy.c_str());

  if (method_ == "GET" && body_.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method_ == "HEAD" && body_.empty()) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (method_ != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
    if (method_ == "POST" || !body_.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
    }
  }
  return std::nullopt;
}

void Transfer::start_wait(asio::any_completion_handler<void(error_code)> h) {
  std::unique_lock lk(mu_);
  if (ready_locked()) {
    lk.unlock();
    complete(std::move(h), {}, engine_->executor());
    return;
  }
  const std::uint64_t gen = ++wait_gen_;
  auto slot = asio::get_associated_cancellation_slot(h);
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), gen](asio::cancellation_type) {
      if (auto self = weak.lock()) self->cancel_wait(gen);
    });
  }
  // (swap: this Asio's move assignment of any_completion_handler recurses without end)
  waiter_.swap(h);
}

void Transfer::cancel_wait(std::uint64_t gen) {
  std::unique_lock lk(mu_);
  if (!waiter_ || gen != wait_gen_) return;
  auto h = std::move(waiter_);
  lk.unlock();
  cancel();
  complete(std::move(h), asio::error::operation_aborted, engine_->executor());
}

void Transfer::notify_locked(std::unique_lock<std::mutex>& lk) {
  if (!waiter_) return;
  auto h = std::move(waiter_);
  lk.unlock();
  complete(std::move(h), {}, engine_->executor());
  lk.lock();
}

void Transfer::cancel() {
  {
    std::lock_guard lk(mu_);
    if (finished_ || cancel_requested_) return;
    cancel_requested_ = true;
  }
  asio::post(engine_->strand(), [self = shared_from_this()] { self->engine_->abort(self); });
}

bool Transfer::cancel_requested() {
  std::lock_guard lk(mu_);
  return cancel_requested_;
}

std::variant<std::monostate, ResponseHead, ClientError> Transfer::take_head() {
  std::lock_guard lk(mu_);
  if (head_ready_) {
    reading_body_ = true;
    return std::move(head_);
  }
  if (finished_) return error_ ? *error_ : ClientError(ClientError::Kind::Request, url_, {"no answer"});
  return std::monostate{};
}

Transfer::Taken Transfer::take_chunk(bool all) {
  std::lock_guard lk(mu_);
  if (!chunks_.empty()) {
    std::string out = std::move(chunks_.front());
    chunks_.pop_front();
    if (all)
      for (; !chunks_.empty(); chunks_.pop_front()) out += chunks_.front();
    buffered_ = 0;
    for (const auto& c : chunks_) buffered_ += c.size();
    maybe_resume_locked();
    return out;
  }
  if (finished_) {
    if (error_) return *error_;
    return End{};
  }
  return std::monostate{};
}

void Transfer::maybe_resume_locked() {
  if (!paused_ || resume_posted_ || finished_) return;
  if (buffered_ > settings_->options.max_buffered_body / 2) return;
  resume_posted_ = true;
  asio::post(engine_->strand(), [self = shared_from_this()] { self->engine_->resume(self); });
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t n, void* userp) {
  static_cast<Transfer*>(userp)->header_line(std::string_view(data, size * n));
  return size * n;
}

void Transfer::header_line(std::string_view line) {
  if (head_delivered_) return;  // trailers
  if (line.starts_with("HTTP/")) {
    pending_headers_.clear();
    return;
  }
  std::string_view content = line;
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
  if (content.empty()) {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) {  // interim answer; the real one follows
      pending_headers_.clear();
      return;
    }
    if (code >= 300 && code < 400 && http::first_value(pending_headers_, "location")) {
      // curl follows it (or fails with too many redirects); the body arriving, or the end of
      // the transfer, delivers the head if it does not.
      arm_deadline();
      return;
    }
    deliver_head();
    return;
  }
  if ((content.front() == ' ' || content.front() == '\t') && !pending_headers_.empty()) {
    auto& last = pending_headers_.back().value;
    last += ' ';
    last += trim_ows(content);
    return;
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  std::string name(trim_ows(content.substr(0, colon)));
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  pending_headers_.push_back({std::move(name), std::string(trim_ows(content.substr(colon + 1)))});
}

void Transfer::arm_deadline() {
  const auto& total = settings_->options.total_timeout;
  // (A total beyond a year is "never" here, and would not fit the clock's range.)
  if (!total || deadline_ || *total > std::chrono::hours(24 * 365)) return;
  deadline_ = std::make_unique<asio::steady_timer>(engine_->strand());
  deadline_->expires_at(started_ + *total);
  deadline_->async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->engine_->expire(self);
  });
}

void Transfer::deliver_head() {
  head_delivered_ = true;
  long code = 0;
  if (easy_) curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
  std::unique_lock lk(mu_);
  head_.status = static_cast<unsigned>(code);
  head_.headers = std::move(pending_headers_);
  pending_headers_.clear();
  head_ready_ = true;
  notify_locked(lk);
}

std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* self = static_cast<Transfer*>(userp);
  const std::size_t len = size * n;
  if (!self->head_delivered_) self->deliver_head();
  std::unique_lock lk(self->mu_);
  if (self->cancel_requested_) return 0;  // aborts the transfer
  if (self->buffered_ >= self->settings_->options.max_buffered_body && !self->chunks_.empty()) {
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and hands them over again on resume
  }
  self->chunks_.emplace_back(data, len);
  self->buffered_ += len;
  self->notify_locked(lk);
  return len;
}

ClientError Transfer::classify(CURLcode code) {
  using K = ClientError::Kind;
  std::string url = url_;
  if (char* eff = nullptr; curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) url = eff;
  long os_errno = 0;
  curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
  std::string detail = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(code));
  const K late = head_delivered_ ? K::Body : K::Request;

  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return ClientError(K::Request, url,
                         {"client error (Connect)", "tcp connect error", os_errno ? os_error_text(os_errno) : detail},
                         true);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ClientError(K::Request, url, {"client error (Connect)", "dns error", detail}, true);
    case CURLE_OPERATION_TIMEDOUT: {
      if (head_delivered_) return ClientError(K::Body, url, {"operation timed out"}, false, true);
      // Before the connection (and its TLS handshake) stood, the connect time-out ran out
      // unless the total time-out already had. curl reports both alike, and the connect
      // time-out starts again at every redirect hop, so the total is told by the time spent.
      curl_off_t connect_us = 0, app_us = 0;
      curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connect_us);
      curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &app_us);
      const bool tls = url.size() >= 6 && iequals(std::string_view(url).substr(0, 6), "https:");
      const bool connected = tls ? app_us > 0 : connect_us > 0;
      const auto& o = settings_->options;
      const bool total_ran_out = o.total_timeout && std::chrono::steady_clock::now() - started_ >= *o.total_timeout;
      if (!connected && !total_ran_out)
        return ClientError(K::Request, url, {"client error (Connect)", "operation timed out"}, true, true);
      return ClientError(K::Request, url, {"operation timed out"}, false, true);
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return ClientError(K::Request, url, {"client error (Connect)", detail}, true);
    case CURLE_TOO_MANY_REDIRECTS:
      return ClientError(K::Redirect, url, {"too many redirects"});
    case CURLE_UNSUPPORTED_PROTOCOL: {
      long redirects = 0;
      curl_easy_getinfo(easy_, CURLINFO_REDIRECT_COUNT, &redirects);
      return ClientError(redirects > 0 ? K::Redirect : K::Builder, url, {detail});
    }
    case CURLE_URL_MALFORMAT:
      return ClientError(K::Builder, url, {detail});
    case CURLE_BAD_CONTENT_ENCODING:
      return ClientError(K::Decode, url, {detail});
    case CURLE_GOT_NOTHING:
      return ClientError(K::Request, url, {"connection closed before message completed", detail});
    case CURLE_PARTIAL_FILE:
      return ClientError(late, url, {"end of file before message length reached", detail});
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return ClientError(late, url, {"connection error", detail});
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      if (cancel_requested()) return canceled_error(late, url);
      return ClientError(late, url, {detail});
    default:
      return ClientError(late, url, {detail});
  }
}

}  // namespace detail

// ---- Body ----

Body& Body::operator=(Body&& other) noexcept {
  if (this != &other) {
    if (transfer_) transfer_->cancel();
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

Body::~Body() {
  if (transfer_) transfer_->cancel();
}

void Body::cancel() {
  if (transfer_) transfer_->cancel();
}

namespace {

template <class Out>
asio::awaitable<result<Out, ClientError>> pull(std::shared_ptr<detail::Transfer> t, bool all) {
  using Taken = detail::Transfer::Taken;
  std::string collected;
  for (;;) {
    Taken taken = t->take_chunk(all);
    if (auto* chunk = std::get_if<std::string>(&taken)) {
      if constexpr (std::is_same_v<Out, std::string>) {
        collected += *chunk;
        continue;
      } else {
        co_return Out(std::move(*chunk));
      }
    }
    if (std::holds_alternative<detail::Transfer::End>(taken)) {
      if constexpr (std::is_same_v<Out, std::string>) co_return std::move(collected);
      else co_return Out(std::nullopt);
    }
    if (auto* err = std::get_if<ClientError>(&taken)) co_return fail(std::move(*err));
    auto [ec] = co_await t->wait(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      t->cancel();
      co_return fail(ClientError(ClientError::Kind::Body, t->url(), {"operation was canceled"}));
    }
  }
}

}  // namespace

asio::awaitable<result<std::optional<std::string>, ClientError>> Body::next() {
  if (!transfer_) co_return std::optional<std::string>();
  co_return co_await pull<std::optional<std::string>>(transfer_, false);
}

asio::awaitable<result<std::string, ClientError>> Body::read_all() {
  if (!transfer_) co_return std::string();
  co_return co_await pull<std::string>(transfer_, true);
}

// ---- HttpClient ----

result<std::shared_ptr<HttpClient>, ClientError> HttpClient::create(asio::any_io_executor executor,
                                                                    ClientOptions options) {
  auto shared = detail::Shared::create();
  if (!shared) return fail(ClientError(ClientError::Kind::Builder, "", {"could not initialise libcurl"}));
  auto settings = std::make_shared<detail::TransferSettings>();
  settings->options = options;
  settings->proxy = options.proxy ? *options.proxy : ProxySettings::from_env();
  settings->share = shared->handle();
  unsigned count = options.engines ? options.engines : std::min(detail::available_cpus(), 8u);
  std::vector<std::shared_ptr<detail::Engine>> engines;
  for (unsigned i = 0; i < count; ++i) {
    auto e = std::make_shared<detail::Engine>(executor, shared);
    if (!e->init()) return fail(ClientError(ClientError::Kind::Builder, "", {"could not create a transfer engine"}));
    e->settings = settings;
    engines.push_back(std::move(e));
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options), std::move(engines)));
}

HttpClient::HttpClient(ClientOptions options, std::vector<std::shared_ptr<detail::Engine>> engines)
    : options_(std::move(options)), engines_(std::move(engines)) {}

HttpClient::~HttpClient() {
  for (auto& e : engines_) asio::post(e->strand(), [e] { e->shutdown(); });
}

detail::Engine& HttpClient::pick_engine() {
  // The least busy engine, the first one on ties: light load keeps to one connection pool.
  detail::Engine* best = engines_.front().get();
  unsigned best_load = best->active().load(std::memory_order_relaxed);
  for (std::size_t i = 1; i < engines_.size() && best_load > 0; ++i) {
    unsigned load = engines_[i]->active().load(std::memory_order_relaxed);
    if (load < best_load) {
      best = engines_[i].get();
      best_load = load;
    }
  }
  best->active().fetch_add(1, std::memory_order_relaxed);
  return *best;
}

asio::awaitable<result<Response, ClientError>> HttpClient::failed(ClientError e) { co_return fail(std::move(e)); }

asio::awaitable<result<Response, ClientError>> HttpClient::send(Request request) {
  using K = ClientError::Kind;
  if (options_.total_timeout && options_.total_timeout->count() <= 0)
    return failed(ClientError(K::Request, std::move(request.url), {"operation timed out"}, false, true));

  detail::Engine& engine = pick_engine();
  auto t = std::make_shared<detail::Transfer>(engine.shared_from_this(), std::move(request), engine.settings);
  if (auto err = t->setup()) {
    engine.active().fetch_sub(1, std::memory_order_relaxed);
    return failed(std::move(*err));
  }
  asio::post(engine.strand(), [t, e = engine.shared_from_this()] { e->add(t); });
  return wait_head(std::move(t));
}

asio::awaitable<result<Response, ClientError>> HttpClient::wait_head(std::shared_ptr<detail::Transfer> t) {
  for (;;) {
    auto head = t->take_head();
    if (auto* h = std::get_if<ResponseHead>(&head)) {
      Response res;
      res.status = h->status;
      res.headers = std::move(h->headers);
      res.body = Body(t);
      co_return res;
    }
    if (auto* err = std::get_if<ClientError>(&head)) co_return fail(std::move(*err));
    auto [ec] = co_await t->wait(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      t->cancel();
      co_return fail(ClientError(ClientError::Kind::Request, t->url(), {"operation was canceled"}));
    }
  }
}

}  // namespace tollmark::client
