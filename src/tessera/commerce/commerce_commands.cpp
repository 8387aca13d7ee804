#include "tessera/commerce/commerce_commands.h"

#include <array>
#include <utility>

#include "tessera/commerce/open_web_window.h"

namespace tessera::commerce {

namespace {

CommerceArgs decode_commerce(ArgDecoder& d) { return {d.text("kind"), d.text("proxy")}; }

constexpr std::array kEntries{
    CommandEntry{"tessera_commerce", &bind_command<CommerceArgs, decode_commerce, run_commerce>},
};

}  // namespace

CommandResult run_commerce(const CommandContext& ctx, const CommerceArgs& args) {
  if (auto opened = open_web_window(ctx, args.kind, args.proxy); !opened) return fail(std::move(opened).error());
  return nlohmann::ordered_json(nullptr);
}

std::span<const CommandEntry> command_entries() { return kEntries; }

}  // namespace tessera::commerce
