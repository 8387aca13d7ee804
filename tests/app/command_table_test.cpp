// The joined table: every module's entries are found by their exact names, and no name is given twice; the
// bridge test's table and the page's calls name the same commands as the table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <set>
#include <string>
#include <string_view>

#include "support/temp_dir.h"
#include "tessera/app/app_state.h"
#include "tessera/app/command_table.h"

namespace tessera {
namespace {

TEST(CommandTable, NamesAreUniqueAndFoundExactly) {
  std::set<std::string_view> names;
  for (const command::CommandEntry& entry : app::command_table()) {
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    EXPECT_EQ(app::find_command(entry.name), &entry);
  }
  for (const char* name :
       {"tessera_open", "tessera_login", "tessera_apply", "tessera_check_update", "tessera_commerce"}) {
    EXPECT_TRUE(names.count(name)) << name;
  }
  EXPECT_EQ(app::find_command("TESSERA_OPEN"), nullptr);
  EXPECT_EQ(app::find_command("tessera_open "), nullptr);
}

// Every name of the first group of `pattern` in `text`, with `prefix` before it.
std::set<std::string> names_in(const std::string& text, const std::regex& pattern, const std::string& prefix = "") {
  std::set<std::string> names;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
    names.insert(prefix + (*it)[1].str());
  }
  return names;
}

// The command list lives three times: the native table, the bridge test's table of every command with its
// arguments (tests/app/bridge_test.py) and the page's calls (ui/src/api.ts, which never calls
// tessera_models). A command added to or taken from one of them alone fails here.
TEST(CommandTable, TheBridgeTestAndThePageNameTheNativeCommands) {
  std::set<std::string> native;
  for (const command::CommandEntry& entry : app::command_table()) native.emplace(entry.name);

  const std::string source = PATHWELL_SOURCE_DIR;
  const std::string bridge_test = testing::read_file(source + "/tests/app/bridge_test.py");
  const auto table_start = bridge_test.find("\nCOMMANDS = {\n");
  ASSERT_NE(table_start, std::string::npos);
  const std::string table = bridge_test.substr(table_start, bridge_test.find("\n}\n", table_start) - table_start);
  EXPECT_EQ(names_in(table, std::regex(R"re(\n\s*"(tessera_\w+)":)re")), native);

  const std::string api = testing::read_file(source + "/ui/src/api.ts");
  ASSERT_FALSE(api.empty());
  std::set<std::string> page_calls = native;
  page_calls.erase("tessera_models");
  EXPECT_EQ(names_in(api, std::regex(R"re(\b(?:read\(\s*decode\w+,\s*|done\(\s*|call\(\s*)'(\w+)')re"), "tessera_"),
            page_calls);
}

// A proxy text that can be no proxy still decodes; its message comes only where a request would be made,
// so a call that stops before one answers its own message. A proxy that is no text is an argument error.
TEST(CommandTable, AnUnusableProxyIsAnsweredWhereARequestWouldBeMade) {
  app::AppState state;
  const command::WindowInfo window{};
  const command::CommandEntry* account = app::find_command("tessera_account");
  ASSERT_NE(account, nullptr);
  auto bound = account->bind(account->name, nlohmann::json{{"proxy", "ftp://127.0.0.1:21"}});
  ASSERT_TRUE(bound.ok()) << bound.error();
  auto answer = (*bound)(state.context(window));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "请先登录青禾云栈账号");

  auto wrong = account->bind(account->name, nlohmann::json{{"proxy", 5}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "命令 tessera_account 的参数 proxy 类型不正确：需要文本，收到整数");
}

}  // namespace
}  // namespace tessera
