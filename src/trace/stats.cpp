/*
 * Turns a finished trace into counter increments. apply() picks a per-kind method, which passes
 * references to its own global counters to one of three shared helpers; the helper then updates
 * the model's entry and, if a profile is given, the profile's. Streams are counted in two steps,
 * the request first and the tokens separately, so a stream without usage still counts as a
 * request. Nothing here locks: StatsRecorder calls apply() inside SharedStats::write, which holds
 * the write lock.
 */
#include "trace/stats.hpp"

namespace tollmark {
namespace {

// apply() compares the trace's error with this exact text, so the code that sets the error has to
// spell it the same way.
constexpr std::string_view kStreamMidDisconnect = "stream_mid_disconnect";

// A single-answer call: its kind's request and token counters, then the model's entry,
// then the profile's entry.
void record_call(Stats& s, std::uint64_t& requests, std::uint64_t& input, std::uint64_t& output,
                 const std::string& model, const std::optional<std::string>& profile, std::uint64_t prompt,
                 std::uint64_t completion) {
  requests += 1;
  input += prompt;
  output += completion;
  // operator[] creates a zeroed entry the first time a model name is seen.
  auto& m = s.per_model[model];
  m.requests += 1;
  m.input_tokens += prompt;
  m.output_tokens += completion;
  s.record_profile(profile, false, prompt, completion);
}

// A streamed answer, request counts only: its kind's counter, the model's entry, the
// profile's entry.
void record_stream(Stats& s, std::uint64_t& requests, const std::string& model,
                   const std::optional<std::string>& profile) {
  requests += 1;
  s.per_model[model].stream_requests += 1;
  // Passes zero tokens because usage arrives separately through add_stream_tokens(); giving it in
  // both places would count it twice for the profile.
  s.record_profile(profile, true, 0, 0);
}

// The usage of a streamed answer: its kind's token counters, the model's entry, the
// profile's entry.
void add_stream_tokens(Stats& s, std::uint64_t& input, std::uint64_t& output, const std::string& model,
                       const std::optional<std::string>& profile, std::uint64_t prompt, std::uint64_t completion) {
  input += prompt;
  output += completion;
  auto& m = s.per_model[model];
  m.input_tokens += prompt;
  m.output_tokens += completion;
  // Adds the tokens directly, since record_profile() would also add 1 to a request counter, and
  // record_stream() has already counted this request.
  if (profile) {
    auto& p = s.per_profile[*profile];
    p.input_tokens += prompt;
    p.output_tokens += completion;
  }
}

}  // namespace

void Stats::record_profile(const std::optional<std::string>& profile, bool stream, std::uint64_t prompt,
                           std::uint64_t completion) {
  if (!profile) return;
  auto& p = per_profile[*profile];
  if (stream)
    p.stream_requests += 1;
  else
    p.requests += 1;
  p.input_tokens += prompt;
  p.output_tokens += completion;
}

void Stats::record_remote(const std::string& model, const std::optional<std::string>& profile,
                          std::uint64_t prompt, std::uint64_t completion) {
  record_call(*this, remote_requests, remote_input_tokens, remote_output_tokens, model, profile, prompt, completion);
}

void Stats::record_bypass(const std::string& model, const std::optional<std::string>& profile,
                          std::uint64_t prompt, std::uint64_t completion) {
  // Bypassed calls have their own request counter but share the token counters with
  // record_remote(). One remote call and one bypassed call of 7 and 3 tokens each give
  // remote_requests 1, remote_bypass_requests 1, remote_input_tokens 14 and remote_output_tokens
  // 6.
  record_call(*this, remote_bypass_requests, remote_input_tokens, remote_output_tokens, model, profile, prompt,
              completion);
}

void Stats::record_local(const std::string& model, const std::optional<std::string>& profile,
                         std::uint64_t prompt, std::uint64_t completion) {
  record_call(*this, llm_requests, llm_input_tokens, llm_output_tokens, model, profile, prompt, completion);
}

void Stats::record_remote_stream(const std::string& model, const std::optional<std::string>& profile) {
  record_stream(*this, remote_stream_requests, model, profile);
}

void Stats::record_local_stream(const std::string& model, const std::optional<std::string>& profile) {
  record_stream(*this, llm_stream_requests, model, profile);
}

void Stats::add_remote_stream_tokens(const std::string& model, const std::optional<std::string>& profile,
                                     std::uint64_t prompt, std::uint64_t completion) {
  add_stream_tokens(*this, remote_stream_input_tokens, remote_stream_output_tokens, model, profile, prompt,
                    completion);
}

void Stats::add_local_stream_tokens(const std::string& model, const std::optional<std::string>& profile,
                                    std::uint64_t prompt, std::uint64_t completion) {
  add_stream_tokens(*this, llm_stream_input_tokens, llm_stream_output_tokens, model, profile, prompt, completion);
}

void Stats::apply(const RequestTrace& t) {
  // One nonzero figure is enough: 0 prompt and 5 completion tokens still count as usage.
  const bool with_usage = t.prompt_tokens != 0 || t.completion_tokens != 0;
  if (t.kind) {
    switch (*t.kind) {
      case TraceKind::RemoteNonStream:
        record_remote(t.model, t.profile, t.prompt_tokens, t.completion_tokens);
        break;
      case TraceKind::RemoteBypass:
        record_bypass(t.model, t.profile, t.prompt_tokens, t.completion_tokens);
        break;
      case TraceKind::LocalNonStream:
        record_local(t.model, t.profile, t.prompt_tokens, t.completion_tokens);
        break;
      case TraceKind::RemoteStream:
        record_remote_stream(t.model, t.profile);
        if (with_usage) add_remote_stream_tokens(t.model, t.profile, t.prompt_tokens, t.completion_tokens);
        break;
      case TraceKind::LocalStream:
        record_local_stream(t.model, t.profile);
        if (with_usage) add_local_stream_tokens(t.model, t.profile, t.prompt_tokens, t.completion_tokens);
        break;
    }
  }
  if (!t.rate_limits.empty()) {
    // Also runs for a trace without a kind, and may then create the model's entry with its
    // counters at zero. A name absent from this trace keeps its earlier value.
    auto& limits = per_model[t.model].rate_limits;
    for (const auto& [name, value] : t.rate_limits) limits.insert_or_assign(name, value);
  }
  // An error with any other text changes no counter.
  if (t.error && *t.error == kStreamMidDisconnect) remote_stream_mid_errors += 1;
}

}  // namespace tollmark
