// The web-window command's body and entry.
#include "tessera/commerce/commerce_commands.h"

#include "tessera/commerce/commerce_command_bodies.h"

#include <array>
#include <utility>

#include "tessera/commerce/open_web_window.h"

namespace tessera::commerce {

namespace {

// Reads kind before proxy, so a call missing both names kind in its error. A proxy text that is no
// usable proxy still decodes here.
CommerceArgs decode_commerce(command::ArgDecoder& d) { return {d.text("kind"), d.proxy("proxy")}; }

constexpr std::array kEntries{
    command::CommandEntry{"tessera_commerce", &command::bind_command<CommerceArgs, decode_commerce, run_commerce>},
};

}  // namespace

// The span views the namespace-scope array, so it stays valid for the program's lifetime.
std::span<const command::CommandEntry> command_entries() { return kEntries; }

command::CommandResult run_commerce(const command::CommandContext& ctx, const CommerceArgs& args) {
  // The window's failure text becomes the command's failure. On success the page receives JSON
  // null.
  if (auto opened = open_web_window(ctx, args.kind, args.proxy); !opened) return util::fail(std::move(opened).error());
  return nlohmann::ordered_json(nullptr);
}

}  // namespace tessera::commerce
