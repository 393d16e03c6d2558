/*
 * Starts the gateway executable on a local port and sends it HTTP requests through command-line
 * clients. The constructor writes a configuration, launches the process and waits for its ready
 * line, after which `url` gives addresses that `fetch` or `nghttp_head` can use. `fetch` turns its
 * options into curl arguments and the outcome into a `Fetched`, with transport failures in
 * `curl_error`, while `request` ties it to a running gateway and expects no such failure.
 */
#include "e2e/gateway.hpp"

#include <gtest/gtest.h>

#include "support/curl.hpp"

namespace tollmark::e2e {

// `extra_yaml` lands directly after the bind line: text indented by two spaces extends `server`,
// and unindented text starts new top-level keys.
std::string config_for_port(unsigned short port, const std::string& extra_yaml) {
  return "server:\n  bind: \"127.0.0.1:" + std::to_string(port) + "\"\n" + extra_yaml;
}

Gateway::Gateway(const std::string& extra_yaml, std::vector<std::string> extra_args) : port_(free_port()) {
  auto config = dir_.write("gateway.yaml", config_for_port(port_, extra_yaml));
  SpawnOptions options;
  options.argv = {gateway_binary(), "--config", config};
  for (auto& a : extra_args) options.argv.push_back(std::move(a));
  options.env.insert_or_assign("NO_COLOR", std::optional<std::string>(std::in_place, 1, '1'));
  options.cwd = dir_.path();
  process_ = std::make_unique<Process>(options);
  ready_ = process_->wait_for_stdout(kReadyLine);
  // A failed start is recorded without throwing, so the object still exists and callers can check
  // `ready()`.
  EXPECT_TRUE(ready_) << "gateway did not start\nstdout:\n" << process_->out() << "\nstderr:\n" << process_->err();
}

// The body runs before members are destroyed, so the kill is issued while `dir_` still exists.
Gateway::~Gateway() { process_->kill(); }

std::string Gateway::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// The match is case-sensitive, and the first of several equal names wins.
std::optional<std::string> Fetched::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

std::vector<std::string> Fetched::header_names() const {
  std::vector<std::string> names;
  for (const auto& [n, v] : headers)
    if (n != "content-length" && n != "date") names.push_back(n);
  return names;
}

Fetched fetch(const std::string& url, const FetchOptions& options) {
  std::vector<std::string> args;
  // With `-X HEAD` curl would change only the method word and still wait for a body; `--head`
  // makes it expect none.
  if (options.method == "HEAD") {
    args.push_back("--head");
  } else {
    args.insert(args.end(), {"-X", options.method});
  }
  for (const auto& [n, v] : options.headers) {
    std::string line = n;
    line.append(": ").append(v);
    args.push_back("-H");
    args.push_back(std::move(line));
  }
  // Declared outside the block so that the body file outlives the curl call below.
  std::optional<TempDir> tmp;
  if (options.body) {
    tmp.emplace();
    // The "@" prefix makes curl read the data from the file, and `--data-binary` keeps its
    // newlines.
    std::string data = "@";
    data.append(tmp->write("request-body", *options.body));
    args.push_back("--data-binary");
    args.push_back(std::move(data));
  }
  args.push_back(url);

  auto r = test::curl(options.protocol, args);
  Fetched f;
  if (r.exit_code != 0) {
    // Never left empty on failure, since `request` takes an empty string as success.
    f.curl_error = r.error.empty() ? "curl failed" : r.error;
    return f;
  }
  f.status = static_cast<int>(r.status);
  f.status_line = r.status_line;
  for (auto& h : r.headers) f.headers.emplace_back(std::move(h.name), std::move(h.value));
  f.body = std::move(r.body);
  return f;
}

FetchOptions post_json(std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  FetchOptions o;
  o.method = "POST";
  o.headers = {{"content-type", "application/json"}};
  // Appended, not merged: a caller's own content-type is sent besides the JSON one.
  for (auto& h : headers) o.headers.push_back(std::move(h));
  o.body = std::move(body);
  return o;
}

RunResult nghttp_head(const std::string& url, const std::vector<std::string>& headers) {
  SpawnOptions o;
  o.argv = {"/usr/bin/nghttp", "-nv", "-H", ":method: HEAD"};
  for (const auto& h : headers) o.argv.insert(o.argv.end(), {"-H", h});
  o.argv.push_back(url);
  return run(o);
}

void expect_no_body_frames(const std::string& log) {
  std::size_t pos = 0;
  while ((pos = log.find("recv DATA frame <length=", pos)) != std::string::npos) {
    // 24 is the length of the search text, so `pos` now stands on the first digit. "0," passes,
    // while "10," fails on its first character; a log without DATA frames passes too.
    pos += 24;
    EXPECT_EQ(log.compare(pos, 2, "0,"), 0) << log;
  }
}

Fetched request(const Gateway& gateway, Protocol protocol, const std::string& method, const std::string& path,
                FetchOptions options) {
  // The arguments override any protocol or method already set in `options`; its headers and body
  // are kept.
  options.protocol = protocol;
  options.method = method;
  auto r = fetch(gateway.url(path), options);
  EXPECT_TRUE(r.curl_error.empty()) << r.curl_error;
  return r;
}

}  // namespace tollmark::e2e
