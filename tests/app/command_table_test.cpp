// The joined table: every module's entries are found by their exact names, and no name is given twice.
#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "tessera/app/command_table.h"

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

}  // namespace
}  // namespace tessera
