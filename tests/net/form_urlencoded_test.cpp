// Query pairs read as a browser's URLSearchParams reads them.
#include <gtest/gtest.h>

#include <string>

#include "tessera/net/form_urlencoded.h"

namespace tessera::net {
namespace {

TEST(FormUrlencoded, PairsInOrder) {
  struct Case {
    std::string query;
    QueryPairs pairs;
  };
  const Case cases[] = {
      {"", {}},
      {"&&", {}},  // empty pieces are skipped
      {"state=abc&", {{"state", "abc"}}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"flag", {{"flag", ""}}},  // no "=": an empty value
      {"=v", {{"", "v"}}},
      {"k=a=b", {{"k", "a=b"}}},                        // split at the first "="
      {"a+b=c+d", {{"a b", "c d"}}},                    // "+" is a blank
      {"s%74ate=%41%2b%2B", {{"state", "A++"}}},        // percent escapes, either case
      {"x=%zz%4", {{"x", "%zz%4"}}},                    // broken escapes stay as they are
      {"x=%00%FF", {{"x", std::string("\0\xFF", 2)}}},  // bytes, not checked for UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(parse_form_urlencoded(c.query), c.pairs);
  }
}

}  // namespace
}  // namespace tessera::net
