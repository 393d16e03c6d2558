// Scalar typing of the YAML tree: what each plain, quoted or tagged scalar reads as, how
// reading errors name it, and when two keys count as the same key.

#include <gtest/gtest.h>

#include <string>

#include "config/yaml_scalar.hpp"

namespace tollmark::yaml {
namespace {

// Checks how a scalar's text, quoting and tag decide what it reads as. The nodes are built by hand
// with this helper instead of being parsed, so a row sets the plain flag and the tag directly.
// `describe` supplies the wording used in reading errors, `is_null_word` the spellings of null,
// and `key_id` an identity for comparing keys along with a description for messages about
// duplicates.
Node scalar(std::string text, bool plain = true, std::string tag = "") {
  Node n;
  n.text = std::move(text);
  n.plain = plain;
  n.tag = std::move(tag);
  return n;
}

TEST(YamlScalarTest, TypingAndDescription) {
  struct Case {
    const char* name;
    Node node;
    const char* described;
  };
  // Only a plain scalar without a string tag is examined for null, boolean or number; quotes, the
  // `str` tag and the bare `!` tag make it text. Integers run from -2^63 to 2^64 - 1. One step
  // further is a float, shown with just enough digits to identify it: 18446744073709551616 becomes
  // `18446744073709552000.0`. Near misses such as `0x`, `1e` and `nULL` stay text instead of
  // failing.
  const Case cases[] = {
      {"empty", scalar(""), "unit value"},
      {"tilde", scalar("~"), "unit value"},
      {"null words", scalar("Null"), "unit value"},
      {"null in capitals", scalar("NULL"), "unit value"},
      {"null in mixed case is text", scalar("nULL"), "string \"nULL\""},
      {"true in any case", scalar("tRUE"), "boolean `true`"},
      {"false", scalar("False"), "boolean `false`"},
      {"yes is text", scalar("yes"), "string \"yes\""},
      {"decimal", scalar("+42"), "integer `42`"},
      {"negative", scalar("-7"), "integer `-7`"},
      {"minus zero", scalar("-0"), "integer `0`"},
      {"hexadecimal", scalar("0x1F"), "integer `31`"},
      {"octal", scalar("0o17"), "integer `15`"},
      {"binary", scalar("0b101"), "integer `5`"},
      {"prefix without digits", scalar("0x"), "string \"0x\""},
      {"largest unsigned", scalar("18446744073709551615"), "integer `18446744073709551615`"},
      {"beyond 64 bits is a float", scalar("18446744073709551616"), "floating point `18446744073709552000.0`"},
      {"smallest signed", scalar("-9223372036854775808"), "integer `-9223372036854775808`"},
      {"below the signed range", scalar("-9223372036854775809"), "floating point `-9223372036854776000.0`"},
      {"decimal fraction", scalar("2.50"), "floating point `2.5`"},
      {"leading point", scalar(".5"), "floating point `0.5`"},
      {"exponent", scalar("1e3"), "floating point `1000.0`"},
      {"infinity", scalar("-.Inf"), "floating point `-inf`"},
      {"not a number", scalar(".NaN"), "floating point `NaN`"},
      {"sign before nan is text", scalar("+.nan"), "string \"+.nan\""},
      {"exponent without digits", scalar("1e"), "string \"1e\""},
      {"quoted number", scalar("12", false), "string \"12\""},
      {"quoted null", scalar("~", false), "string \"~\""},
      {"string tag", scalar("true", true, "tag:yaml.org,2002:str"), "string \"true\""},
      {"non-specific tag", scalar("5", true, "!"), "string \"5\""},
      {"quotes escaped", scalar("a\"b\\c"), "string \"a\\\"b\\\\c\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(c.node), c.described);
  }
  // An empty node is enough, since the description of a collection names its kind and not its
  // content.
  Node seq;
  seq.type = Node::Type::Sequence;
  EXPECT_EQ(describe(seq), "sequence");
  Node map;
  map.type = Node::Type::Mapping;
  EXPECT_EQ(describe(map), "map");
}

TEST(YamlScalarTest, NullWords) {
  for (const char* word : {"", "~", "null", "Null", "NULL"}) {
    SCOPED_TRACE(word);
    EXPECT_TRUE(is_null_word(word));
  }
  // The match is exact: a blank is not trimmed to the empty word, and only three ways of
  // capitalising `null` count.
  for (const char* word : {"nULL", " ", "none", "~~", "nil"}) {
    SCOPED_TRACE(word);
    EXPECT_FALSE(is_null_word(word));
  }
}

TEST(YamlScalarTest, KeysCompareByWhatTheyReadAs) {
  struct Case {
    const char* name;
    Node a, b;
    bool same;
    const char* description;  // of `b`
  };
  // Identity follows the typed value, so 16 and 0x10 are one key, while plain 1 and quoted "1" are
  // two. Quoting alone makes no difference when both sides read as text, as with `bind`.
  const Case cases[] = {
      {"same text", scalar("bind"), scalar("bind", false), true, "with key \"bind\""},
      {"number and its text", scalar("1"), scalar("1", false), false, "with key \"1\""},
      {"number in two bases", scalar("16"), scalar("0x10"), true, "with key 16"},
      {"booleans by value", scalar("true"), scalar("TRUE"), true, "with key `true`"},
      {"null words", scalar("~"), scalar(""), true, "with null key"},
      {"floats by value", scalar("1.5"), scalar("1.50"), true, "with key 1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = key_id(c.a), b = key_id(c.b);
    // Both results are dereferenced below, so a key without an identity has to end the test here.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id == b->id, c.same);
    // The description shows the value, not the spelling: `0x10` is reported as 16 and `1.50` as
    // 1.5.
    EXPECT_EQ(b->description, c.description);
  }

  // Collections compare by content.
  auto seq = [](std::vector<std::string> items) {
    auto n = std::make_shared<Node>();
    n->type = Node::Type::Sequence;
    for (auto& t : items) n->items.push_back(std::make_shared<Node>(scalar(std::move(t))));
    return n;
  };
  auto ab = key_id(*seq({"a", "b"}));
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->description, "in YAML map");
  // Two separately built nodes give one id, so the comparison goes by content and not by address.
  EXPECT_EQ(ab->id, key_id(*seq({"a", "b"}))->id);
  // The boundaries between items are part of the identity: joining the texts must not make [a, b]
  // equal to [ab]. The next check does the same for a trailing empty item, which still counts.
  EXPECT_NE(ab->id, key_id(*seq({"ab"}))->id);
  EXPECT_NE(ab->id, key_id(*seq({"a", "b", ""}))->id);
}

}  // namespace
}  // namespace tollmark::yaml
