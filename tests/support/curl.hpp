#pragma once
// curl in a subprocess started from an argv vector (no shell), speaking HTTP/1.1 or h2c.
//
//   auto r = test::curl(Protocol::h2c, {"-X", "POST", "-H", "content-type: application/json", "-d", "{}", url});
//   EXPECT_EQ(r.status, 200u);

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "http/header.hpp"
#include "support/header_value.hpp"
#include "support/process.hpp"
#include "support/protocol.hpp"
#include "support/proxy_environment.hpp"
#include "text/ascii.hpp"

namespace tollmark::test {

inline std::string protocol_flag(Protocol p) { return p == Protocol::h2c ? "--http2-prior-knowledge" : "--http1.1"; }

struct CurlReply {
  int exit_code = -1;
  unsigned status = 0;
  std::string status_line;  // the final one: "HTTP/1.1 200 OK", "HTTP/2 200"
  std::string version;      // "HTTP/1.1", "HTTP/2"
  http::HeaderList headers;  // names lower-cased
  std::string body;
  std::string error;  // curl's standard error

  std::string header(std::string_view name) const {
    return header_value(headers, name).value_or("<none>");
  }
};

// Splits curl's -i output: header blocks (interim 1xx ones skipped), then the body.
inline CurlReply parse_reply(int exit_code, const std::string& out) {
  CurlReply r;
  r.exit_code = exit_code;
  std::size_t pos = 0;
  for (;;) {
    auto end = out.find("\r\n\r\n", pos);
    if (end == std::string::npos || out.compare(pos, 5, "HTTP/") != 0) break;
    std::string block = out.substr(pos, end - pos);
    pos = end + 4;
    auto line_end = block.find("\r\n");
    r.status_line = block.substr(0, line_end);
    auto sp = r.status_line.find(' ');
    r.version = r.status_line.substr(0, sp);
    r.status = static_cast<unsigned>(std::stoul(r.status_line.substr(sp + 1, 3)));
    r.headers.clear();
    while (line_end != std::string::npos) {
      auto start = line_end + 2;
      line_end = block.find("\r\n", start);
      std::string line = block.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = text::lower_ascii(line.substr(0, colon));
      auto value_start = line.find_first_not_of(' ', colon + 1);
      std::string value = value_start == std::string::npos ? std::string() : line.substr(value_start);
      r.headers.push_back({name, value});
    }
    if (r.status >= 200) break;
  }
  r.body = out.substr(std::min(pos, out.size()));
  return r;
}

// Runs curl with `args` (URL included) after its fixed options (silent, head in the output,
// 10 s at most, the protocol). Proxies from the environment are unset: loopback requests must
// reach the server under test.
inline CurlReply curl(Protocol p, const std::vector<std::string>& args) {
  SpawnOptions spawn;
  spawn.argv = {"/usr/bin/curl", "-s", "-S", "-i", "--max-time", "10", protocol_flag(p)};
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  without_proxies(spawn);
  auto res = run(spawn, std::chrono::seconds(15));
  auto r = parse_reply(res.status.value_or(-1), res.out);
  r.error = std::move(res.err);
  return r;
}

}  // namespace tollmark::test
