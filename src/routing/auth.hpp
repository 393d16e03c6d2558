#pragma once
// The API-key check of the chat and Ollama routes, and the masked form in which
// rejection logs show a key.

#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "errors/errors.hpp"
#include "errors/result.hpp"

namespace tollmark {

// The two rejection reasons; they appear only in logs.
inline constexpr std::string_view kReasonMalformedBearer = "missing-or-malformed-bearer";
inline constexpr std::string_view kReasonUnknownKey = "key-not-in-api_key_profiles";
// The text of the Unauthorized error, the same for both reasons.
inline constexpr std::string_view kInvalidApiKey = "Invalid or missing API key";

// The bearer token of the first `authorization` value (nullopt when the request
// has none): the bytes after "Bearer " or "bearer ", untrimmed and possibly
// empty. nullopt when the value holds a byte outside TAB and 0x20..0x7E or does
// not begin with one of the two prefixes.
std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization) noexcept;

// Byte equality whose running time depends on the length of `token` only, not
// on the bytes of `key` nor on how many of them match.
bool key_equals(std::string_view token, std::string_view key) noexcept;

// The first profile (file order) whose key equals `token`, or nullptr. Every
// profile is compared, so the time taken shows neither which one matched nor
// how much of a key did.
const ApiKeyProfile* find_profile(const Config& config, std::string_view token) noexcept;

// The outcome of the key check, without its log line.
struct AuthDecision {
  bool admitted = false;
  // The admitting profile; nullptr when no profile is configured or on rejection.
  const ApiKeyProfile* profile = nullptr;
  // The bearer token as judged; nullopt when there is none, and also when no
  // profile is configured (no header is looked at then).
  std::optional<std::string_view> token;
  // kReasonMalformedBearer or kReasonUnknownKey on rejection, else empty.
  std::string_view reason;
};

// Admits every request when no key profile is configured; otherwise the first
// `authorization` value must carry a bearer token equal to some profile's key.
AuthDecision judge_auth(std::optional<std::string_view> authorization, const Config& config) noexcept;

// The key check of the Ollama routes: `authorization` is the raw bytes of the
// request's first `authorization` header value (nullopt when absent). On
// rejection logs "Auth rejected (check_auth): …" at WARN and returns
// Unauthorized("Invalid or missing API key").
result<void, AppError> check_auth(std::optional<std::string_view> authorization, const Config& config);

// A key as logs show it: "<missing-or-malformed>" when absent, its first 8 bytes
// and "…" when longer than 8 bytes, else "…(short)".
std::string mask_key(std::optional<std::string_view> key);

}  // namespace tollmark
