/*
 * Initialises curl once per process and builds a share handle that pools DNS results and TLS
 * sessions. curl calls lock and unlock around its use of that data, handing back the object's own
 * address.
 */
#include "client/curl_share.hpp"

namespace tollmark::client::detail {

std::shared_ptr<CurlShare> CurlShare::create() {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  // The outcome stays in a static, so a failed set-up is not retried and later calls return null
  // as well.
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return nullptr;
  auto s = std::shared_ptr<CurlShare>(new CurlShare);
  s->share_ = curl_share_init();
  if (!s->share_) return nullptr;
  curl_share_setopt(s->share_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
  curl_share_setopt(s->share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
  curl_share_setopt(s->share_, CURLSHOPT_USERDATA, s.get());
  curl_share_setopt(s->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(s->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return s;
}

CurlShare::~CurlShare() {
  if (share_) curl_share_cleanup(share_);
}

void CurlShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
  // One mutex per kind of data, so DNS use does not wait for TLS session use.
  static_cast<CurlShare*>(userp)->locks_[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
}

void CurlShare::unlock(CURL*, curl_lock_data data, void* userp) {
  static_cast<CurlShare*>(userp)->locks_[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
}

}  // namespace tollmark::client::detail
