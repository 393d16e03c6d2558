#pragma once
// The record of one chat request sent to a model endpoint: created by the handler before the
// call, filled while the answer arrives, and handed to the trace sink exactly once.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "text/header.hpp"

namespace tollmark {

// What kind of call a trace describes; a new trace has none until its handler sets one.
enum class TraceKind : unsigned char {
  RemoteNonStream,  // single JSON answer from a remote upstream
  RemoteBypass,     // the same, for a request that bypassed routing with x-tollmark-bypass
  LocalNonStream,   // single JSON answer from llm.endpoint
  RemoteStream,     // streamed answer from a remote upstream (fallbacks from local included)
  LocalStream,      // streamed answer from llm.endpoint
};

struct RequestTrace {
  using steady_clock = std::chrono::steady_clock;
  using system_clock = std::chrono::system_clock;

  std::string id;               // "tollmark-" + random version-4 UUID, lower-case hyphenated
  std::string requested_model;  // the model the client named
  std::string model;            // the model the statistics count the trace under
  std::optional<std::string> profile;  // API-key profile the request was accepted under
  std::optional<std::string> error;    // "stream_mid_disconnect" or "stream_dropped" (relay)
  steady_clock::time_point started;    // monotonic; elapsed_ms is measured from it
  std::map<std::string, std::string> rate_limits;  // lower-case header name -> value
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t elapsed_ms = 0;
  system_clock::time_point created_at;  // wall clock (UTC) at creation
  bool stream = false;
  bool bypass = false;
  std::optional<TraceKind> kind;

  // A fresh trace for a request naming `model`: new id, both model fields set to `model`,
  // clocks taken now, no profile, no error, no rate limits, zero figures, no kind.
  static RequestTrace make(std::string model, bool stream, bool bypass);

  // Sets elapsed_ms to the monotonic time since `started`.
  void set_elapsed();

  // Copies the rate-limit headers of an upstream answer into rate_limits: names starting
  // "x-ratelimit-" or "x-request-limit" (any case; stored lower-case) whose value is all
  // TAB or visible ASCII. A later value under the same name replaces an earlier one.
  void capture_rate_limits(const text::HeaderList& headers);

  // Whole milliseconds from `started` to `now` (whole seconds × 1000 plus the remaining
  // nanoseconds ÷ 10^6, remainder dropped); 0 when `now` is not after `started`.
  static std::uint64_t elapsed_ms_between(steady_clock::time_point started, steady_clock::time_point now);
};

// "tollmark-" followed by a new random version-4 UUID (45 characters).
std::string new_trace_id();

}  // namespace tollmark
