// The account commands as the dispatcher calls them, after it has decoded the arguments and checked the
// calling window.
#include "tessera/auth/account_commands.h"

#include "tessera/app/commands.h"

namespace tessera {

// Each command passes the shared state from the context and its decoded arguments to the matching
// auth operation; the value or message becomes the CommandResult.
CommandResult tessera_resume(const CommandContext& ctx, const ResumeArgs& args) {
  return auth::resume_session(ctx.state, args.proxy);
}

// Sign-in and sign-out also pass the application handle from the context; the other commands need
// only the state and their arguments.
CommandResult tessera_login(const CommandContext& ctx, const LoginArgs& args) {
  return auth::login(ctx.state, ctx.app.get(), args.email, args.password, args.proxy, args.remember);
}

CommandResult tessera_login_2fa(const CommandContext& ctx, const Login2faArgs& args) {
  return auth::login_2fa(ctx.state, args.code, args.proxy, args.remember);
}

CommandResult tessera_logout(const CommandContext& ctx, const NoArgs&) { return auth::logout(ctx.state, ctx.app.get()); }

CommandResult tessera_account(const CommandContext& ctx, const ProxyArgs& args) {
  return auth::account(ctx.state, args.proxy);
}

CommandResult tessera_keys(const CommandContext& ctx, const ProxyArgs& args) {
  return auth::keys(ctx.state, args.proxy);
}

CommandResult tessera_groups(const CommandContext& ctx, const ProxyArgs& args) {
  return auth::groups(ctx.state, args.proxy);
}

CommandResult tessera_create_key(const CommandContext& ctx, const CreateKeyArgs& args) {
  return auth::create_key(ctx.state, args.group_id, args.proxy);
}

// The key comes from the cache that the last keys command filled, so a key id the page has not
// listed fails.
CommandResult tessera_models(const CommandContext& ctx, const ModelsArgs& args) {
  return auth::models(ctx.state, args.key_id, args.proxy);
}

CommandResult tessera_redeem(const CommandContext& ctx, const RedeemArgs& args) {
  return auth::redeem(ctx.state, args.code, args.proxy);
}

}  // namespace tessera
