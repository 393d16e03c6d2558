/*
 * Decides whether a request may pass by comparing its bearer token with the keys of the configured
 * profiles. check_auth hands the header to judge_auth, which cuts out the token and has
 * find_profile compare it with each key; check_auth then turns a rejection into a log line and an
 * error. The decision only points into the header bytes and the config, so both must outlive it.
 */
#include "routing/auth.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"
#include "text/ascii.hpp"

namespace tollmark {

std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization) noexcept {
  if (!authorization || !text::visible_ascii(*authorization)) return std::nullopt;
  const std::string_view v = *authorization;
  if (!v.starts_with("Bearer ") && !v.starts_with("bearer ")) return std::nullopt;
  // Both prefixes are 7 bytes long. "Bearer " alone gives an empty token, which is still a token
  // and not nullopt.
  return v.substr(7);
}

bool key_equals(std::string_view token, std::string_view key) noexcept {
  // Walk the token's bytes whatever the key holds; a key of another length
  // differs through `diff` and, when empty, is compared as if it were "\0".
  unsigned diff = token.size() != key.size() ? 1u : 0u;
  const std::size_t key_len = key.size();
  for (std::size_t i = 0; i < token.size(); ++i) {
    // The index wraps around the key, so only the length flag set above keeps the token "abab"
    // from equalling the key "ab".
    const auto k = key_len != 0 ? static_cast<unsigned char>(key[i % key_len]) : 0u;
    diff |= static_cast<unsigned char>(token[i]) ^ k;
  }
  return diff == 0;
}

const ApiKeyProfile* find_profile(const Config& config, std::string_view token) noexcept {
  const ApiKeyProfile* found = nullptr;
  for (const ApiKeyProfile& p : config.api_key_profiles) {
    // Computed before `found` is tested; moved behind that test in the condition, it would be
    // skipped after the first match.
    const bool equal = key_equals(token, p.key);
    if (equal && found == nullptr) found = &p;
  }
  return found;
}

AuthDecision judge_auth(std::optional<std::string_view> authorization, const Config& config) noexcept {
  AuthDecision d;
  if (config.api_key_profiles.empty()) {
    d.admitted = true;
    return d;
  }
  d.token = bearer_token(authorization);
  if (!d.token) {
    d.reason = kReasonMalformedBearer;
    return d;
  }
  d.profile = find_profile(config, *d.token);
  d.admitted = d.profile != nullptr;
  if (!d.admitted) d.reason = kReasonUnknownKey;
  return d;
}

result<void, AppError> check_auth(std::optional<std::string_view> authorization, const Config& config) {
  const AuthDecision d = judge_auth(authorization, config);
  if (d.admitted) return {};
  logging::warn(logging::kServerTarget, "Auth rejected (check_auth): key={} reason={} configured_profiles={}",
                mask_key(d.token), d.reason, config.api_key_profiles.size());
  return fail(AppError::unauthorized(std::string(kInvalidApiKey)));
}

std::string mask_key(std::optional<std::string_view> key) {
  if (!key) return "<missing-or-malformed>";
  if (key->size() > 8) return fmt::format("{}…", key->substr(0, 8));
  return "…(short)";
}

}  // namespace tollmark
