// The account commands: their argument records and entries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tessera/command/command.h"

namespace tessera::auth {

struct ResumeArgs {
  std::optional<net::ProxySetting> proxy;
};
struct LoginArgs {
  std::string email;
  std::string password;
  net::ProxySetting proxy;
  // Defaults to true, matching the default decode_login gives an absent "remember".
  bool remember = true;
};
struct Login2faArgs {
  std::string code;
  net::ProxySetting proxy;
  bool remember = true;
};
struct CreateKeyArgs {
  std::int64_t group_id = 0;
  net::ProxySetting proxy;
};
struct ModelsArgs {
  std::int64_t key_id = 0;
  net::ProxySetting proxy;
};
struct RedeemArgs {
  std::string code;
  net::ProxySetting proxy;
};

// The account commands' entries, read by the command table; the span views a static array, so it
// stays valid after the call.
std::span<const command::CommandEntry> command_entries();

}  // namespace tessera::auth
