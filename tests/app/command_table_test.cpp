// The joined table: every module's entries are found by their exact names, and no name is given twice.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string_view>

#include "tessera/app/command_table.h"
#include "tessera/app/app_state.h"

namespace tessera {
namespace {

TEST(CommandTable, NamesAreUniqueAndFoundExactly) {
  std::set<std::string_view> names;
  for (const command::CommandEntry& entry : app::command_table()) {
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    EXPECT_EQ(app::find_command(entry.name), &entry);
  }
  for (const char* name : {"tessera_open", "tessera_login", "tessera_apply", "tessera_check_update", "tessera_commerce"}) {
    EXPECT_TRUE(names.count(name)) << name;
  }
  EXPECT_EQ(app::find_command("TESSERA_OPEN"), nullptr);
  EXPECT_EQ(app::find_command("tessera_open "), nullptr);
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
