// The Web Platform Tests URL cases (tests/data/url/urltestdata.json) and the check of one case against the
// parser, shared by the parser's suite and the url-probe suite.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::net::testing {

struct WptCase {
  std::size_t number = 0;  // position among the file's cases, from 1
  std::string input;
  std::optional<std::string> base;
  bool failure = false;
  nlohmann::json expected;  // the whole record
};

// Replaces JSON escapes of lone surrogates ("\uD800" without its pair) by "\uFFFD", which is what a
// browser's USVString conversion does to such a string before the URL parser sees it; nlohmann-json
// refuses the document otherwise. `replaced` counts them.
std::string replace_lone_surrogates(std::string_view json, std::size_t& replaced);

// Reads every case of the file; comments (plain strings) are skipped.
std::vector<WptCase> load_wpt_cases();

// Parses the case's input against its base (a base that does not parse makes the case fail, as the URL
// constructor throws then) and compares with the expectations: empty when everything matches, else one
// line describing the differences.
std::string check_wpt_case(const WptCase& c);

// The expected result as url-probe prints it: the href, or "failure".
std::string expected_probe_line(const WptCase& c);

// A JSON-quoted form of a string with controls escaped, for messages.
std::string printable(std::string_view s);

}  // namespace tessera::net::testing
