// The body and entry of `tessera_open`, the open command.
#include "tessera/app/open_command.h"

#include <array>

#include "tessera/build_config.h"
#include "tessera/command/app_handle.h"
#include "tessera/net/relay.h"

namespace tessera::app {

namespace {

// The address of a page kind ("register", "keys", "account", "shop", "download", "source"), compared
// exactly; none for any other text.
std::optional<std::string> external_entry_address(std::string_view kind) {
  if (kind == "register") return net::api_origin() + "/register";
  if (kind == "keys") return net::api_origin() + "/keys";
  if (kind == "account") return net::api_origin() + "/dashboard";
  if (kind == "shop") return std::string("https://") + build::kShopHost + "/";
  if (kind == "download") return std::string(build::kDownloadPageUrl);
  if (kind == "source") return std::string(build::kSourcePageUrl);
  return std::nullopt;
}

OpenArgs decode_open(command::ArgDecoder& d) { return {d.text("kind")}; }

constexpr std::array kEntries{
    command::CommandEntry{"tessera_open", &command::bind_command<OpenArgs, decode_open, run_open>},
};

}  // namespace

std::span<const command::CommandEntry> command_entries() { return kEntries; }

command::CommandResult run_open(const command::CommandContext& ctx, const OpenArgs& args) {
  auto address = external_entry_address(args.kind);
  if (!address) return util::fail(kUnknownSiteEntry);
  if (!ctx.app || !ctx.app->open_url(*address)) return util::fail(kBrowserUnavailable);
  return nlohmann::ordered_json(nullptr);
}

}  // namespace tessera::app
