// The table of the program's 22 commands: exact names, argument decoding in the table's order, and the
// bodies they run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tessera/app/commands.h"

namespace tessera {

// Reads a command's JSON arguments strictly. After the first failure every later read is skipped, so the
// error names the first argument (in the table's order) that is missing or ill-typed.
//   text:             a JSON string
//   optional text:    a JSON string, null or absent
//   integer:          a JSON number without fraction or exponent, within signed 64 bits
//   optional boolean: true, false, null or absent
// Keys that a command does not read are ignored.
class ArgDecoder {
 public:
  ArgDecoder(std::string_view command, const nlohmann::json& args);

  std::string text(const char* key);
  std::optional<std::string> optional_text(const char* key);
  std::int64_t integer(const char* key);
  bool optional_bool(const char* key, bool fallback);

  const std::optional<std::string>& error() const { return error_; }

 private:
  // The value under `key`; null when absent or when an earlier read failed.
  const nlohmann::json* lookup(const char* key, bool required);
  void wrong_type(const char* key, std::string_view expected, const nlohmann::json& value);

  std::string_view command_;
  const nlohmann::json& args_;
  std::optional<std::string> error_;
};

// A call whose arguments have been decoded, ready to run its body.
using BoundCommand = std::function<CommandResult(const CommandContext&)>;

struct CommandEntry {
  std::string_view name;
  // Decodes the arguments; the failure is the shell's argument error.
  Result<BoundCommand> (*bind)(std::string_view name, const nlohmann::json& args);
};

// All 22 commands.
std::span<const CommandEntry> command_table();

// The command of exactly this name (case-sensitive); null for any other name.
const CommandEntry* find_command(std::string_view name);

}  // namespace tessera
