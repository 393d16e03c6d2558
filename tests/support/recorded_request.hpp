#pragma once
// How the test upstreams record an HTTP/1.1 request they read.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <string>

#include "support/fake_upstream.hpp"
#include "text/ascii.hpp"

namespace tollmark::test {

// Method, target, fields with lower-case names in arrival order, and body of `msg`, read on
// the connection numbered `connection`.
inline RecordedRequest recorded_request(const boost::beast::http::request<boost::beast::http::string_body>& msg,
                                        std::size_t connection) {
  RecordedRequest rec;
  rec.method = std::string(msg.method_string());
  rec.target = std::string(msg.target());
  for (const auto& f : msg) rec.headers.push_back({text::lower_ascii(f.name_string()), std::string(f.value())});
  rec.body = msg.body();
  rec.connection = connection;
  return rec;
}

}  // namespace tollmark::test
