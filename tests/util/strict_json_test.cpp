#include "tessera/util/strict_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessera {
namespace {

TEST(StrictJsonTest, RefusesWhatALenientReaderLetsThrough) {
  const std::vector<std::string> refused = {
      "\xEF\xBB\xBF{}",            // byte-order mark
      R"({"a":1,"a":2})",          // key given twice
      R"({"o":{"a":1,"a":1}})",    // ... also when nested
      R"({} {})",                  // a second value
      R"({}x)",                    // trailing content
      "{\"a\":\"\xC3\"}",          // ill-formed UTF-8
      "{\"a\":\"\xED\xA0\x80\"}",  // an encoded surrogate
      R"({"a":"\ud800"})",         // an unpaired surrogate escape
      "{\"a\":\"tab\there\"}",     // a raw control character
      R"({"a":1,})",               // trailing comma
      "{\"a\":1} // comment",
      "",
  };
  for (const auto& text : refused) EXPECT_FALSE(util::parse_json_strict(text)) << text;
}

TEST(StrictJsonTest, AcceptsOneValueWithWhiteSpaceAroundIt) {
  auto v = util::parse_json_strict(" \t\r\n{\"b\":[1,{\"c\":null}],\"a\":\"\\u00e9\"}\n ");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->dump(), R"({"b":[1,{"c":null}],"a":"é"})");  // key order kept
  // The same key in sibling objects is no repetition.
  EXPECT_TRUE(util::parse_json_strict(R"([{"a":1},{"a":2}])"));
}

TEST(StrictJsonTest, NumbersKeepTheFormTheyWereWrittenIn) {
  struct Case {
    const char* text;
    nlohmann::json::value_t type;
  };
  const std::vector<Case> cases = {
      {"0", nlohmann::json::value_t::number_unsigned},
      {"18446744073709551615", nlohmann::json::value_t::number_unsigned},
      {"-0", nlohmann::json::value_t::number_integer},
      {"-1", nlohmann::json::value_t::number_integer},
      {"1.0", nlohmann::json::value_t::number_float},
      {"1e0", nlohmann::json::value_t::number_float},
      {"18446744073709551616", nlohmann::json::value_t::number_float},
  };
  for (const auto& c : cases) {
    auto v = util::parse_json_strict(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->type(), c.type) << c.text;
  }
}

TEST(StrictJsonTest, DeepNestingNeedsNoRecursion) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_TRUE(util::parse_json_strict(deep));
}

}  // namespace
}  // namespace tessera
