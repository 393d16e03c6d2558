/*
 * Builds the statistics document as a tree of JSON values and then writes it out as text. Small
 * helpers turn one model, profile or upstream into an object, and stats_value() joins these with
 * the configuration values and the global counters. The totals are not stored anywhere; they are
 * added up here from the separate counters. render_stats() works on plain statistics that the
 * caller keeps stable, while stats_document() takes the locks itself.
 */
#include "trace/stats_document.hpp"

#include "json/value.hpp"
#include "json/writer.hpp"

namespace tollmark {
namespace {

json::Value u64(std::uint64_t v) { return json::Value::unsigned_integer(v); }

json::Value model_entry(const ModelStats& m) {
  json::Object limits;
  for (const auto& [name, value] : m.rate_limits) limits.insert_or_assign(name, json::Value(value));
  // total_tokens covers whole and streamed answers together, because both kinds add to the same
  // two token counters of a model. Only the request counts are kept apart.
  return json::Value::object({
      {"input_tokens", u64(m.input_tokens)},
      {"output_tokens", u64(m.output_tokens)},
      {"rate_limits", json::Value(std::move(limits))},
      {"requests", u64(m.requests)},
      {"stream_requests", u64(m.stream_requests)},
      {"total_tokens", u64(m.input_tokens + m.output_tokens)},
  });
}

json::Value profile_entry(const ProfileStats& p) {
  return json::Value::object({
      {"input_tokens", u64(p.input_tokens)},
      {"output_tokens", u64(p.output_tokens)},
      {"requests", u64(p.requests)},
      {"stream_requests", u64(p.stream_requests)},
      {"total_tokens", u64(p.input_tokens + p.output_tokens)},
  });
}

// Describes an upstream without giving away its key: has_api_key says only whether one is
// configured. A missing user agent becomes JSON null, so the field is present either way.
json::Value upstream_entry(const UpstreamConfig& u) {
  json::Array models;
  models.reserve(u.models.size());
  for (const auto& m : u.models) models.emplace_back(m);
  return json::Value::object({
      {"has_api_key", json::Value(u.api_key.has_value())},
      {"models", json::Value(std::move(models))},
      {"name", json::Value(u.name)},
      {"url", json::Value(u.url)},
      {"user_agent", u.user_agent ? json::Value(*u.user_agent) : json::Value(nullptr)},
  });
}

// Reads `s` throughout, so the statistics must not change during the call: the caller either holds
// the read lock or owns the object.
json::Value stats_value(const Config& config, std::uint64_t requests_processed, const Stats& s) {
  json::Object per_model;
  for (const auto& [name, m] : s.per_model) per_model.insert_or_assign(name, model_entry(m));
  json::Object per_profile;
  for (const auto& [name, p] : s.per_profile) per_profile.insert_or_assign(name, profile_entry(p));
  json::Array upstreams;
  upstreams.reserve(config.upstreams.size());
  for (const auto& u : config.upstreams) upstreams.push_back(upstream_entry(u));

  // Whole and streamed answers have separate token counters, and bypassed calls are already part
  // of the whole ones. With 7 input tokens from a whole answer and 5 from a stream,
  // total_input_tokens is 12.
  const std::uint64_t remote_total_input = s.remote_input_tokens + s.remote_stream_input_tokens;
  const std::uint64_t remote_total_output = s.remote_output_tokens + s.remote_stream_output_tokens;

  return json::Value::object({
      {"requests_processed", u64(requests_processed)},
      {"upstream", json::Value(config.server.upstream_url)},
      {"upstreams", json::Value(std::move(upstreams))},
      {"local_llm", json::Value(config.llm.endpoint)},
      {"image_pipeline_enabled", json::Value(config.image_pipeline.enabled)},
      {"tool_execution_enabled", json::Value(config.tool_execution.enabled)},
      {"local", json::Value::object({
                    {"input_tokens_estimated", u64(s.local_input_tokens_estimated)},
                    {"requests", u64(s.local_requests)},
                })},
      {"remote", json::Value::object({
                     {"bypass_requests", u64(s.remote_bypass_requests)},
                     {"input_tokens", u64(s.remote_input_tokens)},
                     {"output_tokens", u64(s.remote_output_tokens)},
                     {"requests", u64(s.remote_requests)},
                     {"stream_input_tokens", u64(s.remote_stream_input_tokens)},
                     {"stream_mid_errors", u64(s.remote_stream_mid_errors)},
                     {"stream_output_tokens", u64(s.remote_stream_output_tokens)},
                     {"stream_requests", u64(s.remote_stream_requests)},
                     {"total_input_tokens", u64(remote_total_input)},
                     {"total_output_tokens", u64(remote_total_output)},
                     {"total_tokens", u64(remote_total_input + remote_total_output)},
                 })},
      {"llm", json::Value::object({
                  {"input_tokens", u64(s.llm_input_tokens)},
                  {"output_tokens", u64(s.llm_output_tokens)},
                  {"requests", u64(s.llm_requests)},
                  {"stream_input_tokens", u64(s.llm_stream_input_tokens)},
                  {"stream_output_tokens", u64(s.llm_stream_output_tokens)},
                  {"stream_requests", u64(s.llm_stream_requests)},
                  {"total_tokens", u64(s.llm_input_tokens + s.llm_output_tokens + s.llm_stream_input_tokens +
                                       s.llm_stream_output_tokens)},
              })},
      {"per_model", json::Value(std::move(per_model))},
      {"per_profile", json::Value(std::move(per_profile))},
  });
}

}  // namespace

std::string render_stats(const Config& config, std::uint64_t requests_processed, const Stats& stats) {
  return json::write(stats_value(config, requests_processed, stats));
}

std::optional<std::string> stats_document(const Config& config, const SharedCounter& requests_processed,
                                          const SharedStats& stats) {
  const std::uint64_t processed = requests_processed.load();
  // Only the value tree is built under the read lock; json::write runs after read() has returned,
  // so writers don't wait for the text to be produced. The request counter was read earlier under
  // another lock, so the two figures are not one snapshot: requests finishing in between can show
  // up in the statistics but not in `processed`.
  auto doc = stats.read([&](const Stats& s) { return stats_value(config, processed, s); });
  // read() gives nothing only when an earlier write threw and poisoned the statistics.
  if (!doc) return std::nullopt;
  return json::write(*doc);
}

}  // namespace tollmark
