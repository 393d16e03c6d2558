/*
 * Pins down which upstream gets a request, which upstreams a chain names, which models count as
 * local and how the Ollama base URL is derived. resolve_upstream first looks for a profile with
 * the caller's key; a match lets that profile's chain decide alone. Otherwise the first upstream
 * in file order that lists the model is taken, and the server's default URL comes last. Names,
 * keys and models are compared exactly, including case and blanks.
 */
#include "routing/upstream.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tollmark {
namespace {

UpstreamConfig upstream(std::string name, std::string url, std::vector<std::string> models,
                        std::optional<std::string> key = std::nullopt, std::optional<std::string> ua = std::nullopt) {
  return UpstreamConfig{std::move(name), std::move(url), std::move(key), std::move(ua), std::move(models)};
}

ApiKeyProfile profile(std::string name, std::string key, std::vector<std::string> chain) {
  return ApiKeyProfile{std::move(name), std::move(key), std::move(chain), false};
}

class ResolveUpstreamTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so a test can clear these lists without
  // affecting the others. Some entries overlap: two upstreams are called "alpha", "alpha" and
  // "beta" both list "shared", and two profiles hold "k-ba". In each pair the order decides.
  ResolveUpstreamTest() {
    config_.server.upstream_url = "https://default.example/v1";
    config_.upstreams = {
        upstream("alpha", "https://alpha.example/v1/", {"gpt-4o", "shared"}, "ka", "alpha-agent"),
        upstream("beta", "https://beta.example/v1", {"claude", "shared"}, "kb"),
        upstream("local", "http://127.0.0.1:11434/v1", {"qwen"}),
        upstream("alpha", "https://alpha-two.example", {"only-in-second-alpha"}),
    };
    config_.api_key_profiles = {
        profile("empty", "k-empty", {}),
        profile("ghosts", "k-ghosts", {"nobody", "ALPHA"}),
        profile("beta-first", "k-ba", {"beta", "alpha"}),
        profile("alpha-only", "k-alpha", {"alpha"}),
        profile("dup", "k-dup", {"alpha", "alpha", "local"}),
        profile("shadowed", "k-ba", {"local"}),
    };
  }

  Config config_;
};

// With both optional values left out this equals the default route, which carries neither.
ResolvedUpstream target(std::string url, std::optional<std::string> key = std::nullopt,
                        std::optional<std::string> ua = std::nullopt) {
  return {std::move(url), std::move(key), std::move(ua)};
}

// A matched profile never falls through to the model route: "k-empty" with "gpt-4o" gets the
// default although "alpha" lists that model. Within a chain the first member listing the model
// wins, and if none does, the first member is used, so "k-ba" with "qwen" goes to "beta", not to
// "local". Unknown chain names are skipped, and a chain left with no members acts like an empty
// one.
TEST_F(ResolveUpstreamTest, ProfileChainThenModelListsThenDefault) {
  const ResolvedUpstream kDefault = target("https://default.example/v1");
  const ResolvedUpstream kAlpha = target("https://alpha.example/v1/", "ka", "alpha-agent");
  const ResolvedUpstream kBeta = target("https://beta.example/v1", "kb");
  const ResolvedUpstream kLocal = target("http://127.0.0.1:11434/v1");
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::string model;
    ResolvedUpstream expected;
  } cases[] = {
      {"empty chain: default even though alpha lists it", "k-empty", "gpt-4o", kDefault},
      {"chain of unknown names (case matters): default", "k-ghosts", "gpt-4o", kDefault},
      {"chain order beats file order", "k-ba", "shared", kBeta},
      {"chain member listing the model", "k-ba", "gpt-4o", kAlpha},
      {"no chain member lists it: first of chain", "k-ba", "qwen", kBeta},
      {"chain name means the first entry of that name", "k-alpha", "only-in-second-alpha", kAlpha},
      {"duplicate names, then local through the chain", "k-dup", "qwen", kLocal},
      {"first profile with the key wins", "k-ba", "claude", kBeta},
      {"no key: first upstream in file order", std::nullopt, "shared", kAlpha},
      {"no key: model route reaches the second alpha", std::nullopt, "only-in-second-alpha",
       target("https://alpha-two.example")},
      {"unknown key: model route", "nope", "claude", kBeta},
      {"unknown key, unknown model: default", "nope", "mystery", kDefault},
      {"key with a trailing blank is another key", "k-ba ", "qwen", kLocal},
      {"model case matters", std::nullopt, "GPT-4o", kDefault},
      {"local entry is an ordinary upstream", std::nullopt, "qwen", kLocal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The view borrows from c.key, which outlives the call.
    const std::optional<std::string_view> key =
        c.key ? std::optional<std::string_view>(*c.key) : std::optional<std::string_view>();
    EXPECT_EQ(resolve_upstream(config_, c.model, key), c.expected);
  }
}

// With no profiles the token cannot match, so "beta" is found by its model list. With no upstreams
// either, the default URL is all that is left.
TEST_F(ResolveUpstreamTest, WithoutProfilesTheTokenPlaysNoPart) {
  config_.api_key_profiles.clear();
  EXPECT_EQ(resolve_upstream(config_, "claude", "k-ba").url, "https://beta.example/v1");
  config_.upstreams.clear();
  EXPECT_EQ(resolve_upstream(config_, "claude", "k-ba"), target("https://default.example/v1"));
}

TEST_F(ResolveUpstreamTest, ChainUpstreamsInChainOrder) {
  auto names = [&](const std::vector<std::string>& chain) {
    std::vector<std::string> urls;
    // The entries refer into config_.upstreams, so they are valid only until that vector changes.
    for (const UpstreamConfig& u : chain_upstreams(chain, config_)) urls.push_back(u.url);
    return urls;
  };
  // The unknown name is skipped, a repeated name stays repeated, and "alpha" gives the first entry
  // of that name.
  EXPECT_EQ(names({"beta", "ghost", "alpha", "beta"}),
            (std::vector<std::string>{"https://beta.example/v1", "https://alpha.example/v1/",
                                      "https://beta.example/v1"}));
  EXPECT_TRUE(names({}).empty());
  // References into the configuration, not copies.
  EXPECT_EQ(&chain_upstreams({"local"}, config_).front().get(), &config_.upstreams[2]);
  config_.upstreams.clear();
  EXPECT_TRUE(names({"alpha"}).empty());
}

TEST(IsLocalModelTest, OnlyEntriesNamedExactlyLocal) {
  Config config;
  EXPECT_FALSE(is_local_model("qwen", config));
  // A chain name stops at the first entry of that name, but here both "local" entries count, so
  // "second" is local too.
  config.upstreams = {
      upstream("Local", "http://a", {"cap"}),
      upstream("local ", "http://b", {"blank"}),
      upstream("local", "http://c", {"first"}),
      upstream("remote", "http://d", {"remote-model"}),
      upstream("local", "http://e", {"second"}),
  };
  struct Case {
    const char* model;
    bool local;
  } cases[] = {{"cap", false}, {"blank", false}, {"first", true}, {"second", true}, {"remote-model", false},
               {"FIRST", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(is_local_model(c.model, config), c.local);
  }
}

// The first upstream named exactly "local" supplies the URL, or llm.endpoint if there is none. The
// suffix, /v1 for the former and /v1/chat/completions for the latter, is removed as often as it
// stands at the end, and trailing slashes go afterwards. The order shows in a URL ending in /v1/:
// the suffix does not match because of the slash, so just the slash goes and /v1 stays.
TEST(OllamaBaseUrlTest, SuffixesBeforeSlashes) {
  struct Case {
    const char* name;
    std::optional<std::string> local_url;  // absent: no "local" upstream
    std::string endpoint;
    std::string expected;
  } cases[] = {
      {"local /v1", "http://h:11434/v1", "", "http://h:11434"},
      {"local /v1/v1", "http://h:11434/v1/v1", "", "http://h:11434"},
      {"local /v1/ keeps /v1", "http://h:11434/v1/", "", "http://h:11434/v1"},
      {"local //", "http://h:11434//", "", "http://h:11434"},
      {"local just /v1", "/v1", "", ""},
      {"local other path", "http://h/api/", "", "http://h/api"},
      {"endpoint whole path", std::nullopt, "http://localhost:8081/v1/chat/completions", "http://localhost:8081"},
      {"endpoint longer path", std::nullopt, "http://h/proxy/v1/chat/completions", "http://h/proxy"},
      {"endpoint twice", std::nullopt, "http://h/v1/chat/completions/v1/chat/completions", "http://h"},
      {"endpoint other path", std::nullopt, "http://h/api/chat//", "http://h/api/chat"},
      {"endpoint suffix then slash kept", std::nullopt, "http://h/v1/chat/completions/", "http://h/v1/chat/completions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    // In the local cases this endpoint, the "Local" entry and the second "local" entry are decoys;
    // choosing one of them would give a visibly different result.
    config.llm.endpoint = c.endpoint.empty() ? "http://unused/v1/chat/completions" : c.endpoint;
    config.upstreams.push_back(upstream("Local", "http://not-this-one/v1", {}));
    if (c.local_url) {
      config.upstreams.push_back(upstream("local", *c.local_url, {}));
      config.upstreams.push_back(upstream("local", "http://second-local/v1", {}));
    }
    EXPECT_EQ(ollama_base_url(config), c.expected);
  }
}

}  // namespace
}  // namespace tollmark
