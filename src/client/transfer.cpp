#include "client/transfer.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "client/curl_failure.hpp"
#include "client/engine.hpp"
#include "text/ascii.hpp"

namespace asio = boost::asio;
using boost::system::error_code;

namespace tollmark::client::detail {

namespace {

constexpr long kMaxRedirects = 10;

long clamp_ms(std::chrono::milliseconds ms) {
  if (ms.count() <= 0) return 0;
  if (ms.count() > LONG_MAX) return LONG_MAX;
  return static_cast<long>(ms.count());
}

// A header value must not end the header line early: no CR, LF or NUL. Nor may it be blank to
// curl (which then leaves the line out) while not blank to HTTP: white space that holds a
// vertical tab or form feed.
bool is_safe_value(std::string_view s) {
  if (s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  return s.find_first_not_of(" \t\v\f") != std::string_view::npos || text::trim_ows(s).empty();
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

Transfer::Transfer(std::shared_ptr<Engine> engine, Request request, std::shared_ptr<const TransferSettings> settings)
    : engine_(std::move(engine)),
      settings_(std::move(settings)),
      method_(std::move(request.method)),
      url_(std::move(request.url)),
      body_(std::move(request.body)),
      request_headers_(std::move(request.headers)),
      started_(std::chrono::steady_clock::now()) {
  errbuf_[0] = '\0';
}

Transfer::~Transfer() {
  if (easy_) curl_easy_cleanup(easy_);
  if (header_list_) curl_slist_free_all(header_list_);
}

std::optional<ClientError> Transfer::setup() {
  using K = ClientError::Kind;
  const ClientOptions& o = settings_->options;
  if (!text::is_token(method_)) return ClientError(K::Builder, url_, {fmt::format("invalid HTTP method: {}", method_)});
  bool has_content_type = false, has_expect = false;
  for (const auto& h : request_headers_) {
    if (!text::is_token(h.name)) return ClientError(K::Builder, url_, {fmt::format("invalid HTTP header name: {}", h.name)});
    if (!is_safe_value(h.value))
      return ClientError(K::Builder, url_, {fmt::format("invalid HTTP header value for {}", h.name)});
    if (text::iequals_ascii(h.name, "content-type")) has_content_type = true;
    if (text::iequals_ascii(h.name, "expect")) has_expect = true;
    // curl drops a "name:" line with nothing but white space after the colon (its way to remove
    // a header of its own); "name;" sends the empty value that such a value stands for.
    std::string line = text::trim_ows(h.value).empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(header_list_, line.c_str());
    if (!next) return ClientError(K::Builder, url_, {"out of memory"});
    header_list_ = next;
  }
  // curl would otherwise add a form content type to bodies and wait for 100-continue.
  if (!has_content_type) header_list_ = curl_slist_append(header_list_, "Content-Type:");
  if (!has_expect) header_list_ = curl_slist_append(header_list_, "Expect:");

  easy_ = engine_->take_easy();
  if (!easy_) return ClientError(K::Builder, url_, {"could not create a transfer"});
  CURL* e = easy_;
  if (curl_easy_setopt(e, CURLOPT_URL, url_.c_str()) != CURLE_OK)
    return ClientError(K::Builder, url_, {"invalid URL"});
  curl_easy_setopt(e, CURLOPT_PRIVATE, this);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  engine_->watch_closes(e);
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
  if (o.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file->c_str());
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

void Transfer::start_wait(Handler h) {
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
  if (pending_headers_.feed(line) != HeaderLines::Line::End) return;
  long code = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) {  // interim answer; the real one follows
    pending_headers_.clear();
    return;
  }
  if (code >= 300 && code < 400 && text::first_value(pending_headers_.fields(), "location")) {
    // curl follows it (or fails with too many redirects); the body arriving, or the end of
    // the transfer, delivers the head if it does not.
    arm_deadline();
    return;
  }
  deliver_head();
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
  head_.headers = pending_headers_.take();
  head_ready_ = true;
  lk.unlock();
  engine_->notify_later(*this);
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
  lk.unlock();
  self->engine_->notify_later(*self);
  return len;
}

ClientError Transfer::classify(CURLcode code) {
  TransferFacts f;
  f.url = url_;
  if (char* eff = nullptr; curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) f.url = eff;
  curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &f.os_errno);
  curl_easy_getinfo(easy_, CURLINFO_REDIRECT_COUNT, &f.redirects);
  f.detail = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(code));
  f.head_delivered = head_delivered_;
  curl_off_t connect_us = 0, app_us = 0;
  curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connect_us);
  curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &app_us);
  const bool tls = text::has_scheme(f.url, "https");
  f.connected = tls ? app_us > 0 : connect_us > 0;
  const auto& total = settings_->options.total_timeout;
  f.total_ran_out = total && std::chrono::steady_clock::now() - started_ >= *total;
  f.cancel_requested = cancel_requested();
  return curl_failure(code, f);
}

}  // namespace tollmark::client::detail
