/*
 * Finds the gateway's configuration file, reads it as UTF-8 text, has it parsed into records and
 * checks the values. Config::load walks an ordered candidate list and hands the first one that
 * exists to Config::from_file, which chains the read, parse_config_yaml and validate. A failure in
 * that chain ends the load, so a broken file is reported rather than passed over for a later
 * candidate. Errors travel as return values, each wrapped in the ConfigError kind of the stage
 * that failed.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "text/utf8.hpp"

namespace tollmark {

namespace {

constexpr const char* kDefaultCandidate = "config/default.yaml";

// The whole file as UTF-8 text.
result<std::string, IoError> read_utf8_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(IoError::from_errno(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      // A signal can interrupt the read before it delivers anything; retrying keeps the bytes
      // gathered so far.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(IoError::from_errno(err));
    }
    if (got == 0) break;
    data.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // Checked once on the whole text, because a multi-byte character may straddle two reads.
  if (!text::utf8_valid(data)) {
    return fail(IoError::simple(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return data;
}

// A candidate exists when its metadata can be read (links followed).
bool file_exists(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// A variable set to the empty string counts as unset, so an empty HOME leads on to the user
// database.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::filesystem::path> user_config_file() {
  std::filesystem::path base;
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    base = *xdg;
  } else if (auto home = env("HOME")) {
    base = std::filesystem::path(*home) / ".config";
  } else {
    // No HOME: ask the user database.
    struct passwd pw{};
    struct passwd* found = nullptr;
    char buf[4096];
    // getpwuid_r returns 0 with a null result when the uid has no entry, hence both tests. The
    // strings in pw point into buf, so pw_dir must be copied into base within this block.
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr || found->pw_dir == nullptr ||
        *found->pw_dir == '\0') {
      return std::nullopt;
    }
    base = std::filesystem::path(found->pw_dir) / ".config";
  }
  return base / "tollmark" / "config.yaml";
}

ConfigSearch ConfigSearch::from_environment() {
  ConfigSearch s;
  s.user_file = user_config_file();
  return s;
}

result<LoadedConfig, ConfigError> Config::load(const std::string& path) {
  return load(path, ConfigSearch::from_environment());
}

result<LoadedConfig, ConfigError> Config::load(const std::string& path, const ConfigSearch& search) {
  std::vector<std::string> candidates = {path, kDefaultCandidate};
  if (search.user_file) candidates.push_back(search.user_file->string());

  for (const auto& candidate : candidates) {
    std::filesystem::path p(candidate);
    // Only p is rewritten: with base_dir "/srv/app" the default candidate opens
    // "/srv/app/config/default.yaml" but is still reported as "config/default.yaml".
    if (!search.base_dir.empty() && p.is_relative()) p = search.base_dir / p;
    // Any stat failure, not just a missing file, moves the search on to the next candidate.
    if (!file_exists(p)) continue;
    auto cfg = from_file(p);
    if (!cfg) return fail(std::move(cfg).error());
    return LoadedConfig{std::move(cfg).value(), candidate};
  }
  return fail(ConfigError::not_found("Configuration file not found: " + path +
                                     ". Create one from config/default.yaml"));
}

result<Config, ConfigError> Config::from_file(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return fail(ConfigError::file_read(std::move(text).error()));
  auto cfg = parse_config_yaml(*text);
  if (!cfg) return fail(ConfigError::parse(std::move(cfg).error()));
  if (auto v = cfg->validate(); !v) return fail(std::move(v).error());
  return std::move(cfg).value();
}

result<void, ConfigError> Config::validate() const {
  if (server.bind.empty()) return fail(ConfigError::validation("server.bind must not be empty"));
  if (llm.endpoint.empty()) return fail(ConfigError::validation("llm.endpoint must not be empty"));
  // A NaN is neither below 0.0 nor above 1.0 and passes.
  if (routing.confidence_threshold < 0.0f || routing.confidence_threshold > 1.0f) {
    return fail(ConfigError::validation("routing.confidence_threshold must be between 0.0 and 1.0"));
  }
  if (image_pipeline.max_dimension == 0) {
    return fail(ConfigError::validation("image_pipeline.max_dimension must be greater than 0"));
  }
  if (image_pipeline.jpeg_quality < 1 || image_pipeline.jpeg_quality > 100) {
    return fail(ConfigError::validation("image_pipeline.jpeg_quality must be between 1 and 100"));
  }
  // Shared by all upstreams, so a model name leads to one upstream at most. The second insert of a
  // name returns false and fails, even when both mentions are in the same entry.
  std::unordered_set<std::string> models;
  for (const auto& u : upstreams) {
    if (u.url.empty()) return fail(ConfigError::validation("upstreams[" + u.name + "] url must not be empty"));
    for (const auto& m : u.models) {
      if (!models.insert(m).second) {
        return fail(ConfigError::validation("upstreams: model '" + m + "' is mapped to multiple upstreams"));
      }
    }
  }
  return {};
}

}  // namespace tollmark
