// Configuration documents that the executable refuses: the exact "Error: " line on standard
// error, exit status 1, nothing on standard output.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "e2e/gateway.hpp"
#include "e2e/process.hpp"

namespace tollmark::e2e {
namespace {

// Runs the gateway on `config` as tollmark.yaml in a fresh working directory whose HOME holds
// no configuration folder.
RunResult run_with(const std::string& config) {
  TempDir dir;
  dir.write("tollmark.yaml", config);
  SpawnOptions o;
  o.argv = {gateway_binary()};
  o.cwd = dir.path();
  // Everything the child reads lies under `dir`: this path is not created here, so a lookup below
  // it finds nothing.
  o.env["HOME"] = dir.path() + "/home";
  // A map entry without a value, which is not the same as an empty string. A real value would take
  // precedence over `$HOME/.config` under the XDG convention and could bring in settings from the
  // machine running the test.
  o.env["XDG_CONFIG_HOME"] = std::nullopt;
  // Builds the one-character string "1". The tests compare standard error byte for byte, so colour
  // escapes would break them.
  o.env["NO_COLOR"].emplace(1, '1');
  return run(o);
}

// Wraps `inner` in `levels` flow sequences: nested(2, "*a") gives "[[*a]]", and nested(2) gives
// "[[]]", whose innermost sequence is empty. `levels` must not be negative, because the cast would
// turn it into a huge length.
std::string nested(int levels, const std::string& inner = "") {
  std::string s(static_cast<std::size_t>(levels), '[');
  s += inner;
  s.append(static_cast<std::size_t>(levels), ']');
  return s;
}

// Joins the parts; a chain of `+` on literals and temporaries trips a false -Wrestrict in g++ 12.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s += p;
  return s;
}

// Spells the path to a nested first element as the error messages print it: zeros(2) gives
// "[0][0]".
std::string zeros(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "[0]";
  return s;
}

TEST(ConfigReadingTest, RefusedDocumentsPrintTheirExactErrorLine) {
  struct Case {
    const char* name;
    std::string config;
    std::string error;  // the whole standard error
  };
  // The loop writes 100 aliases and the closing line one more, hence the expected 101 aliases
  // against a single anchor.
  const std::string ratio = [] {
    std::string t = "a: &a x\nl: [";
    for (int i = 0; i < 100; ++i) t += "*a, ";
    t += "*a]\n";
    return t;
  }();
  // Each list from l1 to l8 holds ten aliases of the list before it. l0 has 10 scalars, l1 stands
  // for 100, and l8 for 10^9 if written out. With 80 aliases over 9 anchors the ratio stays far
  // below that of `ratio`, so this document reaches the repetition limit instead.
  const std::string laughs = [] {
    std::string t = "l0: &l0 [a, a, a, a, a, a, a, a, a, a]\n";
    for (int i = 1; i < 9; ++i) {
      const std::string n = std::to_string(i), prev = cat({"*l", std::to_string(i - 1)});
      t += cat({"l", n, ": &l", n, " [", prev});
      for (int k = 1; k < 10; ++k) t += cat({", ", prev});
      t += "]\n";
    }
    return t;
  }();
  const Case cases[] = {
      {"bad version directive", "%YAML 2\n---\nserver: {}\n", "Error: Parse(Error(\"invalid %YAML directive\"))\n"},
      {"syntax error", "server:\n  bind: [unclosed\n",
       "Error: Parse(Error { kind: PARSER, problem: \"did not find expected ',' or ']'\", problem_mark: line 3 "
       "column 1, context: \"while parsing a flow sequence\", context_mark: line 2 column 9 })\n"},
      {"depth budget", nested(2001), "Error: Parse(Error(\"YAML budget exceeded: Depth { depth: 2001 }\"))\n"},
      {"alias ratio", ratio,
       "Error: Parse(Error(\"YAML budget exceeded: AliasAnchorRatio { aliases: 101, anchors: 1 }\"))\n"},
      {"nesting written out", cat({"x: ", nested(128), "\n"}),
       cat({"Error: Parse(Error(\"x", zeros(126), ": recursion limit exceeded\", line: 1, column: 131))\n"})},
      {"nesting built through an alias", cat({"a: &a ", nested(64), "\nb: ", nested(64, "*a"), "\n"}),
       cat({"Error: Parse(Error(\"b", zeros(126), ": recursion limit exceeded\", line: 1, column: 70))\n"})},
      {"alias expansions", laughs, "Error: Parse(Error(\"repetition limit exceeded\"))\n"},
      {"second document", "server: {}\n---\nllm: {}\n",
       "Error: Parse(Error(\"deserializing from YAML containing more than one document is not supported\"))\n"},
      {"undefined anchor", "server:\n  bind: *nowhere\n",
       "Error: Parse(Error(\"server: reference to non existing anchor [nowhere]\", line: 2, column: 9))\n"},
      {"key twice", "server:\n  bind: a\n  bind: b\n",
       "Error: Parse(Error(\"server: duplicate entry with key \\\"bind\\\" (first defined at line 2 column 3)\", "
       "line: 3, column: 3))\n"},
      {"null key twice", "x:\n  ~: 1\n  null: 2\n",
       "Error: Parse(Error(\"x: duplicate entry with null key (first defined at line 2 column 3)\", line: 3, "
       "column: 3))\n"},
      {"scalar merge", "upstreams: [{name: a, <<: x}]\n",
       "Error: Parse(Error(\"expected a mapping or list of mappings for merging, but found scalar\"))\n"},
      {"tagged merge", "upstreams: [{name: a, <<: !t {url: b}}]\n",
       "Error: Parse(Error(\"unexpected tagged value in merge\"))\n"},
      {"scalar in a merge list", "upstreams: [{name: a, <<: [x]}]\n",
       "Error: Parse(Error(\"expected a mapping for merging, but found scalar\"))\n"},
      {"sequence in a merge list", "upstreams: [{name: a, <<: [[x]]}]\n",
       "Error: Parse(Error(\"expected a mapping for merging, but found sequence\"))\n"},
      {"top-level word", "hello\n", "Error: Parse(Error(\"invalid type: string \\\"hello\\\", expected struct Config\"))\n"},
      {"fallback typing", "tool_execution: ~\nserver:\n  sanitize_tools: yes\n",
       "Error: Parse(Error(\"invalid type: string \\\"yes\\\", expected a boolean\"))\n"},
      {"out of range", "image_pipeline:\n  jpeg_quality: 300\n",
       "Error: Parse(Error(\"invalid value: integer `300`, expected u8\"))\n"},
      {"float for an integer", "server:\n  upstream_timeout_secs: 1.5\n",
       "Error: Parse(Error(\"invalid type: floating point `1.5`, expected u64\"))\n"},
      {"missing field", "upstreams:\n  - name: a\n", "Error: Parse(Error(\"missing field `url`\"))\n"},
  };
  for (const auto& c : cases) {
    // Adds the case name to failures in this iteration. The EXPECT checks do not stop the loop, so
    // one run reports every mismatching case.
    SCOPED_TRACE(c.name);
    auto r = run_with(c.config);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out, "");
  }
}

// The constructor puts its own `server:` block in front of this text, so the text must not contain
// that key again: a repeated key is refused, as in the "key twice" case.
TEST(ConfigReadingTest, DocumentNeedingItsMergesStarts) {
  // The upstream gets its required url only through the merge.
  Gateway gw("shared: &shared {url: \"http://127.0.0.1:9/v1\"}\nupstreams:\n  - name: a\n    <<: *shared\n");
  EXPECT_TRUE(gw.ready());
}

}  // namespace
}  // namespace tollmark::e2e
