/*
 * Turns a ClientError into display text: a phrase chosen by kind, then the URL if there is one,
 * with error_chain appending the causes in their stored order.
 */
#include "client/client_error.hpp"

namespace tollmark::client {

std::string ClientError::text() const {
  std::string out;
  switch (kind_) {
    case Kind::Builder: out = "builder error"; break;
    case Kind::Request: out = "error sending request"; break;
    case Kind::Redirect: out = "error following redirect"; break;
    case Kind::Body: out = "request or response body error"; break;
    case Kind::Decode: out = "error decoding response body"; break;
  }
  if (!url_.empty()) {
    out += " for url (";
    out += url_;
    out += ')';
  }
  return out;
}

std::string error_chain(const ClientError& e) {
  std::string out = e.text();
  // With no causes the result is just text().
  for (const auto& cause : e.causes()) {
    out += " \u2192 ";
    out += cause;
  }
  return out;
}

}  // namespace tollmark::client
