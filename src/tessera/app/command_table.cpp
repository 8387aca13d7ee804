/*
 * Joins each module's command entries into one table, built on the first call, and looks commands
 * up by exact name.
 */
#include "tessera/app/command_table.h"

#include <vector>

#include "tessera/app/open_command.h"
#include "tessera/auth/auth_commands.h"
#include "tessera/codex/codex_commands.h"
#include "tessera/commerce/commerce_commands.h"
#include "tessera/update/update_commands.h"

namespace tessera::app {

std::span<const command::CommandEntry> command_table() {
  static const std::vector<command::CommandEntry> table = [] {
    std::vector<command::CommandEntry> all;
    // This order fixes the table's order: app's own entries first, then auth, codex, update and
    // commerce.
    for (auto list : {command_entries(), auth::command_entries(), codex::command_entries(), update::command_entries(),
                      commerce::command_entries()}) {
      all.insert(all.end(), list.begin(), list.end());
    }
    return all;
  }();
  return table;
}

const command::CommandEntry* find_command(std::string_view name) {
  for (const command::CommandEntry& entry : command_table()) {
    // The search is linear, and the first entry with a matching name wins.
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace tessera::app
