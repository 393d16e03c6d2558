/*
 * Makes the POST requests that carry a chat completion to a remote upstream or to the local
 * endpoint, and picks out of headers and answer bodies what is passed on or counted. The client's
 * authorization value serves two ends: its bearer part can be looked up as a key, and the whole
 * value is forwarded when the upstream has no key of its own. The functions share no mutable
 * state, so they need no order among themselves.
 */
#include "chat/remote_request.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <utility>

#include "json/cursor.hpp"
#include "json/value.hpp"
#include "text/ascii.hpp"

namespace tollmark::chat {

namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kRateLimitPrefix = "x-ratelimit-";
constexpr std::string_view kRequestLimitPrefix = "x-request-limit";

bool is_rate_limit_name(std::string_view name) noexcept {
  return text::istarts_with_ascii(name, kRateLimitPrefix) || text::istarts_with_ascii(name, kRequestLimitPrefix);
}

// The value at usage.<key> when it is an integer that fits 64 bits unsigned, else 0.
std::uint64_t usage_figure(const json::Value* usage, std::string_view key) {
  if (usage == nullptr || !usage->is_object()) return 0;
  const json::Value* v = usage->find(key);
  if (v == nullptr || v->kind() != json::Value::Kind::Unsigned) return 0;
  return v->as_u64();
}

}  // namespace

std::optional<std::string> client_authorization(const http::HeaderList& headers) {
  auto value = http::first_value(headers, "authorization");
  if (!value || !text::visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

std::optional<std::string_view> bearer_token(const std::optional<std::string>& authorization) {
  if (!authorization) return std::nullopt;
  std::string_view v = *authorization;
  if (!v.starts_with("Bearer ") && !v.starts_with("bearer ")) return std::nullopt;
  // Seven is the length of "Bearer ", so "Bearer abc" gives "abc" and a bare "Bearer " gives an
  // empty view rather than nothing. The view points into the caller's string and is valid only as
  // long as that string is alive and unchanged.
  return v.substr(7);
}

std::string format_bearer(std::string_view api_key) { return fmt::format("Bearer {}", api_key); }

RemoteRequest build_remote_request(const ResolvedUpstream& target, const ChatCompletionRequest& request,
                                   const std::optional<std::string>& authorization) {
  RemoteRequest out;
  out.request.method = "POST";
  out.request.url = fmt::format("{}/chat/completions", target.url);
  out.request.body = write_json(request);
  out.request.headers.push_back({"content-type", std::string(kJson)});
  // The order matters: a configured key wins, so the client's own credential is not sent to an
  // upstream that has one.
  if (target.api_key) {
    out.request.headers.push_back({"authorization", format_bearer(*target.api_key)});
    out.auth_source = "upstream-config";
  } else if (authorization) {
    out.request.headers.push_back({"authorization", *authorization});
    out.auth_source = "client-passthrough";
  } else {
    out.auth_source = "none";
  }
  if (target.user_agent) out.request.headers.push_back({"user-agent", *target.user_agent});
  return out;
}

client::Request build_local_request(const std::string& endpoint, const ChatCompletionRequest& request) {
  client::Request out;
  out.method = "POST";
  out.url = endpoint;
  out.body = write_json(request);
  out.headers.push_back({"content-type", std::string(kJson)});
  return out;
}

http::HeaderList rate_limit_headers(const http::HeaderList& upstream) {
  http::HeaderList out;
  for (std::size_t i = 0; i < upstream.size(); ++i) {
    const std::string& name = upstream[i].name;
    if (!is_rate_limit_name(name)) continue;
    // Only the first appearance of a name starts its group; the group takes every value.
    bool seen = false;
    for (std::size_t j = 0; j < i && !seen; ++j) seen = upstream[j].name == name;
    if (seen) continue;
    // Starts at i because earlier entries have other names. The values a 1, b 2, a 3 come out as a
    // 1, a 3, b 2.
    for (std::size_t j = i; j < upstream.size(); ++j) {
      if (upstream[j].name == name && text::visible_ascii(upstream[j].value)) out.push_back(upstream[j]);
    }
  }
  return out;
}

TokenUsage token_usage(std::string_view body) {
  // The whole body must be one JSON object (whitespace may follow it). Only `usage` is kept
  // (the last one when it is given twice); every other member is checked and passed over.
  json::Cursor cursor(body);
  if (cursor.peek() != '{') return {};
  json::Value usage;
  const bool ok = cursor.each_member([&](std::string_view key) {
    // The callback gets the key alone and has to consume the colon and the value itself, or the
    // cursor would stand in the wrong place for the next member.
    if (key != "usage") return cursor.colon() && cursor.skip_value();
    json::Value v;
    if (!cursor.colon() || !cursor.read_value(v)) return false;
    usage = std::move(v);
    return true;
  });
  // Text after the object discards a usage already found, so a damaged body counts as 0 and 0.
  if (!ok || cursor.peek() != -1) return {};
  return {usage_figure(&usage, "prompt_tokens"), usage_figure(&usage, "completion_tokens")};
}

boost::asio::awaitable<bool> request_abandoned() {
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  co_return cs.cancelled() != boost::asio::cancellation_type::none;
}

float elapsed_secs(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  if (d < std::chrono::steady_clock::duration::zero()) d = std::chrono::steady_clock::duration::zero();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  // The remainder is below one second: 2.5 s splits into 2 and 500000000, which add up to 2.5
  // again.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

}  // namespace tollmark::chat
