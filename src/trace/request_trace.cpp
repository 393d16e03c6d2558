/*
 * Creates request traces and fills in their id, timing and rate-limit headers. RequestTrace::make
 * draws the id from random bytes and reads both clocks; set_elapsed later measures from the
 * monotonic one, so wall-clock changes don't distort it. capture_rate_limits may run more than
 * once, adding to the same map.
 */
#include "trace/request_trace.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <random>
#include <string_view>
#include <utility>

#include "text/ascii.hpp"

namespace tollmark {
namespace {

constexpr std::string_view kIdPrefix = "tollmark-";
constexpr std::string_view kRateLimitPrefix = "x-ratelimit-";
constexpr std::string_view kRequestLimitPrefix = "x-request-limit";

// Fills `out` from the kernel's CSPRNG; falls back to std::random_device should the
// system call be unavailable.
void fill_random(std::array<unsigned char, 16>& out) {
  std::size_t got = 0;
  while (got < out.size()) {
    // May deliver fewer bytes than asked for, so the loop continues from `got`; an interrupted
    // call is simply repeated.
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == out.size()) return;
  // One device per thread, created on the first fallback, so threads share no generator. The loop
  // below overwrites all 16 bytes, including those already obtained.
  thread_local std::random_device device;
  for (std::size_t i = 0; i < out.size(); i += 4) {
    auto word = device();
    for (std::size_t j = 0; j < 4; ++j) out[i + j] = static_cast<unsigned char>(word >> (8 * j));
  }
}

}  // namespace

std::string new_trace_id() {
  std::array<unsigned char, 16> b{};
  fill_random(b);
  // The low four bits stay random: 0xAB becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  // The low six bits stay random, so the first digit of this group is 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  // 32 hex digits and four hyphens follow the prefix.
  id.reserve(kIdPrefix.size() + 36);
  id.append(kIdPrefix);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(hex[b[i] >> 4]);
    id.push_back(hex[b[i] & 0x0F]);
  }
  return id;
}

RequestTrace RequestTrace::make(std::string model, bool stream, bool bypass) {
  RequestTrace t;
  t.id = new_trace_id();
  // Copied before the next line moves `model` away; swapping the two would leave this field with a
  // moved-from string.
  t.requested_model = model;
  t.model = std::move(model);
  t.started = steady_clock::now();
  t.created_at = system_clock::now();
  t.stream = stream;
  t.bypass = bypass;
  return t;
}

std::uint64_t RequestTrace::elapsed_ms_between(steady_clock::time_point started, steady_clock::time_point now) {
  // Also keeps a negative difference from turning into a huge unsigned number below.
  if (now <= started) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started).count();
  auto whole_secs = static_cast<std::uint64_t>(ns / 1'000'000'000);
  auto sub_nanos = static_cast<std::uint64_t>(ns % 1'000'000'000);
  // 1,999,999,999 ns is 1 whole second and 999,999,999 ns, giving 1000 + 999 = 1999 ms.
  return whole_secs * 1000 + sub_nanos / 1'000'000;
}

void RequestTrace::set_elapsed() { elapsed_ms = elapsed_ms_between(started, steady_clock::now()); }

void RequestTrace::capture_rate_limits(const text::HeaderList& headers) {
  for (const auto& h : headers) {
    std::string name = text::lower_ascii(h.name);
    std::string_view n = name;
    if (!n.starts_with(kRateLimitPrefix) && !n.starts_with(kRequestLimitPrefix)) continue;
    // A skipped value leaves an earlier one under the same name in place.
    if (!text::visible_ascii(h.value)) continue;
    // `n` views `name`, so it must not be used after this move.
    rate_limits.insert_or_assign(std::move(name), h.value);
  }
}

}  // namespace tollmark
