// The account commands: their argument records and bodies. Each body hands the decoded arguments to the
// account operations (account_operations.h). The module's own: the command table reaches the bodies through
// command_entries() (auth_commands.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tessera/command/command.h"

namespace tessera::auth {

struct ResumeArgs {
  // Optional, unlike every other command's proxy: decode_resume reads it with optional_proxy and
  // run_resume passes it on as it stands, leaving resume_session to decide what an absent proxy
  // means.
  std::optional<net::ProxySetting> proxy;
};
struct LoginArgs {
  std::string email;
  std::string password;
  net::ProxySetting proxy;
  // Defaults to true both here and in decode_login, so a request that leaves out "remember" asks
  // for the sign-in to be remembered.
  bool remember = true;
};
struct Login2faArgs {
  std::string code;
  net::ProxySetting proxy;
  bool remember = true;
};
struct CreateKeyArgs {
  // Filled from the "groupId" member by decode_create_key; the zero default applies only to a
  // record built without the decoder.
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

// Each body takes the module's AuthState from the context and answers whatever the matching
// account operation returns, with no checks of its own.
command::CommandResult run_resume(const command::CommandContext& ctx, const ResumeArgs& args);
command::CommandResult run_login(const command::CommandContext& ctx, const LoginArgs& args);
command::CommandResult run_login_2fa(const command::CommandContext& ctx, const Login2faArgs& args);
command::CommandResult run_logout(const command::CommandContext& ctx, const command::NoArgs& args);
command::CommandResult run_account(const command::CommandContext& ctx, const command::ProxyArgs& args);
command::CommandResult run_keys(const command::CommandContext& ctx, const command::ProxyArgs& args);
command::CommandResult run_groups(const command::CommandContext& ctx, const command::ProxyArgs& args);
command::CommandResult run_create_key(const command::CommandContext& ctx, const CreateKeyArgs& args);
command::CommandResult run_models(const command::CommandContext& ctx, const ModelsArgs& args);
command::CommandResult run_redeem(const command::CommandContext& ctx, const RedeemArgs& args);

}  // namespace tessera::auth
