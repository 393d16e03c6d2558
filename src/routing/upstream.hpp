#pragma once
// Where a request goes, decided from the configuration alone: the remote
// upstream for a model and bearer token, whether a model belongs to the local
// model server, and the base address of the local Ollama server.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace tollmark {

// The target of a remote call. Both optional texts are absent for the default
// target, `server.upstream_url`.
struct ResolvedUpstream {
  std::string url;
  std::optional<std::string> api_key;
  std::optional<std::string> user_agent;

  bool operator==(const ResolvedUpstream&) const = default;
};

// The name of the `upstreams` entry that stands for the local model server.
inline constexpr std::string_view kLocalUpstreamName = "local";

// The upstream for `model`. With `key` held by a profile (the first one in file
// order), that profile's chain decides: the first chain upstream listing the
// model, else the first chain upstream, else (empty or unknown chain) the
// default target. Otherwise the first upstream in file order that lists the
// model, else the default target. Names, keys and models compare byte for byte.
ResolvedUpstream resolve_upstream(const Config& config, std::string_view model,
                                  std::optional<std::string_view> key);

// The upstreams a chain names, in chain order: for each name the first entry
// bearing it; unknown names are skipped, a repeated name repeats its entry.
std::vector<std::reference_wrapper<const UpstreamConfig>> chain_upstreams(const std::vector<std::string>& chain,
                                                                           const Config& config);

// True when some upstream named "local" lists `model`.
bool is_local_model(std::string_view model, const Config& config);

// The Ollama base address: the first "local" upstream's url less every trailing
// "/v1" and then every trailing "/"; without such an upstream, `llm.endpoint`
// less every trailing "/v1/chat/completions" and then every trailing "/".
std::string ollama_base_url(const Config& config);

}  // namespace tollmark
