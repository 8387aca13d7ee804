/*
 * Exposes a one-entry command table for tessera_commerce. The entry's bind reads kind, then proxy,
 * into CommerceArgs; when both decode, it wraps the body, which answers with a failure text.
 */
#include "tessera/commerce/commands.h"

#include <array>

#include "tessera/command/messages.h"

namespace tessera::commerce {

namespace {

CommerceArgs decode_commerce(ArgDecoder& d) { return {d.text("kind"), d.text("proxy")}; }

constexpr std::array kEntries{
    CommandEntry{"tessera_commerce", &bind_command<CommerceArgs, decode_commerce, tessera_commerce>},
};

}  // namespace

// Not in this version yet.
CommandResult tessera_commerce(const CommandContext&, const CommerceArgs&) { return fail(messages::kNotAvailable); }

std::span<const CommandEntry> command_entries() { return kEntries; }

}  // namespace tessera::commerce
