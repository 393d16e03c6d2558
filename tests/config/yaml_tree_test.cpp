// The YAML tree's reader settings: each counter's breach text, the configured values, and
// breaches winning over value errors that come earlier in the text.

#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"
#include "config/yaml_tree.hpp"

namespace tollmark::yaml {
namespace {

std::string stream_error(std::string_view text, const Budget& budget) {
  auto r = parse_stream(text, budget);
  EXPECT_FALSE(r.has_value()) << "text was accepted";
  return r ? std::string() : r.error().debug();
}

std::string breach(std::string_view inner) { return "Error(\"YAML budget exceeded: " + std::string(inner) + "\")"; }

TEST(YamlTreeTest, EachCounterNamesItsBreach) {
  struct Case {
    const char* name;
    Budget budget;
    const char* text;
    const char* breach;
  };
  const Case cases[] = {
      // stream start, document start, sequence start, then the scalars
      {"events", {.events = 10}, "[a, b, c, d, e, f, g, h]", "Events { events: 11 }"},
      {"aliases", {.aliases = 2}, "a: &a x\nb: [*a, *a, *a]\n", "Aliases { aliases: 3 }"},
      {"anchors", {.anchors = 1}, "[&a x, &b y]", "Anchors { anchors: 2 }"},
      {"depth", {.depth = 3}, "[[[[x]]]]", "Depth { depth: 4 }"},
      {"documents", {.documents = 2}, "--- a\n--- b\n--- c\n", "Documents { documents: 3 }"},
      {"nodes", {.nodes = 3}, "[a, b, c]", "Nodes { nodes: 4 }"},
      {"scalar bytes", {.scalar_bytes = 5}, "[abc, def]", "ScalarBytes { total_scalar_bytes: 6 }"},
      {"alias ratio", {.ratio_min_aliases = 3, .ratio_factor = 1}, "a: &a x\nb: [*a, *a, *a]\n",
       "AliasAnchorRatio { aliases: 3, anchors: 1 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stream_error(c.text, c.budget), breach(c.breach));
  }
  // Exactly at each limit passes; the ratio is not tested below its minimum.
  EXPECT_TRUE(parse_stream("[a, b, c, d]", {.events = 10}));  // ten events, the ends included
  EXPECT_TRUE(parse_stream("[abc, de]", {.scalar_bytes = 5}));
  EXPECT_TRUE(parse_stream("a: &a x\nb: [*a, *a]\n", {.ratio_min_aliases = 3, .ratio_factor = 1}));
}

std::string repeated(std::string_view part, int times, std::string_view tail = "") {
  std::string s = "[";
  for (int i = 0; i < times; ++i) s += part;
  s += tail;
  s += "]";
  return s;
}

TEST(YamlTreeTest, ConfiguredLimits) {
  struct Case {
    const char* name;
    std::string text;
    const char* breach;
  };
  std::string documents;
  for (int i = 0; i < 1025; ++i) documents += "--- x\n";
  // 5,001 anchors keep the alias ratio in bounds up to the alias limit.
  const Case cases[] = {
      {"documents", documents, "Documents { documents: 1025 }"},
      {"nodes", repeated("a,", 250'000), "Nodes { nodes: 250001 }"},
      {"anchors", repeated("&a x,", 50'001), "Anchors { anchors: 50001 }"},
      {"aliases", repeated("&a x,", 5'001, repeated("*a,", 50'001)), "Aliases { aliases: 50001 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_config_yaml(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().debug(), breach(c.breach));
  }
}

TEST(YamlTreeTest, BreachesWinOverEarlierValueErrors) {
  const Budget budget{.depth = 3};
  const char* texts[] = {
      "x: 1\nx: 2\ny: [[[[z]]]]\n",           // key twice
      "x: *nowhere\ny: [[[[z]]]]\n",          // undefined anchor
      "--- a\n--- b\n--- [[[[z]]]]\n",        // second document
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(stream_error(text, budget), breach("Depth { depth: 4 }"));
  }
}

}  // namespace
}  // namespace tollmark::yaml
