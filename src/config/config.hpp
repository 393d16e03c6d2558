#pragma once
// The gateway's configuration: one YAML document read at start-up into these
// records, every key defaulted, then validated and shared read-only.
// Field names are the YAML keys; field order is the document schema's order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"
#include "errors/result.hpp"

namespace tollmark {

// Section `server`.
struct ServerConfig {
  std::string bind = "127.0.0.1:8080";
  std::string upstream_url = "https://api.openai.com/v1";
  std::uint64_t upstream_timeout_secs = 120;
  bool sanitize_tools = false;
};

// Section `llm`: the local model server.
struct LlmConfig {
  std::string endpoint = "http://localhost:8081/v1/chat/completions";
  std::string model = "qwen2-vl-7b-instruct-q4_k_m";
  std::uint64_t max_context = 8192;
  float temperature = 0.1f;
  float top_p = 0.9f;
  std::uint32_t top_k = 40;
  float repeat_penalty = 1.1f;
  std::uint64_t timeout_secs = 30;
};

// Section `routing`.
struct RoutingConfig {
  std::vector<std::string> local_only_intents;
  std::vector<std::string> remote_only_intents;
  std::vector<std::string> fast_local_intents = {"SHELL", "META"};
  float confidence_threshold = 0.8f;
  bool uncertain_fallback_to_remote = true;
};

// Section `text_compression`.
struct TextCompressionConfig {
  std::uint64_t max_files_in_listing = 20;
  std::uint64_t max_lines_per_file = 50;
  std::uint64_t max_diff_hunks = 10;
  bool include_file_sizes = true;
  bool include_timestamps = false;
};

// Section `image_pipeline`.
struct ImagePipelineConfig {
  bool enabled = true;
  std::uint32_t max_dimension = 1024;
  std::uint8_t jpeg_quality = 75;
  bool strip_metadata = true;
  std::string ocr_engine = "tesseract";
  float ocr_fallback_threshold = 0.3f;
  std::uint32_t vision_caption_max_tokens = 128;
  bool drop_decorative = true;
  std::vector<std::string> allowed_extensions = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
  std::vector<std::string> ignored_directories = {"assets", "icons", "images", "img", "static", "public"};
};

// Section `tool_execution`. A default-constructed value holds the per-key
// defaults (an empty `require_confirmation_for`, as for a present section without
// that key); `section_default()` is the value of an absent section (["rm"]).
struct ToolExecutionConfig {
  bool enabled = true;
  std::vector<std::string> allowed_commands = {"ls",  "find", "grep",   "wc",    "cat", "head",
                                               "tail", "git", "dotnet", "cargo", "npm"};
  std::uint64_t command_timeout_sec = 30;
  std::uint64_t max_output_bytes = 65536;
  std::vector<std::string> require_confirmation_for;

  static ToolExecutionConfig section_default() {
    ToolExecutionConfig c;
    c.require_confirmation_for = {"rm"};
    return c;
  }
};

// Section `cache`.
struct CacheConfig {
  bool enabled = true;
  std::uint64_t ttl_minutes = 60;
  float similarity_threshold = 0.92f;
  bool image_hash_cache = true;
  std::string cache_dir = ".cache/tollmark";
};

// Section `logging`.
struct LoggingConfig {
  std::string level = "info";
  std::string format = "pretty";
  std::optional<std::string> file;
  bool include_request_id = true;
};

// One entry of `upstreams`; `name` and `url` are required.
struct UpstreamConfig {
  std::string name;
  std::string url;
  std::optional<std::string> api_key;
  std::optional<std::string> user_agent;
  std::vector<std::string> models;
};

// One entry of `api_key_profiles`; `name`, `key` and `chain` are required.
struct ApiKeyProfile {
  std::string name;
  std::string key;
  std::vector<std::string> chain;
  bool skip_intent_classification = false;
};

struct LoadedConfig;

// Where Config::load looks besides the given path. The default looks in the
// process's working directory and in the user's configuration folder.
struct ConfigSearch {
  // Relative candidates are resolved against this directory (empty: the working
  // directory). The reported path stays as the candidate was named.
  std::filesystem::path base_dir;
  // The per-user file; absent when no user configuration folder can be named.
  std::optional<std::filesystem::path> user_file;

  static ConfigSearch from_environment();
};

// $XDG_CONFIG_HOME/tollmark/config.yaml (when that variable holds an absolute
// path), else $HOME/.config/tollmark/config.yaml; absent when neither is known.
std::optional<std::filesystem::path> user_config_file();

struct Config {
  ServerConfig server;
  LlmConfig llm;
  RoutingConfig routing;
  TextCompressionConfig text_compression;
  ImagePipelineConfig image_pipeline;
  ToolExecutionConfig tool_execution = ToolExecutionConfig::section_default();
  CacheConfig cache;
  LoggingConfig logging;
  std::vector<UpstreamConfig> upstreams;
  std::vector<ApiKeyProfile> api_key_profiles;

  // Finds the file (given path, "config/default.yaml", the per-user file), reads,
  // parses and validates it.
  static result<LoadedConfig, ConfigError> load(const std::string& path);
  static result<LoadedConfig, ConfigError> load(const std::string& path, const ConfigSearch& search);
  // Reads, parses and validates one file: FileRead, Parse or Validation on failure.
  static result<Config, ConfigError> from_file(const std::filesystem::path& path);
  // Turns YAML text into a Config (no validation).
  static result<Config, YamlError> from_yaml(std::string_view text);

  // The first rule the configuration breaks, as a Validation error.
  result<void, ConfigError> validate() const;

  // A deep copy (the records own all their texts and lists).
  Config clone() const { return *this; }
};

// The loaded configuration and the path of the file it came from, as it was named
// in the search ("config/default.yaml", the given path, or the per-user file).
struct LoadedConfig {
  Config config;
  std::string path;
};

// The document reader: YAML text to Config, every default in place.
result<Config, YamlError> parse_config_yaml(std::string_view text);

}  // namespace tollmark
