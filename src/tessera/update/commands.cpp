/*
 * Registers the two update commands by name, each decoding its ProxyArgs through decode_proxy
 * before its handler runs; both handlers fail with messages::kNotAvailable, whatever their
 * arguments.
 */
#include "tessera/update/commands.h"

#include <array>

#include "tessera/command/messages.h"

namespace tessera::update {

namespace {

constexpr std::array kEntries{
    CommandEntry{"tessera_check_update", &bind_command<ProxyArgs, decode_proxy, tessera_check_update>},
    CommandEntry{"tessera_install_update", &bind_command<ProxyArgs, decode_proxy, tessera_install_update>},
};

}  // namespace

// Not in this version yet.
CommandResult tessera_check_update(const CommandContext&, const ProxyArgs&) { return fail(messages::kNotAvailable); }
CommandResult tessera_install_update(const CommandContext&, const ProxyArgs&) { return fail(messages::kNotAvailable); }

// The span views the namespace-scope table, which has static storage, so callers may keep it for
// the program's lifetime.
std::span<const CommandEntry> command_entries() { return kEntries; }

}  // namespace tessera::update
