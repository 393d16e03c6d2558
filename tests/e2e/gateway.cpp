#include "e2e/gateway.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "text/ascii.hpp"

namespace tollmark::e2e {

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
  EXPECT_TRUE(ready_) << "gateway did not start\nstdout:\n" << process_->out() << "\nstderr:\n" << process_->err();
}

Gateway::~Gateway() { process_->kill(); }

std::string Gateway::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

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

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Fetched fetch(const std::string& url, const FetchOptions& options) {
  TempDir tmp;
  const std::string head_file = tmp.path() + "/head";
  const std::string body_file = tmp.path() + "/body";
  SpawnOptions spawn;
  spawn.argv = {"/usr/bin/curl", "-s", "-S", "--max-time", "10", "-D", head_file, "-o", body_file};
  spawn.argv.push_back(options.protocol == Protocol::h2c ? "--http2-prior-knowledge" : "--http1.1");
  if (options.method == "HEAD") {
    spawn.argv.push_back("--head");
  } else {
    spawn.argv.insert(spawn.argv.end(), {"-X", options.method});
  }
  for (const auto& [n, v] : options.headers) spawn.argv.insert(spawn.argv.end(), {"-H", n + ": " + v});
  if (options.body) {
    const std::string body_in = tmp.write("request-body", *options.body);
    spawn.argv.insert(spawn.argv.end(), {"--data-binary", "@" + body_in});
  }
  spawn.argv.push_back(url);
  // Proxies from the test environment must not capture loopback requests.
  spawn.env["http_proxy"] = std::nullopt;
  spawn.env["HTTP_PROXY"] = std::nullopt;
  spawn.env["all_proxy"] = std::nullopt;
  spawn.env["ALL_PROXY"] = std::nullopt;

  auto r = run(spawn, std::chrono::seconds(15));
  Fetched f;
  if (r.status != 0) {
    f.curl_error = r.err.empty() ? "curl failed" : r.err;
    return f;
  }
  // The head file may hold several heads (1xx); the last one counts.
  std::istringstream head(read_file(head_file));
  std::string line;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      f.status_line = line;
      f.headers.clear();
      auto sp = line.find(' ');
      f.status = std::stoi(line.substr(sp + 1, 3));
      continue;
    }
    auto colon = line.find(':');
    if (line.empty() || colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    f.headers.emplace_back(text::lower_ascii(line.substr(0, colon)), value);
  }
  f.body = read_file(body_file);
  return f;
}

}  // namespace tollmark::e2e
