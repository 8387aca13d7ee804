// The account commands' entries. Each body hands the decoded arguments to the account module.
#include "tessera/auth/auth_commands.h"

#include <array>

#include "tessera/auth/account_commands.h"
#include "tessera/auth/auth_state.h"

namespace tessera::auth {

namespace {

CommandResult run_resume(const CommandContext& ctx, const ResumeArgs& args) {
  return resume_session(ctx.state<AuthState>(), args.proxy);
}
CommandResult run_login(const CommandContext& ctx, const LoginArgs& args) {
  return login(ctx.state<AuthState>(), args.email, args.password, args.proxy, args.remember);
}
CommandResult run_login_2fa(const CommandContext& ctx, const Login2faArgs& args) {
  return login_2fa(ctx.state<AuthState>(), args.code, args.proxy, args.remember);
}
CommandResult run_logout(const CommandContext& ctx, const NoArgs&) { return logout(ctx.state<AuthState>()); }
CommandResult run_account(const CommandContext& ctx, const ProxyArgs& args) {
  return account(ctx.state<AuthState>(), args.proxy);
}
CommandResult run_keys(const CommandContext& ctx, const ProxyArgs& args) {
  return keys(ctx.state<AuthState>(), args.proxy);
}
CommandResult run_groups(const CommandContext& ctx, const ProxyArgs& args) {
  return groups(ctx.state<AuthState>(), args.proxy);
}
CommandResult run_create_key(const CommandContext& ctx, const CreateKeyArgs& args) {
  return create_key(ctx.state<AuthState>(), args.group_id, args.proxy);
}
CommandResult run_models(const CommandContext& ctx, const ModelsArgs& args) {
  return models(ctx.state<AuthState>(), args.key_id, args.proxy);
}
CommandResult run_redeem(const CommandContext& ctx, const RedeemArgs& args) {
  return redeem(ctx.state<AuthState>(), args.code, args.proxy);
}

ResumeArgs decode_resume(ArgDecoder& d) { return {d.optional_text("proxy")}; }
LoginArgs decode_login(ArgDecoder& d) {
  return {d.text("email"), d.text("password"), d.text("proxy"), d.optional_bool("remember", true)};
}
Login2faArgs decode_login_2fa(ArgDecoder& d) {
  return {d.text("code"), d.text("proxy"), d.optional_bool("remember", true)};
}
CreateKeyArgs decode_create_key(ArgDecoder& d) { return {d.integer("groupId"), d.text("proxy")}; }
ModelsArgs decode_models(ArgDecoder& d) { return {d.integer("keyId"), d.text("proxy")}; }
RedeemArgs decode_redeem(ArgDecoder& d) { return {d.text("code"), d.text("proxy")}; }

constexpr std::array kEntries{
    CommandEntry{"tessera_resume", &bind_command<ResumeArgs, decode_resume, run_resume>},
    CommandEntry{"tessera_login", &bind_command<LoginArgs, decode_login, run_login>},
    CommandEntry{"tessera_login_2fa", &bind_command<Login2faArgs, decode_login_2fa, run_login_2fa>},
    CommandEntry{"tessera_logout", &bind_command<NoArgs, decode_none, run_logout>},
    CommandEntry{"tessera_account", &bind_command<ProxyArgs, decode_proxy, run_account>},
    CommandEntry{"tessera_keys", &bind_command<ProxyArgs, decode_proxy, run_keys>},
    CommandEntry{"tessera_groups", &bind_command<ProxyArgs, decode_proxy, run_groups>},
    CommandEntry{"tessera_create_key", &bind_command<CreateKeyArgs, decode_create_key, run_create_key>},
    CommandEntry{"tessera_models", &bind_command<ModelsArgs, decode_models, run_models>},
    CommandEntry{"tessera_redeem", &bind_command<RedeemArgs, decode_redeem, run_redeem>},
};

}  // namespace

std::span<const CommandEntry> command_entries() { return kEntries; }

}  // namespace tessera::auth
