#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "net/wpt_cases.h"
#include "support/temp_dir.h"

namespace tessera::net {
namespace {

using tessera::testing::TempDir;

// A line carries no newline and its first tab ends the input. The parser removes tabs and newlines before
// anything else (trimming the ends gives the same result before or after), so dropping them here hands
// url-probe exactly what the parser would see.
std::string without_tabs_and_newlines(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

std::vector<std::string> run_probe(const std::string& stdin_text, const TempDir& dir) {
  const auto in = dir / "in.txt";
  const auto out = dir / "out.txt";
  tessera::testing::write_file(in, stdin_text);
  const std::string command = std::string("'") + URL_PROBE_PATH + "' < '" + in.string() + "' > '" + out.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::vector<std::string> lines;
  std::string text = tessera::testing::read_file(out);
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

TEST(UrlProbe, PrintsTheExpectedHrefForEveryPassingCase) {
  const auto cases = testing::load_wpt_cases();
  std::string stdin_text;
  for (const auto& c : cases) {
    stdin_text += without_tabs_and_newlines(c.input);
    if (c.base) stdin_text += '\t' + without_tabs_and_newlines(*c.base);
    stdin_text += '\n';
  }
  TempDir dir;
  const auto lines = run_probe(stdin_text, dir);
  ASSERT_EQ(lines.size(), cases.size());

  std::size_t checked = 0;
  std::string mismatches, not_passing;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Only the cases the parser itself passes; the parser's own suite reports the others.
    if (const auto m = testing::check_wpt_case(c); !m.empty()) {
      not_passing += m + "\n";
      continue;
    }
    ++checked;
    const auto want = testing::expected_probe_line(c);
    if (lines[i] != want) {
      mismatches += "#" + std::to_string(c.number) + " " + testing::printable(c.input) + ": " +
                    testing::printable(lines[i]) + " != " + testing::printable(want) + "\n";
    }
  }
  EXPECT_TRUE(mismatches.empty()) << mismatches;
  EXPECT_TRUE(not_passing.empty()) << "not checked, the parser fails them:\n" << not_passing;
  EXPECT_EQ(checked, cases.size());
}

TEST(UrlProbe, ReadsInputAndOptionalBase) {
  TempDir dir;
  const auto lines = run_probe(
      "http://127.0.0.1:7890\n"
      "../x?y\thttp://h/a/b/c\n"
      "127.0.0.1:7890\n"
      "x\tnot a base\n"
      "\thttp://h/p?q#f\n"
      "\n",
      dir);
  const std::vector<std::string> want = {"http://127.0.0.1:7890/", "http://h/a/x?y", "failure", "failure",
                                         "http://h/p?q",           "failure"};
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace tessera::net
