#pragma once
// curl in a subprocess (through the shell: `args` are shell words), speaking HTTP/1.1 or h2c.

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "http/header.hpp"
#include "support/protocol.hpp"
#include "text/ascii.hpp"

namespace tollmark::test {

struct CommandResult {
  int exit_code = -1;
  std::string out;
};

inline CommandResult run_command(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = ::pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline std::string protocol_flag(Protocol p) { return p == Protocol::h2c ? "--http2-prior-knowledge" : "--http1.1"; }

struct CurlReply {
  int exit_code = -1;
  unsigned status = 0;
  std::string version;  // "HTTP/1.1", "HTTP/2"
  http::HeaderList headers;  // names lower-cased
  std::string body;

  std::string header(std::string_view name) const {
    auto v = http::first_value(headers, name);
    return v ? std::string(*v) : std::string("<none>");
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
    std::string status_line = block.substr(0, line_end);
    auto sp = status_line.find(' ');
    r.version = status_line.substr(0, sp);
    r.status = static_cast<unsigned>(std::stoul(status_line.substr(sp + 1, 3)));
    r.headers.clear();
    while (line_end != std::string::npos) {
      auto start = line_end + 2;
      line_end = block.find("\r\n", start);
      std::string line = block.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = text::lower_ascii(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.push_back({name, value});
    }
    if (r.status >= 200) break;
  }
  r.body = out.substr(std::min(pos, out.size()));
  return r;
}

// Runs curl against the server; `args` are shell words (URL included).
inline CurlReply curl(Protocol p, const std::string& args) {
  auto res = run_command("curl -s -i --max-time 10 " + protocol_flag(p) + " " + args + " 2>/dev/null");
  return parse_reply(res.exit_code, res.out);
}

}  // namespace tollmark::test
