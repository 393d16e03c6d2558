/*
 * Chooses where a call goes by walking the configuration's upstream entries from front to back, so
 * file order settles ties. For a key that a profile holds, resolve_upstream takes the profile's
 * chain, has chain_upstreams turn its names into entries, and looks for the model among those
 * alone. The chosen entry is then copied into a ResolvedUpstream, which stays valid without the
 * configuration. ollama_base_url works separately, cutting known path endings off a configured
 * address.
 */
#include "routing/upstream.hpp"

#include <algorithm>

#include "routing/auth.hpp"

namespace tollmark {
namespace {

bool lists_model(const UpstreamConfig& upstream, std::string_view model) {
  return std::any_of(upstream.models.begin(), upstream.models.end(),
                     [&](const std::string& m) { return m == model; });
}

ResolvedUpstream target_of(const UpstreamConfig& upstream) {
  return {upstream.url, upstream.api_key, upstream.user_agent};
}

ResolvedUpstream default_target(const Config& config) { return {config.server.upstream_url, {}, {}}; }

// Removes whole suffixes only: with "/v1", "h/v1/v1" becomes "h". The suffix must not be empty, or
// the loop would never end.
std::string_view strip_repeated_suffix(std::string_view s, std::string_view suffix) {
  while (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::reference_wrapper<const UpstreamConfig>> chain_upstreams(const std::vector<std::string>& chain,
                                                                           const Config& config) {
  std::vector<std::reference_wrapper<const UpstreamConfig>> out;
  out.reserve(chain.size());
  for (const std::string& name : chain) {
    auto it = std::find_if(config.upstreams.begin(), config.upstreams.end(),
                           [&](const UpstreamConfig& u) { return u.name == name; });
    // The reference points into config.upstreams, so the result is valid only while that vector
    // lives unchanged.
    if (it != config.upstreams.end()) out.push_back(std::cref(*it));
  }
  return out;
}

ResolvedUpstream resolve_upstream(const Config& config, std::string_view model,
                                  std::optional<std::string_view> key) {
  // A key that no profile holds is treated like no key: control falls through to the search over
  // all upstreams.
  if (key) {
    if (const ApiKeyProfile* profile = find_profile(config, *key)) {
      const auto candidates = chain_upstreams(profile->chain, config);
      if (candidates.empty()) return default_target(config);
      for (const UpstreamConfig& u : candidates)
        if (lists_model(u, model)) return target_of(u);
      return target_of(candidates.front());
    }
  }
  for (const UpstreamConfig& u : config.upstreams)
    if (lists_model(u, model)) return target_of(u);
  return default_target(config);
}

bool is_local_model(std::string_view model, const Config& config) {
  return std::any_of(config.upstreams.begin(), config.upstreams.end(), [&](const UpstreamConfig& u) {
    return u.name == kLocalUpstreamName && lists_model(u, model);
  });
}

std::string ollama_base_url(const Config& config) {
  auto local = std::find_if(config.upstreams.begin(), config.upstreams.end(),
                            [](const UpstreamConfig& u) { return u.name == kLocalUpstreamName; });
  std::string_view base = local != config.upstreams.end()
                              ? strip_repeated_suffix(local->url, "/v1")
                              : strip_repeated_suffix(config.llm.endpoint, "/v1/chat/completions");
  // Slashes go last because cutting the suffix can expose one: "h//v1" becomes "h/" and then "h".
  return std::string(strip_trailing_slashes(base));
}

}  // namespace tollmark
