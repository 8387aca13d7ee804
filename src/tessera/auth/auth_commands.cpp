// The account commands' bodies and entries.
#include "tessera/auth/auth_commands.h"

#include "tessera/auth/auth_command_bodies.h"

#include <array>

#include "tessera/auth/account_operations.h"
#include "tessera/auth/auth_state.h"
#include "tessera/auth/internal.h"

namespace tessera::auth {

namespace {

// The proxy member may be absent here; every other decoder in this file requires it through
// d.proxy.
ResumeArgs decode_resume(command::ArgDecoder& d) { return {d.optional_proxy("proxy")}; }
// The braced list fills LoginArgs in field order and is evaluated left to right, so the decoder
// reads members in that order; email and password are both strings, so swapping the struct's
// fields would still compile and silently swap the values.
LoginArgs decode_login(command::ArgDecoder& d) {
  return {d.text("email"), d.text("password"), d.proxy("proxy"), d.optional_bool("remember", true)};
}
Login2faArgs decode_login_2fa(command::ArgDecoder& d) {
  return {d.text("code"), d.proxy("proxy"), d.optional_bool("remember", true)};
}
// Member names are camelCase ("groupId", "keyId") while the record fields are snake_case; the
// integer goes into the record's int64 field unchanged.
CreateKeyArgs decode_create_key(command::ArgDecoder& d) { return {d.integer("groupId"), d.proxy("proxy")}; }
ModelsArgs decode_models(command::ArgDecoder& d) { return {d.integer("keyId"), d.proxy("proxy")}; }
RedeemArgs decode_redeem(command::ArgDecoder& d) { return {d.text("code"), d.proxy("proxy")}; }

// Name-to-handler table: each bind_command instance decodes with the given function and hands the
// record to the given body; logout uses decode_none, and account, keys and groups share
// decode_proxy with ProxyArgs.
constexpr std::array kEntries{
    command::CommandEntry{"tessera_resume", &command::bind_command<ResumeArgs, decode_resume, run_resume>},
    command::CommandEntry{"tessera_login", &command::bind_command<LoginArgs, decode_login, run_login>},
    command::CommandEntry{"tessera_login_2fa", &command::bind_command<Login2faArgs, decode_login_2fa, run_login_2fa>},
    command::CommandEntry{"tessera_logout", &command::bind_command<command::NoArgs, command::decode_none, run_logout>},
    command::CommandEntry{"tessera_account",
                          &command::bind_command<command::ProxyArgs, command::decode_proxy, run_account>},
    command::CommandEntry{"tessera_keys", &command::bind_command<command::ProxyArgs, command::decode_proxy, run_keys>},
    command::CommandEntry{"tessera_groups",
                          &command::bind_command<command::ProxyArgs, command::decode_proxy, run_groups>},
    command::CommandEntry{"tessera_create_key",
                          &command::bind_command<CreateKeyArgs, decode_create_key, run_create_key>},
    command::CommandEntry{"tessera_models", &command::bind_command<ModelsArgs, decode_models, run_models>},
    command::CommandEntry{"tessera_redeem", &command::bind_command<RedeemArgs, decode_redeem, run_redeem>},
};

}  // namespace

// The span views the static kEntries array, so it stays valid for the whole program.
std::span<const command::CommandEntry> command_entries() { return kEntries; }

// Passes the optional proxy through unchanged; when none was given, resume_session decides what
// happens.
command::CommandResult run_resume(const command::CommandContext& ctx, const ResumeArgs& args) {
  return resume_session(ctx.state<AuthState>(), args.proxy);
}
command::CommandResult run_login(const command::CommandContext& ctx, const LoginArgs& args) {
  return login(ctx.state<AuthState>(), args.email, args.password, args.proxy, args.remember);
}
command::CommandResult run_login_2fa(const command::CommandContext& ctx, const Login2faArgs& args) {
  return login_2fa(ctx.state<AuthState>(), args.code, args.proxy, args.remember);
}
// Logout takes no arguments, not even a proxy.
command::CommandResult run_logout(const command::CommandContext& ctx, const command::NoArgs&) {
  return logout(ctx.state<AuthState>());
}
command::CommandResult run_account(const command::CommandContext& ctx, const command::ProxyArgs& args) {
  return account(ctx.state<AuthState>(), args.proxy);
}
command::CommandResult run_keys(const command::CommandContext& ctx, const command::ProxyArgs& args) {
  return keys(ctx.state<AuthState>(), args.proxy);
}
command::CommandResult run_groups(const command::CommandContext& ctx, const command::ProxyArgs& args) {
  return groups(ctx.state<AuthState>(), args.proxy);
}
// The group id goes to create_key exactly as decoded, with no range check in this file.
command::CommandResult run_create_key(const command::CommandContext& ctx, const CreateKeyArgs& args) {
  return create_key(ctx.state<AuthState>(), args.group_id, args.proxy);
}
command::CommandResult run_models(const command::CommandContext& ctx, const ModelsArgs& args) {
  return models(ctx.state<AuthState>(), args.key_id, args.proxy);
}
// The redeem code is passed on without trimming or checks here.
command::CommandResult run_redeem(const command::CommandContext& ctx, const RedeemArgs& args) {
  return redeem(ctx.state<AuthState>(), args.code, args.proxy);
}

}  // namespace tessera::auth
