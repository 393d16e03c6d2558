#pragma once
// Reads an HTTP/1.1 request head and body straight into a Request. Internal to the http module.

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "text/ascii.hpp"

namespace tollmark::http::detail::h1 {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// The authority's host and optional port, as a Host value may hold them: a registered name or
// IPv4 address (unreserved, percent-encoded and sub-delimiter characters), or an IP literal in
// brackets; then ":" and digits. Empty is allowed (a target without authority).
bool valid_host(std::string_view v);

// Splits a request target into path and query. An absolute-form target
// ("http://host:port/path?query") is routed by its path, "/" when it has none; every other
// target is taken as it stands.
void split_target(std::string_view target, Request& request);

// Parses straight into a Request: headers in arrival order (Beast's own field container groups
// repeated names), and the body dropped or kept up to a limit while it is read.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser() { body_limit(boost::none); }

  Request request;
  int version = 11;
  bool expects_continue = false;
  bool framed_twice() const { return saw_length_ && encodings_ != 0; }
  // A Host header missing (HTTP/1.1), repeated or malformed.
  bool bad_host() const {
    if (hosts_ == 0) return version >= 11;
    return hosts_ > 1 || !host_valid_;
  }
  // A Transfer-Encoding other than exactly one "chunked": a coding this server does not
  // implement (or a repeated chunked), which must not be read as plain chunked.
  bool unsupported_encoding() const { return encodings_ > 1 || (encodings_ == 1 && !plain_chunked_); }

  // Set once the head is known: keep the body, up to `limit` bytes (else error::body_limit).
  void keep_body(std::size_t limit) {
    keep_ = true;
    limit_ = limit;
  }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int v, error_code&) override {
    request.method.assign(method.data(), method.size());
    split_target(std::string_view(target.data(), target.size()), request);
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value, error_code&) override {
    std::string_view v(value.data(), value.size());
    if (f == bhttp::field::content_length) saw_length_ = true;
    if (f == bhttp::field::transfer_encoding) {
      ++encodings_;
      plain_chunked_ = text::iequals_ascii(v, "chunked");
    }
    if (f == bhttp::field::host) {
      ++hosts_;
      host_valid_ = valid_host(v);
    }
    if (f == bhttp::field::expect && beast::iequals(value, "100-continue")) expects_continue = true;
    request.headers.push_back({text::lower_ascii(std::string_view(name.data(), name.size())), std::string(v)});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(beast::string_view body, error_code& ec) {
    if (!keep_) return body.size();
    if (request.body.size() + body.size() > limit_) {
      ec = bhttp::error::body_limit;
      return 0;
    }
    request.body.append(body.data(), body.size());
    return body.size();
  }

  bool keep_ = false;
  std::size_t limit_ = 0;
  bool saw_length_ = false;
  int encodings_ = 0;  // Transfer-Encoding lines
  bool plain_chunked_ = false;
  int hosts_ = 0;  // Host lines
  bool host_valid_ = false;
};


}  // namespace tollmark::http::detail::h1
