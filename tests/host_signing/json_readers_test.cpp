/*
 * Checks that the JSON readers turn a member of the wrong type, out of range or missing into a
 * fallback, whatever kind of value they are handed. Each reader is called as a free function on a
 * literal, so the tests share no state and run in any order.
 */
#include <gtest/gtest.h>

#include "host/server/json_readers.h"

namespace {

using nlohmann::json;
using namespace tavora;

TEST(JsonReaders, IntOr) {
  struct Case {
    json value;
    int32_t expected;
  } cases[] = {
      {json(7), 7},           {json(-3), -3},           {json(4.9), 4},         {json(-4.9), -4},
      {json(2147483647), 2147483647},                   {json(2147483648ll), 99},
      {json(-2147483649ll), 99},                        {json(1e300), 99},      {json(true), 99},
      {json("3"), 99},        {json(nullptr), 99},      {json::array({1}), 99}, {json(18446744073709551615ull), 99},
  };
  // Fractions are cut toward zero: 4.9 gives 4 and -4.9 gives -4. 2147483648 is one past the
  // int32_t maximum and gives the fallback 99 instead of wrapping.
  for (const auto& c : cases) EXPECT_EQ(jsonIntOr(json{{"k", c.value}}, "k", 99), c.expected) << c.value.dump();
  EXPECT_EQ(jsonIntOr(json::object(), "k", 5), 5);
  EXPECT_EQ(jsonIntOr(json::array({1, 2}), "k", 5), 5);
}

TEST(JsonReaders, BoolStringObject) {
  const json o = {{"b", true}, {"n", 1}, {"s", "texto"}, {"e", ""}, {"o", {{"x", 1}}}, {"a", json::array()}};
  EXPECT_TRUE(jsonBoolOr(o, "b"));
  EXPECT_FALSE(jsonBoolOr(o, "n"));
  EXPECT_FALSE(jsonBoolOr(o, "missing"));
  EXPECT_FALSE(jsonBoolOr(json("b"), "b"));
  EXPECT_EQ(jsonStringOr(o, "s"), "texto");
  EXPECT_EQ(jsonStringOr(o, "n"), "");
  EXPECT_EQ(jsonStringOr(json(nullptr), "s"), "");
  EXPECT_EQ(jsonObjectOr(o, "o"), json({{"x", 1}}));
  EXPECT_TRUE(jsonObjectOr(o, "a").is_null());
  EXPECT_TRUE(jsonObjectOr(o, "s").is_null());
  EXPECT_TRUE(jsonObjectOr(json::array(), "o").is_null());
  EXPECT_EQ(&jsonObjectOr(o, "a"), &jsonObjectOr(json(3), "x"));  // one shared null
}

}  // namespace
