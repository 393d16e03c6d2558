/*
 * Builds values in code and checks that objects stay sorted with the last value of a repeated key,
 * and that constructors choose the same number kinds as parsing. Objects are filled either through
 * Value, where order holds after each step, or in bulk, where append_unordered calls must be
 * followed by finish before reading.
 */
#include "json/value.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace tollmark::json {
namespace {

TEST(ValueTest, ObjectsKeepKeysSortedAndTheLastValueOfARepeatedKey) {
  Value v = Value::object({{"b", 1}, {"a", "x"}, {"b", 2}});
  EXPECT_EQ(write(v), R"({"a":"x","b":2})");

  v["c"]["nested"] = true;  // null member becomes an object
  v["0"] = nullptr;
  EXPECT_EQ(write(v), R"({"0":null,"a":"x","b":2,"c":{"nested":true}})");
  EXPECT_TRUE(v.as_object().erase("a"));
  EXPECT_FALSE(v.as_object().erase("a"));
  EXPECT_EQ(v.find("b")->as_u64(), 2u);
  EXPECT_EQ(v.find("zz"), nullptr);

  // Sorting is left to finish, which must still know which repeat came later: z is given 1 and
  // then 3, and 3 stays.
  Object bulk;
  bulk.append_unordered("z", 1);
  bulk.append_unordered("a", 1);
  bulk.append_unordered("z", 3);
  bulk.append_unordered("m", 2);
  bulk.append_unordered("a", 4);
  bulk.finish();
  EXPECT_EQ(write(Value(bulk)), R"({"a":4,"m":2,"z":3})");

  // Past the small-object size, with a repeated key given first and last.
  Object large;
  for (char c = 'z'; c >= 'a'; --c) large.append_unordered(std::string(1, c), 1);
  large.append_unordered("a", 2);
  large.finish();
  // 27 appends leave 26 members, as "a" came twice. ASSERT guards the begin() dereference below.
  ASSERT_EQ(large.size(), 26u);
  EXPECT_EQ(large.begin()->second, Value(2));
  EXPECT_TRUE(std::is_sorted(large.begin(), large.end(), [](auto& x, auto& y) { return x.first < y.first; }));
}

TEST(ValueTest, ConstructorsHoldNumbersTheWayTheReaderDoes) {
  EXPECT_EQ(Value(5).kind(), Value::Kind::Unsigned);
  EXPECT_EQ(Value(-5).kind(), Value::Kind::Signed);
  EXPECT_EQ(Value(std::uint64_t{18446744073709551615u}).as_u64(), 18446744073709551615u);
  EXPECT_EQ(Value(2.5).kind(), Value::Kind::Float);
  EXPECT_EQ(Value("text").kind(), Value::Kind::String);  // not bool
  EXPECT_EQ(Value(false).kind(), Value::Kind::Bool);
  // The signedness of the C++ type does not matter for a non-negative number.
  EXPECT_EQ(Value(5), Value(5u));

  // A default-constructed value turns into an array on the first push_back.
  Value list;
  list.push_back(1);
  list.push_back(Value::array({"a", nullptr}));
  EXPECT_EQ(write(list), R"([1,["a",null]])");
  EXPECT_EQ(write(Value::object()), "{}");
  EXPECT_EQ(write(Value::array()), "[]");
}

}  // namespace
}  // namespace tollmark::json
