// The Codex commands' bodies and entries. The dispatcher has already checked the calling window and runs
// each body on a worker thread.
#include "tessera/codex/codex_commands.h"

#include "tessera/codex/codex_command_bodies.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "tessera/auth/auth.h"
#include "tessera/auth/auth_messages.h"
#include "tessera/codex/cli_install.h"
#include "tessera/codex/codex_config.h"
#include "tessera/codex/codex_files.h"
#include "tessera/codex/codex_messages.h"
#include "tessera/codex/codex_state.h"
#include "tessera/codex/diagnose.h"
#include "tessera/codex/launch.h"
#include "tessera/command/shared_state.h"
#include "tessera/net/http_client.h"
#include "tessera/net/relay.h"
#include "tessera/platform/home.h"
#include "tessera/util/ascii.h"
#include "tessera/util/strict_json.h"

namespace tessera::codex {
namespace {

// The model list's body cap, 2 MiB (2,097,152 bytes). It is passed to the client as the request's
// body cap and also checked against a declared Content-Length.
constexpr std::size_t kModelListCap = 2 * 1024 * 1024;
constexpr std::string_view kModelListPath = "/v1/models?client_version=0.162.1";

// A failed status passes its error message through as the command's failure. A status that was
// read becomes its JSON.
command::CommandResult answer(util::Result<CodexStatus> status) {
  if (!status) return util::fail(std::move(status).error());
  return codex_status_to_json(*status);
}

// "application/json" or "application/<anything>+json", parameters and letter case aside.
bool is_json_content_type(std::string_view value) {
  // Any byte outside printable ASCII except tab rejects the whole header value, parameters
  // included, before the media type is cut out.
  for (char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  // Only the part before the first ';' counts, trimmed and lower-cased. For example,
  // "Application/Problem+JSON; charset=utf-8" becomes "application/problem+json" and passes
  // through the "+json" branch.
  const std::string type = util::ascii_lower(util::trim_http_space(value.substr(0, value.find(';'))));
  return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

// The relay's list of the models `key` may use, parsed; nothing is written on any failure here.
util::Result<nlohmann::json> fetch_model_list(const std::string& key, const net::ProxySetting& proxy) {
  // A client that cannot be built for the proxy setting fails before any request is sent.
  auto client = net::build_http_client(proxy);
  if (!client) return util::fail(net::client_error_message(client.error()));
  net::HttpRequest request;
  request.url = net::api_origin() + std::string(kModelListPath);
  request.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + key}};
  request.body_cap = kModelListCap;
  auto response = client->send(request);
  if (!response) return util::fail(net::transport_error_message(response.error()));
  // The answer's head decides first; what happened to the body only matters for an answer that passes.
  if (!net::is_success(response->status)) return util::fail(model_list_refused(response->status));
  const auto content_type = response->header("Content-Type");
  if (!content_type || !is_json_content_type(*content_type)) return util::fail(kNotJson);
  // A declared length over the cap, such as 3,000,000 bytes, is refused without looking at the
  // body. An absent Content-Length leaves it to the body error below.
  if (const auto length = response->content_length(); length && *length > kModelListCap) {
    return util::fail(kCatalogTooLarge);
  }
  if (response->body_error) {
    // A body cut off at the cap counts as an oversized catalogue, not as a transport failure.
    if (response->body_error->kind == net::HttpErrorKind::BodyTooLarge) return util::fail(kCatalogTooLarge);
    return util::fail(net::transport_error_message(*response->body_error));
  }
  // A byte-order mark is no JSON white space; a value nested deeper than any catalogue is refused here.
  auto parsed = util::parse_json_strict(response->body, util::kMaxOutsideJsonDepth);
  if (!parsed) return util::fail(kBadJson);
  // The strictly parsed value is converted to nlohmann::json, the form apply_codex_config takes as
  // models_answer.
  return nlohmann::json(*parsed);
}

// A missing "force" means false.
RestoreArgs decode_restore(command::ArgDecoder& d) { return {d.optional_bool("force", false)}; }
ApplyArgs decode_apply(command::ArgDecoder& d) {
  // The values follow ApplyArgs' field order: key_id, proxy, force, automatic. The page's "auto"
  // fills `automatic`, and both flags default to false.
  return {d.integer("keyId"), d.proxy("proxy"), d.optional_bool("force", false), d.optional_bool("auto", false)};
}

// Each command name is bound to its decoder and body. The dispatcher reaches this table through
// command_entries().
constexpr std::array kEntries{
    command::CommandEntry{"tessera_status", &command::bind_command<command::NoArgs, command::decode_none, run_status>},
    command::CommandEntry{"tessera_restore", &command::bind_command<RestoreArgs, decode_restore, run_restore>},
    command::CommandEntry{"tessera_launch_cli",
                          &command::bind_command<command::NoArgs, command::decode_none, run_launch_cli>},
    command::CommandEntry{"tessera_runtime",
                          &command::bind_command<command::NoArgs, command::decode_none, run_runtime>},
    command::CommandEntry{"tessera_apply", &command::bind_command<ApplyArgs, decode_apply, run_apply>},
    command::CommandEntry{"tessera_diagnose",
                          &command::bind_command<command::ProxyArgs, command::decode_proxy, run_diagnose>},
    command::CommandEntry{"tessera_launch", &command::bind_command<command::NoArgs, command::decode_none, run_launch>},
    command::CommandEntry{"tessera_install",
                          &command::bind_command<command::ProxyArgs, command::decode_proxy, run_install>},
};

}  // namespace

// The span views a static array, so it stays valid for the program's whole run.
std::span<const command::CommandEntry> command_entries() { return kEntries; }

command::CommandResult run_status(const command::CommandContext& ctx, const command::NoArgs&) {
  // A lock that cannot be had answers kConfigBusy instead of waiting. Status, restore and apply
  // all take this same lock, so a status read never sees an apply or restore half done.
  auto config_lock = ctx.state<command::SharedState>().config_lock.lock();
  if (!config_lock) return util::fail(kConfigBusy);
  auto home = platform::home_dir();
  if (!home) return util::fail(std::move(home).error());
  return answer(read_codex_status(*home));
}

command::CommandResult run_restore(const command::CommandContext& ctx, const RestoreArgs& args) {
  auto config_lock = ctx.state<command::SharedState>().config_lock.lock();
  if (!config_lock) return util::fail(kConfigBusy);
  auto home = platform::home_dir();
  if (!home) return util::fail(std::move(home).error());
  return answer(restore_codex_config(*home, args.force));
}

command::CommandResult run_apply(const command::CommandContext& ctx, const ApplyArgs& args) {
  // The key is picked and its models fetched before any lock is taken, so a slow relay does not
  // hold the configuration lock against the other commands.
  auto key = auth::selected_key(ctx.state<auth::AuthState>(), args.key_id);
  if (!key) {
    // NotListed and Changed both answer that a key must be chosen. Only session and sign-in
    // failures get auth's own messages.
    switch (key.error()) {
      case auth::KeyError::SessionUnavailable:
        return util::fail(auth::kSessionUnavailable);
      case auth::KeyError::NotSignedIn:
        return util::fail(auth::kNotSignedIn);
      case auth::KeyError::NotListed:
      case auth::KeyError::Changed:
        return util::fail(kChooseKey);
    }
  }

  auto models = fetch_model_list(key->text, args.proxy);
  if (!models) return util::fail(std::move(models).error());

  // Configuration lock first, session second; both stay held while Codex's files are written, so no
  // sign-in, sign-out or key refresh lands in between.
  auto config_lock = ctx.state<command::SharedState>().config_lock.lock();
  if (!config_lock) return util::fail(kConfigBusy);
  // The key is checked again under the lock against the one the models were fetched with. Any
  // failure other than an unavailable session answers kSwitched.
  auto pinned = auth::pin_selected_key(ctx.state<auth::AuthState>(), args.key_id, *key);
  if (!pinned) {
    return util::fail(pinned.error() == auth::KeyError::SessionUnavailable ? auth::kSessionUnavailable : kSwitched);
  }
  auto home = platform::home_dir();
  if (!home) return util::fail(std::move(home).error());
  // An automatic apply ignores `force`; auto_apply_codex_config always applies without it.
  return answer(args.automatic ? auto_apply_codex_config(*home, key->text, *models)
                               : apply_codex_config(*home, key->text, *models, args.force));
}

command::CommandResult run_diagnose(const command::CommandContext&, const command::ProxyArgs& args) {
  // No lock is taken here; check_connections' result is answered as it is.
  return check_connections(args.proxy);
}

command::CommandResult run_install(const command::CommandContext& ctx, const command::ProxyArgs& args) {
  CodexState& codex = ctx.state<CodexState>();
  // exchange returns the earlier value, so a second caller sees true and fails without touching
  // the flag. Only the caller that took the flag builds the guard, and the guard clears it on
  // every return or exception.
  if (codex.installing.exchange(true)) return util::fail(kInstallRunning);
  InstallingFlag flag(codex.installing);
  auto installed = install_codex_cli(args.proxy);
  if (!installed) return util::fail(installed.error());
  return install_result_to_json(*installed);
}

command::CommandResult run_runtime(const command::CommandContext&, const command::NoArgs&) {
  try {
    // Any exception thrown while probing or serializing becomes kCannotProbe.
    return serialize_runtime_status(probe_runtime());
  } catch (const std::exception&) {
    return util::fail(kCannotProbe);
  }
}

command::CommandResult run_launch(const command::CommandContext&, const command::NoArgs&) {
  try {
    if (auto launched = launch_desktop_app(); !launched) return util::fail(launched.error());
    // A successful launch answers JSON null.
    return nlohmann::ordered_json(nullptr);
  } catch (const std::exception&) {
    return util::fail(kCannotStartDesktopApp);
  }
}

command::CommandResult run_launch_cli(const command::CommandContext&, const command::NoArgs&) {
  // Unlike the other two launch bodies, this one has no try block: failures come back only through
  // the result.
  if (auto opened = open_codex_terminal(); !opened) return util::fail(opened.error());
  return nlohmann::ordered_json(nullptr);
}

}  // namespace tessera::codex
