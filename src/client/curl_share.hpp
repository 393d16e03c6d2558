#pragma once
// Process-wide curl set-up and what every engine of a client shares: the DNS cache and TLS
// sessions. Connections stay per engine: curl does not support one connection cache used from
// several threads at once.

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>

namespace tollmark::client::detail {

class CurlShare {
 public:
  // Null when curl cannot be initialised.
  static std::shared_ptr<CurlShare> create();
  ~CurlShare();
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  CURLSH* handle() const { return share_; }

 private:
  CurlShare() = default;
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp);
  static void unlock(CURL*, curl_lock_data data, void* userp);

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

}  // namespace tollmark::client::detail
