/*
 * Checks the keyword classifier, the intent names, the joining of message parts and the
 * lower-casing. Hand-written cases go through expect_cases, which runs classify_intent on a whole
 * conversation and compares intent, confidence and reasoning. A second copy of the eight keyword
 * lists feeds naive_first_list, a plain find() loop that is the reference for
 * routing_detail::first_matching_list and for classify_intent on each keyword. Lower-casing is
 * held against fixed strings and against ICU run over the whole text. Random inputs use fixed
 * seeds, so a failure repeats.
 */
#include "routing/intent.hpp"

#include <gtest/gtest.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "routing/keywords.hpp"
#include "messages.hpp"
#include "routing/lowercase.hpp"

namespace tollmark {
namespace {

using routing_test::image_part;
using routing_test::message;
using routing_test::text_part;

ChatMessage user(MessageContent content) { return message(Role::User, std::move(content)); }

constexpr const char* kShellWhy = "Matched shell-related keywords";
constexpr const char* kMetaWhy = "Matched meta-question keywords";
constexpr const char* kSimpleWhy = "Matched simple code keywords";
constexpr const char* kDebugWhy = "Matched debug/error keywords";
constexpr const char* kVisionWhy = "Matched vision-related keywords";
constexpr const char* kReviewWhy = "Matched review/analysis keywords";
constexpr const char* kArchWhy = "Matched architecture/design keywords";
constexpr const char* kExploreWhy = "Matched exploration/understanding keywords";
// Also expected when the last user message is an empty string or an empty part list. A list with
// one empty text part counts as content and gives kNoMatch instead.
constexpr const char* kNoUser = "No user message found";
constexpr const char* kNoMatch = "No patterns matched, using default";

struct ClassifyCase {
  const char* name;
  std::vector<ChatMessage> messages;
  Intent intent;
  float confidence;
  const char* reasoning;
};

// Intents are compared through intent_name so that a failure prints words. Confidences are
// compared exactly, since a tolerance would hide a small change that moves a result across a
// threshold.
void expect_cases(const std::vector<ClassifyCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IntentResult r = classify_intent(c.messages);
    EXPECT_EQ(intent_name(r.intent), intent_name(c.intent));
    EXPECT_EQ(r.confidence, c.confidence);  // exact 32-bit values
    EXPECT_EQ(r.reasoning, c.reasoning);
  }
}

TEST(ClassifyIntentTest, FirstAndLastKeywordOfEachList) {
  // Each keyword between neutral brackets, so nothing else in the text matches.
  auto only = [](std::string kw) { return std::vector<ChatMessage>{user("<<" + kw + ">>")}; };
  // The brackets leave a keyword's own trailing blank in place: "fix " becomes "<<fix >>", which
  // still holds the blank the list entry asks for. The first and last entries are the ones an
  // off-by-one in walking a list would lose.
  expect_cases({
      {"shell first", only("list the"), Intent::SHELL, 0.8f, kShellWhy},
      {"shell last", only("test"), Intent::SHELL, 0.8f, kShellWhy},
      {"meta first", only("who are you"), Intent::META, 0.9f, kMetaWhy},
      {"meta last", only("limitations"), Intent::META, 0.9f, kMetaWhy},
      {"simple code first", only("fix "), Intent::SIMPLE_CODE, 0.7f, kSimpleWhy},
      {"simple code last", only("simplify"), Intent::SIMPLE_CODE, 0.7f, kSimpleWhy},
      {"debug first", only("error"), Intent::DEBUG, 0.75f, kDebugWhy},
      {"debug last", only("debug"), Intent::DEBUG, 0.75f, kDebugWhy},
      {"vision first", only("screenshot"), Intent::VISION, 0.8f, kVisionWhy},
      {"vision last", only("see the"), Intent::VISION, 0.8f, kVisionWhy},
      {"review first", only("review"), Intent::REVIEW, 0.7f, kReviewWhy},
      {"review last", only("evaluate"), Intent::REVIEW, 0.7f, kReviewWhy},
      {"architecture first", only("design"), Intent::ARCHITECTURE, 0.7f, kArchWhy},
      {"architecture last", only("plan "), Intent::ARCHITECTURE, 0.7f, kArchWhy},
      {"exploration first", only("how does"), Intent::EXPLORATION, 0.7f, kExploreWhy},
      {"exploration last", only("show me the"), Intent::EXPLORATION, 0.7f, kExploreWhy},
      // A later list's keyword that holds an earlier list's keyword goes to the earlier list.
      {"find where holds find", only("find where"), Intent::SHELL, 0.8f, kShellWhy},
  });
}

TEST(ClassifyIntentTest, MatchingRules) {
  // In the first case "how do i " starts at byte 0 and "list the" at byte 9, yet SHELL wins
  // because its list is tried before SIMPLE_CODE. Keywords are plain substrings without word
  // boundaries, so "latest" counts as "test", while a keyword ending in a blank needs a real
  // blank. The joined parts give "please list\nthe files", where the line feed keeps "list the"
  // from forming.
  expect_cases({
      {"list order beats text position", {user("how do i list the files")}, Intent::SHELL, 0.8f, kShellWhy},
      {"shell beats meta", {user("who are you? run it")}, Intent::SHELL, 0.8f, kShellWhy},
      {"capitals", {user("LIST THE FILES")}, Intent::SHELL, 0.8f, kShellWhy},
      {"kelvin sign lowers to k", {user("please chec\u212A this")}, Intent::REVIEW, 0.7f, kReviewWhy},
      {"inside a word: latest", {user("the latest one")}, Intent::SHELL, 0.8f, kShellWhy},
      {"inside a word: debugging", {user("debugging")}, Intent::DEBUG, 0.75f, kDebugWhy},
      {"inside a word: designer", {user("our designer")}, Intent::ARCHITECTURE, 0.7f, kArchWhy},
      {"ls at the end has no blank", {user("please ls")}, Intent::UNKNOWN, 0.3f, kNoMatch},
      {"run then line feed", {user("run\nit")}, Intent::UNKNOWN, 0.3f, kNoMatch},
      {"tab is not a blank", {user("run\tit")}, Intent::UNKNOWN, 0.3f, kNoMatch},
      {"parts joined by line feed", {user(std::vector{text_part("please list"), text_part("the files")})},
       Intent::UNKNOWN, 0.3f, kNoMatch},
      {"keyword inside the second part", {user(std::vector{text_part("hello"), image_part(), text_part("a crash")})},
       Intent::DEBUG, 0.75f, kDebugWhy},
      {"image parts do not make vision", {user(std::vector{text_part("hello"), image_part()})}, Intent::UNKNOWN, 0.3f,
       kNoMatch},
  });
}

TEST(ClassifyIntentTest, WhichMessageCounts) {
  // Only the last user message is classified. When it is empty there is no fallback to an earlier
  // one, so "list the files" followed by an empty user message gives UNKNOWN with kNoUser, not
  // SHELL.
  expect_cases({
      {"no messages", {}, Intent::UNKNOWN, 0.3f, kNoUser},
      {"no user message",
       {message(Role::System, "list the files"), message(Role::Assistant, "run this")},
       Intent::UNKNOWN, 0.3f, kNoUser},
      {"empty last user string", {user("list the files"), user("")}, Intent::UNKNOWN, 0.3f, kNoUser},
      {"empty last user list", {user("list the files"), user(std::vector<ContentPart>{})}, Intent::UNKNOWN, 0.3f,
       kNoUser},
      {"image-only last user", {user(std::vector{image_part(), image_part()})}, Intent::UNKNOWN, 0.3f, kNoMatch},
      {"one empty text part", {user(std::vector{text_part("")})}, Intent::UNKNOWN, 0.3f, kNoMatch},
      {"earlier user ignored", {user("list the files"), message(Role::Assistant, "ok"), user("hello")},
       Intent::UNKNOWN, 0.3f, kNoMatch},
      {"later assistant and tool ignored",
       {user("hello"), message(Role::Assistant, "run the build"), message(Role::Tool, "crash")},
       Intent::UNKNOWN, 0.3f, kNoMatch},
      {"last user among others",
       {message(Role::System, "be brief"), user("hi"), message(Role::Assistant, "yes"), user("a stack trace"),
        message(Role::Assistant, "hm")},
       Intent::DEBUG, 0.75f, kDebugWhy},
  });
}

// The comparison includes equality: 0.8f reaches 0.8f, 0.75f does not. Precision matters because
// 0.8f is slightly above the double 0.8, so a confidence held as double 0.8 would miss a threshold
// of 0.8f. NaN on either side must fail; ordered comparisons with NaN are false, so a check
// written as "not less than" would let it through.
TEST(ClassifyIntentTest, ThresholdComparesThirtyTwoBitFloats) {
  const IntentResult shell = classify_intent({user("ls -la")});
  const IntentResult debug = classify_intent({user("a bug")});
  EXPECT_TRUE(reaches_threshold(shell.confidence, 0.8f));
  EXPECT_FALSE(reaches_threshold(debug.confidence, 0.8f));
  EXPECT_TRUE(reaches_threshold(debug.confidence, 0.75f));
  EXPECT_FALSE(reaches_threshold(std::numeric_limits<float>::quiet_NaN(), 0.0f));
  EXPECT_FALSE(reaches_threshold(1.0f, std::numeric_limits<float>::quiet_NaN()));
}

TEST(IntentNameTest, NamesAndListedIgnoringAsciiCase) {
  const std::pair<Intent, const char*> names[] = {
      {Intent::SHELL, "SHELL"},         {Intent::SIMPLE_CODE, "SIMPLE_CODE"}, {Intent::DEBUG, "DEBUG"},
      {Intent::ARCHITECTURE, "ARCHITECTURE"}, {Intent::EXPLORATION, "EXPLORATION"}, {Intent::REVIEW, "REVIEW"},
      {Intent::META, "META"},           {Intent::VISION, "VISION"},           {Intent::UNKNOWN, "UNKNOWN"},
  };
  for (const auto& [intent, name] : names) EXPECT_EQ(intent_name(intent), name);

  // A list entry must equal the whole intent name once ASCII letter case is ignored; blanks are
  // not trimmed and a prefix is not enough. Unicode case folding would turn U+017F into s and make
  // that entry match SHELL, so folding has to stop at ASCII.
  struct Case {
    const char* name;
    std::vector<std::string> list;
    Intent intent;
    bool listed;
  } cases[] = {
      {"exact", {"SHELL", "META"}, Intent::META, true},
      {"small letters", {"shell"}, Intent::SHELL, true},
      {"mixed case", {"Simple_Code"}, Intent::SIMPLE_CODE, true},
      {"empty list", {}, Intent::SHELL, false},
      {"trailing blank", {"SHELL "}, Intent::SHELL, false},
      {"prefix only", {"SHEL"}, Intent::SHELL, false},
      {"not listed", {"SHELL", "META"}, Intent::DEBUG, false},
      {"non-ASCII look-alike not folded", {"\u017Fhell"}, Intent::SHELL, false},  // long s
      {"unknown by name", {"unknown"}, Intent::UNKNOWN, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(intent_listed(c.list, c.intent), c.listed);
  }
}

TEST(ContentTextTest, JoinsTextPartsWithLineFeed) {
  // The line feed stands between text parts alone. An image adds neither text nor separator, so
  // text, image, text gives "a\nb" and a leading image gives no leading line feed. An empty text
  // part still counts as a part, which is why an empty part before "b" gives "\nb".
  struct Case {
    const char* name;
    MessageContent content;
    std::string text;
  } cases[] = {
      {"string", MessageContent("Hello\nWorld"), "Hello\nWorld"},
      {"text image text", MessageContent(std::vector{text_part("a"), image_part(), text_part("b")}), "a\nb"},
      {"empty first text", MessageContent(std::vector{text_part(""), text_part("b")}), "\nb"},
      {"images only", MessageContent(std::vector{image_part(), image_part()}), ""},
      {"leading image", MessageContent(std::vector{image_part(), text_part("x")}), "x"},
      {"empty list", MessageContent(std::vector<ContentPart>{}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(content_text(c.content), c.text);
  }
  // content_contains has to agree with content_text: a search can match across the join, but only
  // through the line feed that stands there, not as if it were a blank.
  const MessageContent parts(std::vector{text_part("list"), text_part("the")});
  EXPECT_TRUE(content_contains(parts, "list\nthe"));
  EXPECT_FALSE(content_contains(parts, "list the"));
}

TEST(LowercaseContentTest, LowersTextsAndKeepsImages) {
  // Lowering changes the byte length in both directions: U+212A takes three bytes and becomes the
  // single byte k, while U+0130 takes two and becomes three, i plus U+0307. Code that assumes
  // equal lengths would break here.
  const MessageContent in(std::vector{text_part("ABC \u212A"), image_part(), text_part("\u0130X")});
  const MessageContent out = lowercase_content(in);
  ASSERT_TRUE(out.is_parts());
  ASSERT_EQ(out.parts().size(), 3u);
  EXPECT_EQ(out.parts()[0].text, "abc k");
  EXPECT_EQ(out.parts()[1], in.parts()[1]);
  EXPECT_EQ(out.parts()[2].text, "i\u0307x");  // one-to-many mapping
  EXPECT_EQ(lowercase_content(MessageContent("MiXeD")), MessageContent("mixed"));
}

// Reference: ICU over the whole text at once.
std::string icu_lower(std::string_view s) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr,
                            status);
  EXPECT_TRUE(U_SUCCESS(status));
  return out;
}

TEST(LowercaseTextTest, FullUnicodeLowerCasing) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"ascii", "Hello, WORLD 123", "hello, world 123"},
      {"kelvin sign", "\u212A", "k"},
      {"final sigma", "\u039F\u0394\u039F\u03A3 \u03A3", "\u03BF\u03B4\u03BF\u03C2 \u03C3"},
      {"sigma before a letter", "\u03A3A", "\u03C3a"},
      {"sigma after ascii letter", "A\u03A3", "a\u03C2"},
      {"dotted capital I", "\u0130", "i\u0307"},
      {"capital sharp s", "\u1E9E", "\u00DF"},
      {"cyrillic", "\u041F\u0420\u0418\u0412\u0415\u0422", "\u043F\u0440\u0438\u0432\u0435\u0442"},
      {"ascii words around accented ones", "AB\u00C9 CD\n\u00C9\u00C9 EF GH", "ab\u00E9 cd\n\u00E9\u00E9 ef gh"},
      {"sigma word between ascii words", "XY \u039F\u03A3 ZW", "xy \u03BF\u03C2 zw"},
      {"empty", "", ""},
      {"nul kept", std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lowercase_text(c.in), c.out);
  }
}

TEST(LowercaseTextTest, LongTextsMatchWholeTextLowering) {
  // Texts are lowered in segments; a segment edge must never change the final-sigma context.
  const std::string pieces[] = {"A", "\u03A3", " ", "\n", ".", "'", "b", "\u212A", "\u0130", "Z", "\u00C9", "x"};
  // The C++ standard fixes the output of mt19937 for a given seed, and taking % of it avoids the
  // distribution classes, whose results differ between libraries. The same 40 texts are built
  // everywhere.
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::string text;
    // Odd rounds skip the blank and the line feed, so their 12000 bytes hold no whitespace at all;
    // code that looks for whitespace to end a segment has to cope with finding none.
    const bool spaced = round % 2 == 0;
    while (text.size() < 12000) {
      const std::size_t k = rng() % std::size(pieces);
      if (!spaced && (pieces[k] == " " || pieces[k] == "\n")) continue;
      // Long runs of one piece put sigmas and letters on every side of 4096-byte edges.
      const int run = static_cast<int>(rng() % 300) + 1;
      for (int i = 0; i < run; ++i) text += pieces[k];
    }
    const std::string got = lowercase_text(text);
    const std::string want = icu_lower(text);
    if (got != want) {
      std::size_t at = 0;
      while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
      // Shows 40 bytes starting 20 before the difference, so one at byte 5000 prints from 4980. If
      // one string is a prefix of the other, at is the shorter length, so from stays within both
      // strings and substr does not throw.
      const std::size_t from = at > 20 ? at - 20 : 0;
      ADD_FAILURE() << "differs at byte " << at << " of " << text.size() << ": got \""
                    << got.substr(from, 40) << "\" want \"" << want.substr(from, 40) << "\"";
    }
  }
}

// The eight lists as the classifier must hold them, written out independently of the
// module's table: words in order, trailing blanks included.
struct ExpectedList {
  Intent intent;
  float confidence;
  const char* reasoning;
  std::vector<std::string_view> keywords;
};

// The position in this vector is the try order and also the number that first_matching_list and
// naive_first_list return, so moving a list changes the expected results. The vector is built
// once, on the first call.
const std::vector<ExpectedList>& expected_lists() {
  static const std::vector<ExpectedList> lists = {
      {Intent::SHELL, 0.8f, kShellWhy,
       {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many", "search for",
        "look for", "run ", "execute ", "build", "compile", "test"}},
      {Intent::META, 0.9f, kMetaWhy,
       {"who are you", "what are you", "about you", "your name", "your capabilities", "limitations"}},
      {Intent::SIMPLE_CODE, 0.7f, kSimpleWhy,
       {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ", "one-liner",
        "shorten", "simplify"}},
      {Intent::DEBUG, 0.75f, kDebugWhy,
       {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working", "why is it", "debug"}},
      {Intent::VISION, 0.8f, kVisionWhy,
       {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached", "see the"}},
      {Intent::REVIEW, 0.7f, kReviewWhy,
       {"review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"}},
      {Intent::ARCHITECTURE, 0.7f, kArchWhy,
       {"design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature", "implement",
        "plan "}},
      {Intent::EXPLORATION, 0.7f, kExploreWhy,
       {"how does", "how does this work", "where is", "find where", "understand", "explain", "document",
        "show me the"}},
  };
  return lists;
}

// The plain reading of the rules over the lists above: lists in order, keywords in
// order, find() each.
int naive_first_list(std::string_view lowered) {
  // Gives the position of the first list with a hit, or -1 when no keyword occurs. For "error in"
  // the result is 2, as SIMPLE_CODE is tried before DEBUG although "error" occurs too. The input
  // must be lowered already, since the keywords are lower case and find() compares bytes.
  const auto& lists = expected_lists();
  for (std::size_t l = 0; l < lists.size(); ++l)
    for (std::string_view kw : lists[l].keywords)
      if (lowered.find(kw) != std::string_view::npos) return static_cast<int>(l);
  return -1;
}

TEST(KeywordScanTest, ListsAsDeclared) {
  const auto lists = routing_detail::keyword_lists();
  const auto& want = expected_lists();
  ASSERT_EQ(lists.size(), want.size());
  // Counts kept apart from both tables, so a keyword lost from both at once still fails. They add
  // up to 74.
  const std::size_t sizes[] = {15, 6, 11, 9, 8, 8, 9, 8};
  for (std::size_t l = 0; l < lists.size(); ++l) {
    SCOPED_TRACE(want[l].reasoning);
    EXPECT_EQ(lists[l].keywords.size(), sizes[l]);
    EXPECT_EQ(static_cast<Intent>(lists[l].intent), want[l].intent);
    EXPECT_EQ(lists[l].confidence, want[l].confidence);
    EXPECT_EQ(lists[l].reasoning, want[l].reasoning);
    EXPECT_EQ(std::vector<std::string_view>(lists[l].keywords.begin(), lists[l].keywords.end()), want[l].keywords);
  }
}

TEST(ClassifyIntentTest, EveryKeywordDecides) {
  // Each keyword alone, in capitals, and inside other text: the first list (in try
  // order) holding a keyword of the text decides, so a keyword that holds a keyword
  // of an earlier list ("find where" holds "find ") goes to that earlier list.
  const auto& lists = expected_lists();
  for (const auto& list : lists) {
    for (std::string_view kw : list.keywords) {
      const std::string k(kw);
      SCOPED_TRACE("keyword \"" + k + "\"");
      // k is itself in the lists, so naive_first_list cannot return -1 here and the cast gives a
      // valid index.
      const auto& decider = lists[static_cast<std::size_t>(naive_first_list(k))];
      std::string upper = k;
      for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      for (const std::string& text : {k, upper, "<<" + k + ">>", "\n" + k + "\n"}) {
        const IntentResult r = classify_intent({user(text)});
        EXPECT_EQ(intent_name(r.intent), intent_name(decider.intent)) << text;
        EXPECT_EQ(r.confidence, decider.confidence) << text;
        EXPECT_EQ(r.reasoning, decider.reasoning) << text;
      }
      // One byte short of the keyword (trailing blank or last letter gone) is no
      // match of it.
      const std::string cut = k.substr(0, k.size() - 1);
      // The cut text may still hold a shorter keyword: "error in" becomes "error i", which DEBUG
      // matches through "error", while "ls" matches nothing. The shortest keywords have three
      // bytes, so cut is never empty and the reasoning is kNoMatch, not kNoUser.
      const int cut_list = naive_first_list(cut);
      const IntentResult r = classify_intent({user(cut)});
      if (cut_list < 0) {
        EXPECT_EQ(r.intent, Intent::UNKNOWN) << cut;
        EXPECT_EQ(r.reasoning, kNoMatch) << cut;
      } else {
        EXPECT_EQ(intent_name(r.intent), intent_name(lists[static_cast<std::size_t>(cut_list)].intent)) << cut;
      }
    }
  }
}

TEST(KeywordScanTest, AgreesWithPlainSearch) {
  // Every keyword alone, at the very start and end, cut short by one byte, and
  // random mixes of keywords, keyword fragments and filler.
  // Fragments also hold NUL and bytes from 0x80 up, which may stand right after a
  // three-byte keyword or at the end of the text.
  std::vector<std::string> fragments = {" ",  "\n", "x",   "e",    "-",    "ls",       "s ",
                                        "bu", "g",  "how ", "do i", "i ",   "\xc3\xa9", "\xff",
                                        std::string(1, '\0'), "bug\xff", "ls \x80", std::string("bug\0", 4)};
  for (const auto& list : expected_lists()) {
    for (std::string_view kw : list.keywords) {
      const std::string k(kw);
      EXPECT_EQ(routing_detail::first_matching_list(k), naive_first_list(k)) << k;
      EXPECT_EQ(routing_detail::first_matching_list("zz" + k), naive_first_list("zz" + k)) << k;
      const std::string cut = k.substr(0, k.size() - 1);
      EXPECT_EQ(routing_detail::first_matching_list(cut), naive_first_list(cut)) << cut;
      // Any byte at all before or after the keyword.
      for (int b = 0; b < 256; ++b) {
        // Values from 128 up become negative where char is signed, so a scan that uses bytes as
        // table indexes must convert them to unsigned first.
        const std::string byte(1, static_cast<char>(b));
        ASSERT_EQ(routing_detail::first_matching_list(k + byte), naive_first_list(k + byte)) << k << " + " << b;
        ASSERT_EQ(routing_detail::first_matching_list(byte + k), naive_first_list(byte + k)) << b << " + " << k;
      }
      // For "find where" this adds the whole keyword, "find wher" and "where", so random joins can
      // build or break keywords across fragment edges.
      fragments.push_back(k);
      fragments.push_back(cut);
      fragments.push_back(k.substr(k.size() / 2));
    }
  }
  std::mt19937 rng(42);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Mostly short texts; every tenth one long enough to hold many near-misses.
    const int n = static_cast<int>(round % 10 == 0 ? rng() % 400 : rng() % 12);
    for (int i = 0; i < n; ++i) {
      // A shortened fragment keeps its first size / 2 + 1 bytes: "bug" becomes "bu" and "ls "
      // becomes "ls", while a one-byte fragment stays whole. About one draw in three takes the
      // fragment uncut.
      const std::string& f = fragments[rng() % fragments.size()];
      // Most fragments are cut so that near-misses dominate.
      text += rng() % 3 == 0 ? f : f.substr(0, f.size() / 2 + 1);
    }
    SCOPED_TRACE(text);
    ASSERT_EQ(routing_detail::first_matching_list(text), naive_first_list(text));
  }
}

}  // namespace
}  // namespace tollmark
