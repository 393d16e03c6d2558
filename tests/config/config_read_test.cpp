// Reading YAML text into Config: defaults, null sections, required keys, scalar
// rules of both reading passes, and the errors that reach the user.

#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace tollmark {
namespace {

using Strings = std::vector<std::string>;

// Feeds YAML text to parse_config_yaml and checks either the Config that comes back or the wording
// of the error. Documents expected to read go through read_ok, which records a failure with the
// error's debug text and then hands back a default Config, so the checks after it still run.
// Documents expected to fail go through read_error, and expect_errors runs it over a table of
// cases. Tests that need the error object itself, for its debug form or its kind, call the parser
// directly. The tests share no state, so they can run in whatever order is wanted.
Config read_ok(std::string_view text) {
  auto r = parse_config_yaml(text);
  EXPECT_TRUE(r.has_value()) << (r ? std::string() : r.error().debug());
  return r ? std::move(r).value() : Config{};
}

// If the document is accepted by mistake, the failure is recorded here and an empty string comes
// back, so the caller's comparison with a non-empty message fails as well.
std::string read_error(std::string_view text) {
  auto r = parse_config_yaml(text);
  EXPECT_FALSE(r.has_value()) << "document was accepted";
  return r ? std::string() : r.error().display();
}

// A document and the display text of the error it must fail with.
struct ErrorCase {
  const char* name;
  const char* text;
  // Compared as a whole, not as a prefix: an error whose display text carries a position needs
  // that position written here too.
  const char* error;
};

// Taking a span lets tables of different lengths share one loop. The check inside is an EXPECT, so
// a failing row does not hide the rows after it.
void expect_errors(std::span<const ErrorCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error(c.text), c.error);
  }
}

// The values are spelled out as literals rather than compared with a fresh Config{}. Changing a
// default in the struct therefore fails here until the new value is written down as well.
void expect_all_defaults(const Config& c) {
  EXPECT_EQ(c.server.bind, "127.0.0.1:8080");
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
  // Together with the next check it pins the scheme and the `/v1` ending and leaves the host open.
  EXPECT_EQ(c.server.upstream_url.rfind("https://", 0), 0u);
  EXPECT_EQ(c.server.upstream_url.substr(c.server.upstream_url.size() - 3), "/v1");
  EXPECT_EQ(c.server.upstream_timeout_secs, 120u);
  EXPECT_FALSE(c.server.sanitize_tools);
  EXPECT_EQ(c.llm.endpoint, "http://localhost:8081/v1/chat/completions");
  EXPECT_EQ(c.llm.model, "qwen2-vl-7b-instruct-q4_k_m");
  EXPECT_EQ(c.llm.max_context, 8192u);
  // The `f` suffix matters: the float nearest to 0.1 is not the double nearest to 0.1, so a plain
  // 0.1 would not compare equal to a 32-bit value.
  EXPECT_EQ(c.llm.temperature, 0.1f);
  EXPECT_EQ(c.llm.top_p, 0.9f);
  EXPECT_EQ(c.llm.top_k, 40u);
  EXPECT_EQ(c.llm.repeat_penalty, 1.1f);
  EXPECT_EQ(c.llm.timeout_secs, 30u);
  EXPECT_TRUE(c.routing.local_only_intents.empty());
  EXPECT_TRUE(c.routing.remote_only_intents.empty());
  // The outer parentheses keep the comma between the list items from being taken as a separator of
  // macro arguments. A one-item list such as Strings{"rm"} needs none.
  EXPECT_EQ(c.routing.fast_local_intents, (Strings{"SHELL", "META"}));
  EXPECT_EQ(c.routing.confidence_threshold, 0.8f);
  EXPECT_TRUE(c.routing.uncertain_fallback_to_remote);
  EXPECT_EQ(c.text_compression.max_files_in_listing, 20u);
  EXPECT_EQ(c.text_compression.max_lines_per_file, 50u);
  EXPECT_EQ(c.text_compression.max_diff_hunks, 10u);
  EXPECT_TRUE(c.text_compression.include_file_sizes);
  EXPECT_FALSE(c.text_compression.include_timestamps);
  EXPECT_TRUE(c.image_pipeline.enabled);
  EXPECT_EQ(c.image_pipeline.max_dimension, 1024u);
  EXPECT_EQ(c.image_pipeline.jpeg_quality, 75u);
  EXPECT_TRUE(c.image_pipeline.strip_metadata);
  EXPECT_EQ(c.image_pipeline.ocr_engine, "tesseract");
  EXPECT_EQ(c.image_pipeline.ocr_fallback_threshold, 0.3f);
  EXPECT_EQ(c.image_pipeline.vision_caption_max_tokens, 128u);
  EXPECT_TRUE(c.image_pipeline.drop_decorative);
  EXPECT_EQ(c.image_pipeline.allowed_extensions, (Strings{".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"}));
  EXPECT_EQ(c.image_pipeline.ignored_directories, (Strings{"assets", "icons", "images", "img", "static", "public"}));
  EXPECT_TRUE(c.tool_execution.enabled);
  EXPECT_EQ(c.tool_execution.allowed_commands,
            (Strings{"ls", "find", "grep", "wc", "cat", "head", "tail", "git", "dotnet", "cargo", "npm"}));
  EXPECT_EQ(c.tool_execution.command_timeout_sec, 30u);
  EXPECT_EQ(c.tool_execution.max_output_bytes, 65536u);
  // This default holds only when the `tool_execution` section is absent. As soon as the section is
  // written, even as null, an omitted key gives an empty list; PresentButEmptySectionsAndLists
  // checks that side.
  EXPECT_EQ(c.tool_execution.require_confirmation_for, Strings{"rm"});
  EXPECT_TRUE(c.cache.enabled);
  EXPECT_EQ(c.cache.ttl_minutes, 60u);
  EXPECT_EQ(c.cache.similarity_threshold, 0.92f);
  EXPECT_TRUE(c.cache.image_hash_cache);
  EXPECT_EQ(c.cache.cache_dir, ".cache/tollmark");
  EXPECT_EQ(c.logging.level, "info");
  EXPECT_EQ(c.logging.format, "pretty");
  EXPECT_FALSE(c.logging.file.has_value());
  EXPECT_TRUE(c.logging.include_request_id);
  EXPECT_TRUE(c.upstreams.empty());
  EXPECT_TRUE(c.api_key_profiles.empty());
}

// Null at the top level counts as nothing written. Key names are case-sensitive: `Server` is an
// unknown key, so its empty `bind` must not touch server.bind, and unknown values may be nested
// freely without an error.
TEST(ConfigReadTest, EmptyDocumentsGiveEveryDefault) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"empty", ""},
      {"blank lines", "\n\n   \n"},
      {"comments only", "# nothing here\n  # nor here\n"},
      {"lone document marker", "---\n"},
      {"top-level null", "~\n"},
      {"top-level null word", "null"},
      {"unknown keys only", "Server:\n  bind: ''\nextra:\n  deep: [1, {a: [b, c]}]\n"},
      {"empty lists", "upstreams: []\napi_key_profiles: []\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_all_defaults(read_ok(c.text));
  }
}

TEST(ConfigReadTest, DefaultsStayForAnythingNotWritten) {
  Config c = read_ok("server:\n  bind: 0.0.0.0:9000\n");
  EXPECT_EQ(c.server.bind, "0.0.0.0:9000");
  // Starts from the struct's own defaults and changes just the one key the document writes, so the
  // checks below show that neither the rest of `server` nor the untouched sections moved.
  Config expected;
  expected.server.bind = "0.0.0.0:9000";
  EXPECT_EQ(c.server.upstream_url, expected.server.upstream_url);
  EXPECT_EQ(c.tool_execution.require_confirmation_for, Strings{"rm"});
  EXPECT_EQ(c.llm.model, expected.llm.model);
  EXPECT_EQ(c.routing.fast_local_intents, expected.routing.fast_local_intents);
}

// A section written as null reads like an empty mapping, and its scalar keys keep their defaults.
// Lists differ: one written as null or `[]` replaces its default with an empty list.
TEST(ConfigReadTest, PresentButEmptySectionsAndLists) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"tool_execution empty value", "tool_execution:\n"},
      {"tool_execution null", "tool_execution: ~\n"},
      {"tool_execution empty mapping", "tool_execution: {}\n"},
      {"tool_execution only enabled", "tool_execution:\n  enabled: false\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = read_ok(c.text);
    // The one key whose default depends on whether its section was written: `rm` without a
    // section, nothing with one. The two checks below show that the neighbouring keys do not
    // behave that way.
    EXPECT_TRUE(cfg.tool_execution.require_confirmation_for.empty());
    // Eleven is the length of the default command list spelled out in expect_all_defaults.
    EXPECT_EQ(cfg.tool_execution.allowed_commands.size(), 11u);
    EXPECT_EQ(cfg.tool_execution.command_timeout_sec, 30u);
  }

  for (const char* text : {"server:\n", "server: ~\n", "server: null\n"}) {
    SCOPED_TRACE(text);
    Config cfg = read_ok(text);
    EXPECT_EQ(cfg.server.bind, "127.0.0.1:8080");
    EXPECT_EQ(cfg.server.upstream_timeout_secs, 120u);
  }

  // Writing the key without a value is how a user switches the list off. If null were treated as
  // "not written", SHELL and META would come back.
  for (const char* text : {"routing:\n  fast_local_intents:\n", "routing:\n  fast_local_intents: ~\n",
                           "routing:\n  fast_local_intents: []\n"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(read_ok(text).routing.fast_local_intents.empty());
  }

  // A missing key, an empty value and `~` all leave the optional without a value.
  for (const char* text : {"logging:\n  file:\n", "logging:\n  file: ~\n", "logging:\n  level: debug\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_ok(text).logging.file.has_value());
  }
  EXPECT_EQ(read_ok("logging:\n  file: tollmark.log\n").logging.file, "tollmark.log");
  // Quoting turns the null word into ordinary text, so this is a file called "null" and not an
  // absent one. Comparing the optional with a string is false when it is empty, so presence is
  // checked too.
  EXPECT_EQ(read_ok("logging:\n  file: 'null'\n").logging.file, "null");

  for (const char* text : {"upstreams:\n", "upstreams: ~\n", "api_key_profiles:\n"}) {
    SCOPED_TRACE(text);
    Config cfg = read_ok(text);
    EXPECT_TRUE(cfg.upstreams.empty());
    EXPECT_TRUE(cfg.api_key_profiles.empty());
  }
}

// The first upstream writes only its required keys and the second fills in the optional ones, so
// both the absent and the present state are seen in one document.
TEST(ConfigReadTest, ListEntriesKeepOrderAndOptionalKeys) {
  Config c = read_ok(R"(
upstreams:
  - name: a
    url: https://a.example/v1
  - name: b
    url: https://b.example/v1
    api_key: sk-b
    user_agent: tool/1.0
    models: [m1, m2, m1]
api_key_profiles:
  - name: p
    key: k
    chain: []
  - name: q
    key: k2
    chain: [b, a]
    skip_intent_classification: true
)");
  // ASSERT rather than EXPECT, because the lines below index into the vector and would read past
  // its end if an entry were lost.
  ASSERT_EQ(c.upstreams.size(), 2u);
  EXPECT_EQ(c.upstreams[0].name, "a");
  // Tests whether the optional holds a value, not what the text is: an omitted key must stay
  // distinguishable from an empty string.
  EXPECT_FALSE(c.upstreams[0].api_key);
  EXPECT_FALSE(c.upstreams[0].user_agent);
  EXPECT_TRUE(c.upstreams[0].models.empty());
  EXPECT_EQ(c.upstreams[1].api_key, "sk-b");
  EXPECT_EQ(c.upstreams[1].user_agent, "tool/1.0");
  // The repeated `m1` is kept. Model lists are read as written, without sorting or removing
  // duplicates.
  EXPECT_EQ(c.upstreams[1].models, (Strings{"m1", "m2", "m1"}));
  ASSERT_EQ(c.api_key_profiles.size(), 2u);
  // `chain` is a required key, but an empty list satisfies it; leaving it out is the error shown
  // in RequiredKeysReportedInOrder.
  EXPECT_TRUE(c.api_key_profiles[0].chain.empty());
  EXPECT_FALSE(c.api_key_profiles[0].skip_intent_classification);
  EXPECT_EQ(c.api_key_profiles[1].chain, (Strings{"b", "a"}));
  EXPECT_TRUE(c.api_key_profiles[1].skip_intent_classification);

  Config copy = c.clone();
  EXPECT_EQ(copy.upstreams[1].models, c.upstreams[1].models);
}

// When several required keys are missing, the first one in a fixed order is named: `name` before
// `url`, and `name`, `key`, `chain` for profiles. So `{chain: [a]}` reports `name` although `key`
// is missing too. Null entries count as empty mappings. Wrong types in keys that are present come
// first: `models: gpt` is reported before the missing `url`.
TEST(ConfigReadTest, RequiredKeysReportedInOrder) {
  const ErrorCase cases[] = {
      {"upstream without url", "upstreams:\n  - name: a\n", "missing field `url`"},
      {"upstream without name", "upstreams:\n  - url: u\n", "missing field `name`"},
      {"upstream empty mapping", "upstreams:\n  - {}\n", "missing field `name`"},
      {"upstream null entry", "upstreams:\n  - ~\n", "missing field `name`"},
      {"upstream empty entry", "upstreams:\n  -\n", "missing field `name`"},
      {"later entry", "upstreams:\n  - {name: a, url: u}\n  - {name: b}\n", "missing field `url`"},
      {"profile without chain", "api_key_profiles:\n  - {name: p, key: k}\n", "missing field `chain`"},
      {"profile without key", "api_key_profiles:\n  - {name: p, chain: []}\n", "missing field `key`"},
      {"profile with only chain", "api_key_profiles:\n  - {chain: [a]}\n", "missing field `name`"},
      {"present key error before missing", "upstreams:\n  - name: a\n    models: gpt\n",
       "invalid type: string \"gpt\", expected a sequence"},
  };
  expect_errors(cases);
}

// This document reads without merge keys, so the lenient rules apply: text fields take unquoted
// numbers and booleans as written, and boolean fields also accept yes/no, on/off and y/n spellings
// in the cases shown.
TEST(ConfigReadTest, LenientScalarsOfTheDirectPass) {
  Config c = read_ok(R"(
server:
  bind: 8080
  upstream_url: true
  upstream_timeout_secs: 0x10
  sanitize_tools: yes
llm:
  endpoint: ~
  max_context: +0o20
  top_k: 0b101
  temperature: 1
  top_p: -0.5
  repeat_penalty: 1e1
  timeout_secs: 18446744073709551615
routing:
  fast_local_intents: [shell, 42, "META"]
  confidence_threshold: .nan
  uncertain_fallback_to_remote: OFF
text_compression:
  include_file_sizes: n
  include_timestamps: On
image_pipeline:
  jpeg_quality: 255
  max_dimension: 4294967295
  enabled: Y
)");
  EXPECT_EQ(c.server.bind, "8080");
  EXPECT_EQ(c.server.upstream_url, "true");
  EXPECT_EQ(c.server.upstream_timeout_secs, 16u);
  EXPECT_TRUE(c.server.sanitize_tools);
  // For a required text field `~` is kept as the text itself. Only an optional field, such as
  // logging.file, turns it into "no value".
  EXPECT_EQ(c.llm.endpoint, "~");
  // A sign may stand before the base prefix: `+0o20` is 2 * 8 = 16. In the same way `0x10` is 16
  // and `0b101` is 4 + 1 = 5.
  EXPECT_EQ(c.llm.max_context, 16u);
  EXPECT_EQ(c.llm.top_k, 5u);
  EXPECT_EQ(c.llm.temperature, 1.0f);
  // Reading checks the type of a number, not whether it makes sense for the setting, so a negative
  // top_p passes through unchanged.
  EXPECT_EQ(c.llm.top_p, -0.5f);
  EXPECT_EQ(c.llm.repeat_penalty, 10.0f);
  // 2^64 - 1, the largest value the field can hold. The limits of u8 (255) and u32 (4294967295)
  // are covered further down, and ValueErrors covers values that lie beyond them.
  EXPECT_EQ(c.llm.timeout_secs, 18446744073709551615u);
  EXPECT_EQ(c.routing.fast_local_intents, (Strings{"shell", "42", "META"}));
  // NaN is unequal to itself, so EXPECT_EQ could never succeed here.
  EXPECT_TRUE(std::isnan(c.routing.confidence_threshold));
  EXPECT_FALSE(c.routing.uncertain_fallback_to_remote);
  EXPECT_FALSE(c.text_compression.include_file_sizes);
  EXPECT_TRUE(c.text_compression.include_timestamps);
  EXPECT_EQ(c.image_pipeline.jpeg_quality, 255u);
  EXPECT_EQ(c.image_pipeline.max_dimension, 4294967295u);
  EXPECT_TRUE(c.image_pipeline.enabled);
}

// The wording separates two failures. "invalid value" means an integer of the wrong size or sign
// for the field, such as 300 for u8; "invalid type" means the scalar is of another kind
// altogether. A float is never narrowed to an integer, not even 2.0. An integer that fits no
// 64-bit type has already become a float, which is why the last u64 row speaks of a floating point
// value with rounded digits.
TEST(ConfigReadTest, ValueErrors) {
  const ErrorCase cases[] = {
      {"u8 too big", "image_pipeline:\n  jpeg_quality: 300\n", "invalid value: integer `300`, expected u8"},
      {"u32 negative", "llm:\n  top_k: -1\n", "invalid value: integer `-1`, expected u32"},
      {"u32 too big", "llm:\n  top_k: 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
      {"u64 from float", "server:\n  upstream_timeout_secs: 1.5\n", "invalid type: floating point `1.5`, expected u64"},
      // Floats are written out in full, never with an exponent.
      {"u64 from whole float", "server:\n  upstream_timeout_secs: 2.0\n",
       "invalid type: floating point `2.0`, expected u64"},
      {"u64 from large float", "server:\n  upstream_timeout_secs: 1e20\n",
       "invalid type: floating point `100000000000000000000.0`, expected u64"},
      {"u64 from small float", "server:\n  upstream_timeout_secs: 1.5e-7\n",
       "invalid type: floating point `0.00000015`, expected u64"},
      {"u64 beyond 64 bits", "server:\n  upstream_timeout_secs: -18446744073709551616\n",
       "invalid type: floating point `-18446744073709552000.0`, expected u64"},
      {"usize from text", "llm:\n  max_context: lots\n", "invalid type: string \"lots\", expected usize"},
      {"quoted number is text", "llm:\n  max_context: '12'\n", "invalid type: string \"12\", expected usize"},
      {"quoted boolean is text", "server:\n  sanitize_tools: \"true\"\n", "invalid type: string \"true\", expected a boolean"},
      {"f32 from text", "routing:\n  confidence_threshold: high\n", "invalid type: string \"high\", expected f32"},
      {"list from scalar", "upstreams:\n  - name: a\n    url: u\n    models: gpt\n",
       "invalid type: string \"gpt\", expected a sequence"},
      {"list element mapping", "routing:\n  fast_local_intents: [{a: b}]\n", "invalid type: map, expected a string"},
      {"text from sequence", "server:\n  bind: [a]\n", "invalid type: sequence, expected a string"},
      {"section from scalar", "server: 8080\n", "invalid type: integer `8080`, expected struct ServerConfig"},
      {"section from sequence", "logging: [a]\n", "invalid type: sequence, expected struct LoggingConfig"},
      {"upstreams from mapping", "upstreams: {name: a}\n", "invalid type: map, expected a sequence"},
      {"entry from scalar", "api_key_profiles: [x]\n", "invalid type: string \"x\", expected struct ApiKeyProfile"},
      {"top-level sequence", "- a\n- b\n", "invalid type: sequence, expected struct Config"},
      {"top-level word", "hello\n", "invalid type: string \"hello\", expected struct Config"},
      {"non-text key", "server:\n  [a]: 1\n", "invalid type: sequence, expected field identifier"},
  };
  expect_errors(cases);
}

// A document the direct pass cannot read is read again with merge keys applied and
// the strict typing of the fallback pass.
TEST(ConfigReadTest, MergeKeysAndStrictTypingOfTheFallbackPass) {
  // Both entries lack a `url` of their own, so the direct pass fails with a missing field and the
  // document is read again with merges applied. In the second entry two mappings of the merge list
  // offer a `url`.
  Config c = read_ok(R"(
base: &base
  url: https://shared.example/v1
  models: [m]
upstreams:
  - name: a
    <<: *base
  - name: b
    <<: [{url: first}, {url: second, user_agent: ua}]
)");
  ASSERT_EQ(c.upstreams.size(), 2u);
  EXPECT_EQ(c.upstreams[0].url, "https://shared.example/v1");
  EXPECT_EQ(c.upstreams[0].models, Strings{"m"});
  // The earlier mapping in a merge list wins, so `second` is dropped. Its `user_agent` still
  // arrives, because no earlier mapping supplies that key.
  EXPECT_EQ(c.upstreams[1].url, "first");
  EXPECT_EQ(c.upstreams[1].user_agent, "ua");

  // A quoted "<<" is the same string key and merges too.
  Config quoted = read_ok("upstreams:\n  - name: a\n    \"<<\": {url: merged, name: ignored}\n");
  ASSERT_EQ(quoted.upstreams.size(), 1u);
  // The entry's own key beats the merged one: `name: ignored` never replaces `a`.
  EXPECT_EQ(quoted.upstreams[0].name, "a");
  EXPECT_EQ(quoted.upstreams[0].url, "merged");

  // Merges that supply only optional keys are not needed, so they are not applied.
  EXPECT_EQ(read_ok("t: &t {upstream_timeout_secs: 5}\nserver:\n  <<: *t\n").server.upstream_timeout_secs, 120u);

  // Each document has an upstream that lacks a `url` without its merge, which forces the second
  // pass. There `yes` is no boolean and 8080 is no text, although the direct pass accepts both.
  // The later rows show which shapes a merge value may not have.
  const ErrorCase cases[] = {
      {"yes is no boolean", "tool_execution: ~\nserver:\n  sanitize_tools: yes\nupstreams: [{<<: {name: a, url: b}}]\n",
       "invalid type: string \"yes\", expected a boolean"},
      {"number is no text", "server:\n  bind: 8080\nupstreams: [{<<: {name: a, url: b}}]\n",
       "invalid type: integer `8080`, expected a string"},
      {"scalar merge", "upstreams: [{name: a, <<: x}]\n",
       "expected a mapping or list of mappings for merging, but found scalar"},
      {"scalar in merge list", "upstreams: [{name: a, <<: [x]}]\n", "expected a mapping for merging, but found scalar"},
      {"sequence in merge list", "upstreams: [{name: a, <<: [[x]]}]\n",
       "expected a mapping for merging, but found sequence"},
      {"tagged merge", "upstreams: [{name: a, <<: !t {url: b}}]\n", "unexpected tagged value in merge"},
  };
  expect_errors(cases);
}

// These errors concern the document as a whole, so the debug text is compared, which shows the
// position as separate fields. For duplicate keys the position is that of the second key, while
// the message names the first: `bind` again at 3:3, first defined at 2:3. Keys are equal by what
// they read as, so `true` and `True` collide.
TEST(ConfigReadTest, DocumentLevelErrors) {
  struct Case {
    const char* name;
    // A std::string rather than a pointer, because the depth row builds its text at run time.
    std::string text;
    std::string debug;
  } cases[] = {
      {"duplicate key with position and path", "server:\n  bind: a\n  bind: b\n",
       R"x(Error("server: duplicate entry with key \"bind\" (first defined at line 2 column 3)", line: 3, column: 3))x"},
      {"duplicate unknown key at top", "x: 1\nx: 2\n",
       R"x(Error("duplicate entry with key \"x\" (first defined at line 1 column 1)", line: 2, column: 1))x"},
      {"duplicate key in list entry", "upstreams:\n  - name: a\n    name: b\n",
       R"x(Error("upstreams[0]: duplicate entry with key \"name\" (first defined at line 2 column 5)", line: 3, column: 5))x"},
      {"duplicate boolean key", "x:\n  true: 1\n  True: 2\n",
       R"x(Error("x: duplicate entry with key `true` (first defined at line 2 column 3)", line: 3, column: 3))x"},
      {"duplicate sequence key", "x:\n  ? [a, 1]\n  : 1\n  ? [a, 1]\n  : 2\n",
       R"x(Error("x: duplicate entry in YAML map (first defined at line 2 column 5)", line: 4, column: 5))x"},
      {"second document", "server: {}\n---\nllm: {}\n",
       R"(Error("deserializing from YAML containing more than one document is not supported"))"},
      {"bad version directive", "# c\n%YAML 1.x\n---\n{}\n", R"(Error("invalid %YAML directive"))"},
      {"undefined alias", "server:\n  bind: *nowhere\n",
       R"x(Error("server: reference to non existing anchor [nowhere]", line: 2, column: 9))x"},
      {"syntax error", "server:\n  bind: a\n bad: [\n",
       ""},  // the parser's own words; only the shape is checked below
      {"depth budget", std::string(2001, '[') + std::string(2001, ']'),
       R"(Error("YAML budget exceeded: Depth { depth: 2001 }"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_config_yaml(c.text);
    ASSERT_FALSE(r.has_value());
    // An empty expectation marks the syntax row. Its message comes from the YAML parser, so only
    // the error kind and the opening of the debug text are fixed.
    if (c.debug.empty()) {
      EXPECT_TRUE(r.error().is_syntax());
      EXPECT_EQ(r.error().debug().rfind("Error { kind: ", 0), 0u) << r.error().debug();
    } else {
      EXPECT_EQ(r.error().debug(), c.debug);
    }
  }
  // The counterpart of the bad directive row: a well-formed version directive is accepted and the
  // content after it is read as usual.
  EXPECT_EQ(read_ok("%YAML 1.2\n---\nserver: {bind: x}\n").server.bind, "x");
}

TEST(ConfigReadTest, ValueNestingLimit) {
  // The top mapping is the first level; 127 sequences below it make 128 and pass.
  read_ok("x: " + std::string(127, '[') + std::string(127, ']') + "\n");
  // One sequence more is refused. `x: ` takes three columns, so the 128th bracket stands at column
  // 131.
  auto r = parse_config_yaml("x: " + std::string(128, '[') + std::string(128, ']') + "\n");
  ASSERT_FALSE(r.has_value());
  std::string path = "x";
  // The path stops one step above the refused value. `x` is the first sequence and `x` with 126
  // indexes is the 127th, the parent of the one that goes too deep.
  for (int i = 0; i < 126; ++i) path += "[0]";
  EXPECT_EQ(r.error().debug(), "Error(\"" + path + ": recursion limit exceeded\", line: 1, column: 131)");
}

// nested(2, "x") gives `[[x]]`. The count must not be negative, since it is cast to an unsigned
// size.
std::string nested(int levels, const std::string& inner = "") {
  return std::string(static_cast<std::size_t>(levels), '[') + inner + std::string(static_cast<std::size_t>(levels), ']');
}

// The path matching `nested`: zeros(2) gives `[0][0]`, the first item of the first item.
std::string zeros(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "[0]";
  return s;
}

TEST(ConfigReadTest, ValueNestingBuiltThroughAliases) {
  // `a` is 64 sequences deep; `b` holds its copy below `k` sequences of its own,
  // under the top mapping: 1 + k + 64 levels.
  auto doc = [](int k) { return "a: &a " + nested(64) + "\nb: " + nested(k, "*a") + "\n"; };
  // 1 + 63 + 64 = 128 levels, exactly the limit.
  read_ok(doc(63));
  auto r = parse_config_yaml(doc(64));
  ASSERT_FALSE(r.has_value());
  // The copy's innermost sequence, at its place in the anchored text, is the 129th level.
  EXPECT_EQ(r.error().debug(), "Error(\"b" + zeros(126) + ": recursion limit exceeded\", line: 1, column: 70)");

  // Layers of aliases, none more than a few levels deep in the text: each l<i>
  // adds three levels (mapping, `y`, its second item) above l<i-1>, l0 is 30 deep.
  std::string text = "l0: &l0 " + nested(30) + "\n";
  // Layer 1 reads `{x: 1, y: [a, [*l0]]}`. Four layers of three levels above the 30 of l0 make the
  // 42 used below.
  for (int i = 1; i <= 4; ++i) {
    const std::string n = std::to_string(i);
    text += "l" + n + ": &l" + n + " {x: 1, y: [a, " + nested(1, "*l" + std::to_string(i - 1)) + "]}\n";
  }
  read_ok(text);                                  // l4 at the top: 1 + 42 levels
  text += "deep: " + nested(86, "*l4") + "\n";  // 1 + 86 + 42 = 129
  r = parse_config_yaml(text);
  ASSERT_FALSE(r.has_value());
  // The path follows the copies down the first branch deep enough; the position
  // is l0's innermost sequence.
  std::string path = "deep" + zeros(86);
  // One layer in path form: the key `y`, its second item, and the only item of the inner list,
  // which is the alias to the next layer down.
  for (int i = 0; i < 4; ++i) path += ".y[1][0]";
  // l0 has 30 sequences. The innermost is 29 steps in and the path ends at its parent, hence 28.
  // For the position, `l0: &l0 ` takes eight columns, so the 30th bracket is at column 38.
  path += zeros(28);
  EXPECT_EQ(r.error().display(), path + ": recursion limit exceeded at line 1 column 38");
}

TEST(ConfigReadTest, AliasesReadAsCopies) {
  // `m` names no section, yet the anchor defined under it can be used: unknown keys are ignored as
  // settings, not as sources of anchors.
  Config c = read_ok("m: &m [a, b]\nupstreams:\n  - {name: x, url: u, models: *m}\n");
  ASSERT_EQ(c.upstreams.size(), 1u);
  EXPECT_EQ(c.upstreams[0].models, (Strings{"a", "b"}));
}

TEST(ConfigReadTest, AliasExpansionIsBounded) {
  // Each entry re-reads a large anchored list; the expansions run out long before
  // the copies would fill memory.
  std::string text;
  // The extra anchors keep the alias-to-anchor ratio low, about 2000 to 301, so that this test
  // reaches the expansion limit rather than the ratio check of AliasAnchorRatioIsBounded.
  for (int i = 0; i < 300; ++i) {
    std::string n = std::to_string(i);
    text.append("a").append(n).append(": &a").append(n).append(" x\n");
  }
  text += "m: &m [";
  for (int i = 0; i < 2000; ++i) text += "x,";
  text += "x]\nupstreams:\n";
  // Fully expanded, this would be 2000 copies of a list of 2001 scalars, about four million values
  // from a short text.
  for (int i = 0; i < 2000; ++i) text += "  - {name: n, url: u, models: *m}\n";
  EXPECT_EQ(read_error(text), "repetition limit exceeded");
}

TEST(ConfigReadTest, AliasExpansionIsBoundedEvenWhereNothingIsRead) {
  // Nine levels of ten aliases each expand to a billion scalars. The key names no
  // section, so its value is never read, but the document still counts.
  std::string text = "lol0: &l0 [a, a, a, a, a, a, a, a, a, a]\n";
  // Each pass adds one level of ten aliases to the level before it: l1 stands for 100 scalars, l2
  // for 1000, and l8 for 10^9. The text itself holds only 80 aliases and 9 anchors.
  for (int i = 1; i < 9; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    text += "lol" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev;
    // Starts at 1 because the first alias is already in the text, which makes ten per level.
    for (int k = 1; k < 10; ++k) text += ", " + prev;
    text += "]\n";
  }
  EXPECT_EQ(read_error(text), "repetition limit exceeded");
  // A few aliases of a small anchor stay well within the limit.
  read_ok("lol0: &l0 [a, a]\nlol1: [*l0, *l0, *l0]\n");
}

TEST(ConfigReadTest, AliasAnchorRatioIsBounded) {
  std::string text = "a: &a x\nl: [";
  // 120 aliases here and the closing one after the loop give the 121 in the message, all of them
  // naming the single anchor `a`.
  for (int i = 0; i < 120; ++i) text += "*a,";
  text += "*a]\n";
  EXPECT_EQ(read_error(text), "YAML budget exceeded: AliasAnchorRatio { aliases: 121, anchors: 1 }");
}

}  // namespace
}  // namespace tollmark
