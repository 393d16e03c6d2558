/*
 * Exercises the check of a request's Authorization value against the configured API key profiles.
 * judge_auth turns an optional header into a decision with profile, reason and token; check_auth
 * must reach the same verdict, but reports a refusal as an error and logs it with the key masked.
 * key_equals and mask_key are also tested alone. The tests that read log output use a fixture that
 * starts a capture before each test and ends it afterwards, and each take_log() call empties what
 * has been gathered so far.
 */
#include "routing/auth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "logging/log.hpp"
#include "support/log_capture.hpp"

namespace tollmark {
namespace {

// Names follow position, so a test can tell which profile matched: the second key belongs to p1.
// There are five names, so pass at most five keys. An empty list gives a configuration without
// profiles, which admits everyone.
Config with_keys(std::vector<std::string> keys) {
  Config config;
  const char* names[] = {"p0", "p1", "p2", "p3", "p4"};
  std::size_t n = 0;
  for (auto& k : keys) config.api_key_profiles.push_back(ApiKeyProfile{names[n++], k, {}, false});
  return config;
}

// Without profiles the header plays no part, so even an absent one or one with byte 0x80 is
// admitted. The decision then names no profile and carries no token.
TEST(JudgeAuthTest, NoProfilesAdmitsEverything) {
  const Config config;
  const std::optional<std::string> values[] = {std::nullopt, "", "Basic abc", "BEARER x", "Bearer \x80",
                                               "Bearer anything"};
  for (const auto& v : values) {
    SCOPED_TRACE(v.value_or("<absent>"));
    // The view borrows from the string in the table, which outlives both calls.
    const std::optional<std::string_view> header = v ? std::optional<std::string_view>(*v) : std::nullopt;
    const AuthDecision d = judge_auth(header, config);
    EXPECT_TRUE(d.admitted);
    EXPECT_EQ(d.profile, nullptr);
    EXPECT_FALSE(d.token.has_value());
    EXPECT_TRUE(check_auth(header, config).has_value());
  }
}

// The scheme is accepted only as Bearer or bearer followed by one blank, and everything after that
// blank is the token, further blanks included. A tab may stand inside the token, but DEL, a
// carriage return or a byte from 0x80 up makes the whole value malformed, even when the rest
// matches a key.
TEST(JudgeAuthTest, BearerRules) {
  const std::string k = "sk-tollmark-0123";
  // The same key stands at p1 and p3, to show that the first match wins.
  const Config config = with_keys({"other", k, "tab\there", k});
  struct Case {
    const char* name;
    std::optional<std::string> header;
    bool admitted;
    // Empty when admitted. A malformed value and an unknown key give different reasons.
    std::string_view reason;
    // Absent when no token could be taken from the header, which is not the same as the empty
    // token found in "Bearer " with nothing behind it.
    std::optional<std::string> token;
  } cases[] = {
      {"capital prefix", "Bearer " + k, true, "", k},
      {"small prefix", "bearer " + k, true, "", k},
      {"prefix in capitals", "BEARER " + k, false, kReasonMalformedBearer, std::nullopt},
      {"colon instead of blank", "Bearer:" + k, false, kReasonMalformedBearer, std::nullopt},
      {"tab instead of blank", "Bearer\t" + k, false, kReasonMalformedBearer, std::nullopt},
      {"Bearer alone", "Bearer", false, kReasonMalformedBearer, std::nullopt},
      {"Bearer and blank: empty token", "Bearer ", false, kReasonUnknownKey, ""},
      {"two blanks: leading blank kept", "Bearer  " + k, false, kReasonUnknownKey, " " + k},
      {"trailing blank kept", "Bearer " + k + " ", false, kReasonUnknownKey, k + " "},
      {"leading blank before scheme", " Bearer " + k, false, kReasonMalformedBearer, std::nullopt},
      {"tab inside the token", "Bearer tab\there", true, "", "tab\there"},
      {"byte 0x80 in a matching value", "Bearer " + k + "\x80", false, kReasonMalformedBearer, std::nullopt},
      {"byte 0xff in the scheme", "\xff" "Bearer " + k, false, kReasonMalformedBearer, std::nullopt},
      {"DEL", "Bearer " + k + "\x7f", false, kReasonMalformedBearer, std::nullopt},
      {"control byte", "Bearer " + k + "\r", false, kReasonMalformedBearer, std::nullopt},
      {"other scheme", "Basic " + k, false, kReasonMalformedBearer, std::nullopt},
      {"empty value", "", false, kReasonMalformedBearer, std::nullopt},
      {"absent", std::nullopt, false, kReasonMalformedBearer, std::nullopt},
      {"case of the key matters", "Bearer SK-TOLLMARK-0123", false, kReasonUnknownKey, "SK-TOLLMARK-0123"},
      {"prefix of the key", "Bearer sk-tollmark-012", false, kReasonUnknownKey, "sk-tollmark-012"},
      {"key with one more byte", "Bearer " + k + "4", false, kReasonUnknownKey, k + "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string_view> header =
        c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
    const AuthDecision d = judge_auth(header, config);
    EXPECT_EQ(d.admitted, c.admitted);
    EXPECT_EQ(d.reason, c.reason);
    // Stops on a mismatch, so that the token is dereferenced below only when both sides have one.
    ASSERT_EQ(d.token.has_value(), c.token.has_value());
    if (c.token) {
      EXPECT_EQ(*d.token, *c.token);
    }
    // Ties the two functions together: check_auth must admit exactly what judge_auth admits.
    EXPECT_EQ(check_auth(header, config).has_value(), c.admitted);
    if (c.admitted) {
      ASSERT_NE(d.profile, nullptr);
      // Several profiles with one key: the first of them admits.
      EXPECT_EQ(d.profile->name, c.token == k ? "p1" : "p2");
    }
  }
}

// A profile with an empty key is a match like any other: the empty token equals it and p1 admits.
TEST(JudgeAuthTest, EmptyKeyAdmitsEmptyToken) {
  const Config config = with_keys({"abc", ""});
  const AuthDecision d = judge_auth("Bearer ", config);
  EXPECT_TRUE(d.admitted);
  ASSERT_NE(d.profile, nullptr);
  EXPECT_EQ(d.profile->name, "p1");
  // The length 8 is given explicitly because a plain literal would end at the NUL byte. The token
  // would then be empty and admitted, instead of one NUL byte that must not equal the empty key.
  EXPECT_FALSE(judge_auth(std::string_view("Bearer \0", 8), config).admitted);
}

// Covers length as well as content: a shared prefix, a key repeated twice and a single NUL against
// nothing must all count as different.
TEST(KeyEqualsTest, ByteEquality) {
  struct Case {
    std::string_view token, key;
    bool equal;
  } cases[] = {
      {"abc", "abc", true},   {"abc", "abd", false}, {"abc", "ab", false}, {"ab", "abc", false},
      {"", "", true},         {"", "a", false},      {"a", "", false},     {std::string_view("\0", 1), "", false},
      {"abcabc", "abc", false}, {"Abc", "abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.token) + " vs " + std::string(c.key));
    EXPECT_EQ(key_equals(c.token, c.key), c.equal);
  }
}

// Installs logging at WARN into a temporary file that stands for standard output.
class CheckAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.emplace("warn");
  }
  void TearDown() override { log_.reset(); }
  // Everything logged since the last call.
  std::string take_log() { return log_->take(); }

  // Optional, so that the capture can begin in SetUp and end in TearDown instead of living as long
  // as the fixture object.
  std::optional<test::LogCapture> log_;
};

// A key of nine bytes shows its first eight, while one of eight bytes shows none of them. A
// malformed header is logged with a fixed text in place of the key.
TEST_F(CheckAuthTest, RejectionIsUnauthorizedAndLogsMaskedKey) {
  const Config config = with_keys({"first-key-123", "second-key-456", "third"});
  struct Case {
    const char* name;
    std::optional<std::string> header;
    // Only a part of the logged line, which is why it is searched for instead of compared whole.
    std::string line;
  } cases[] = {
      {"nine-byte key", "Bearer 123456789",
       "Auth rejected (check_auth): key=12345678\u2026 reason=key-not-in-api_key_profiles configured_profiles=3"},
      {"eight-byte key", "Bearer 12345678",
       "Auth rejected (check_auth): key=\u2026(short) reason=key-not-in-api_key_profiles configured_profiles=3"},
      {"empty key", "Bearer ",
       "Auth rejected (check_auth): key=\u2026(short) reason=key-not-in-api_key_profiles configured_profiles=3"},
      {"no header", std::nullopt,
       "Auth rejected (check_auth): key=<missing-or-malformed> reason=missing-or-malformed-bearer "
       "configured_profiles=3"},
      {"malformed", "Token first-key-123",
       "Auth rejected (check_auth): key=<missing-or-malformed> reason=missing-or-malformed-bearer "
       "configured_profiles=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string_view> header =
        c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
    auto r = check_auth(header, config);
    // Taken in every turn, so that the line count below covers this case alone.
    const std::string out = take_log();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Unauthorized);
    EXPECT_EQ(r.error().message(), "Invalid or missing API key");
    EXPECT_EQ(r.error().status(), 401u);
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_NE(out.find("WARN"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    // The key never shows whole.
    if (c.header && c.header->size() > 7) {
      // Skips the seven bytes of "Bearer " and looks for the rest. The size check above keeps out
      // a header with nothing behind the prefix, since an empty string would be found in any
      // output.
      EXPECT_EQ(out.find(c.header->substr(7)), std::string::npos) << out;
    }
  }
}

TEST_F(CheckAuthTest, AdmissionLogsNothing) {
  const Config none;
  EXPECT_TRUE(check_auth(std::nullopt, none).has_value());
  EXPECT_TRUE(check_auth("Basic x", none).has_value());
  EXPECT_TRUE(check_auth("Bearer good-key-0001", with_keys({"good-key-0001"})).has_value());
  // Taken once after all three calls, so a line from any of them would fail here.
  EXPECT_EQ(take_log(), "");
}

// Nine bytes is the shortest key of which anything is shown. An absent key and an empty one look
// different.
TEST(MaskKeyTest, Forms) {
  EXPECT_EQ(mask_key(std::nullopt), "<missing-or-malformed>");
  EXPECT_EQ(mask_key("123456789"), "12345678\u2026");
  EXPECT_EQ(mask_key("sk-abcdefghijklmnop"), "sk-abcde\u2026");
  EXPECT_EQ(mask_key("12345678"), "\u2026(short)");
  EXPECT_EQ(mask_key(""), "\u2026(short)");
}

}  // namespace
}  // namespace tollmark
