// `tessera_diagnose`.
#include "tessera/codex/commands.h"
#include "tessera/command/messages.h"

namespace tessera::codex {

// Not in this version yet.
CommandResult tessera_diagnose(const CommandContext&, const ProxyArgs&) { return fail(messages::kNotAvailable); }

}  // namespace tessera::codex
