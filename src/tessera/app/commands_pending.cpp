// Bodies of the commands whose work is not in this version yet. Each answers a fixed message. When a
// module brings the real body, it deletes the body here and defines it in its own source file.
#include "tessera/app/commands.h"
#include "tessera/app/messages.h"

namespace tessera {

CommandResult tessera_diagnose(const CommandContext&, const ProxyArgs&) { return fail(messages::kNotAvailable); }
CommandResult tessera_check_update(const CommandContext&, const ProxyArgs&) { return fail(messages::kNotAvailable); }
CommandResult tessera_install_update(const CommandContext&, const ProxyArgs&) { return fail(messages::kNotAvailable); }
CommandResult tessera_commerce(const CommandContext&, const CommerceArgs&) { return fail(messages::kNotAvailable); }

}  // namespace tessera
