/*
 * Checks that a result holds either a value or an error built with fail, also when the value is
 * void or both types are the same.
 */
#include "errors/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tollmark {
namespace {

result<int, std::string> half(int n) {
  if (n % 2 != 0) return fail(std::string("odd"));
  return n / 2;
}

TEST(ResultTest, CarriesValueOrError) {
  auto ok = half(8);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 4);
  auto bad = half(7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "odd");
}

TEST(ResultTest, VoidResultWithSameTypes) {
  // With no value to pass, a default-constructed void result already means success.
  result<void, int> ok;
  EXPECT_TRUE(ok.has_value());
  result<void, int> bad = fail(3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), 3);
  // A result whose value and error share a type stays unambiguous.
  result<std::string, std::string> e = fail(std::string("x"));
  EXPECT_FALSE(e.has_value());
  result<std::string, std::string> v = std::string("y");
  EXPECT_EQ(*v, "y");
}

}  // namespace
}  // namespace tollmark
