#pragma once
// How a transfer's CURLcode becomes a ClientError, from what was known of the transfer when it
// ended. Pure: no curl handle is read here.

#include <curl/curl.h>

#include <string>

#include "client/client_error.hpp"

namespace tollmark::client::detail {

struct TransferFacts {
  std::string url;     // after redirects, when some were followed
  std::string detail;  // curl's own text of the failure
  long os_errno = 0;   // the last system error of the connection, 0 when none
  long redirects = 0;  // redirects followed
  bool head_delivered = false;
  bool connected = false;      // the connection stood (TLS handshake included for https)
  bool total_ran_out = false;  // the total time-out's time had passed
  bool cancel_requested = false;
};

ClientError curl_failure(CURLcode code, const TransferFacts& facts);

ClientError canceled_error(ClientError::Kind kind, std::string url);

}  // namespace tollmark::client::detail
