// The program's 22 commands as their bodies see them. The dispatcher decodes the page's arguments into the
// structs below (strictly, in the order of each struct's fields), runs `check_window_origin`, and only then
// calls the body on a worker thread. A body answers one JSON value or one message text.
//
// Each body is defined by the module that does its work; bodies not built yet live in
// commands_pending.cpp and answer a fixed message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tessera/util/result.h"

namespace tessera {

class AppHandle;
struct TesseraState;

// The calling window as the shell saw it when the call arrived.
struct WindowInfo {
  std::string label;
  std::optional<std::string> url;  // none when the page address could not be read
};

// Values a command receives without the page sending them.
struct CommandContext {
  const WindowInfo& window;
  TesseraState& state;
  std::shared_ptr<AppHandle> app;  // never null while the application runs
};

using CommandResult = Result<nlohmann::ordered_json>;

struct NoArgs {};

struct RestoreArgs {
  bool force = false;
};
struct OpenArgs {
  std::string kind;
};
struct ResumeArgs {
  std::optional<std::string> proxy;
};
struct LoginArgs {
  std::string email;
  std::string password;
  std::string proxy;
  bool remember = true;
};
struct Login2faArgs {
  std::string code;
  std::string proxy;
  bool remember = true;
};
// The commands whose only argument is the proxy text.
struct ProxyArgs {
  std::string proxy;
};
struct CreateKeyArgs {
  std::int64_t group_id = 0;
  std::string proxy;
};
struct ModelsArgs {
  std::int64_t key_id = 0;
  std::string proxy;
};
struct RedeemArgs {
  std::string code;
  std::string proxy;
};
struct ApplyArgs {
  std::int64_t key_id = 0;
  std::string proxy;
  bool force = false;
  bool automatic = false;  // the page's `auto`
};
struct CommerceArgs {
  std::string kind;
  std::string proxy;
};

// Codex setup: `tessera_status`, `tessera_restore` and `tessera_launch_cli`.
CommandResult run_status(const CommandContext& ctx, const NoArgs& args);
CommandResult run_restore(const CommandContext& ctx, const RestoreArgs& args);
CommandResult run_launch_cli(const CommandContext& ctx, const NoArgs& args);
// `tessera_open`.
CommandResult open_external_entry(const CommandContext& ctx, const OpenArgs& args);

CommandResult tessera_runtime(const CommandContext& ctx, const NoArgs& args);
CommandResult tessera_resume(const CommandContext& ctx, const ResumeArgs& args);
CommandResult tessera_login(const CommandContext& ctx, const LoginArgs& args);
CommandResult tessera_login_2fa(const CommandContext& ctx, const Login2faArgs& args);
CommandResult tessera_logout(const CommandContext& ctx, const NoArgs& args);
CommandResult tessera_account(const CommandContext& ctx, const ProxyArgs& args);
CommandResult tessera_keys(const CommandContext& ctx, const ProxyArgs& args);
CommandResult tessera_groups(const CommandContext& ctx, const ProxyArgs& args);
CommandResult tessera_create_key(const CommandContext& ctx, const CreateKeyArgs& args);
CommandResult tessera_models(const CommandContext& ctx, const ModelsArgs& args);
CommandResult tessera_redeem(const CommandContext& ctx, const RedeemArgs& args);
CommandResult tessera_apply(const CommandContext& ctx, const ApplyArgs& args);
CommandResult tessera_diagnose(const CommandContext& ctx, const ProxyArgs& args);
CommandResult tessera_launch(const CommandContext& ctx, const NoArgs& args);
CommandResult tessera_install(const CommandContext& ctx, const ProxyArgs& args);
CommandResult tessera_check_update(const CommandContext& ctx, const ProxyArgs& args);
CommandResult tessera_install_update(const CommandContext& ctx, const ProxyArgs& args);
CommandResult tessera_commerce(const CommandContext& ctx, const CommerceArgs& args);

}  // namespace tessera
