// Connections of their own to the system or the session message bus (D-Bus), made within a bound: a bus
// that accepts the connection and then says nothing never holds the caller longer than that.
#pragma once

#include <gio/gio.h>

#include <chrono>

#include "tessera/platform/gobject_ptr.h"

namespace tessera::platform {

// A new connection to the bus of `type` (its address as GIO finds it, DBUS_SYSTEM_BUS_ADDRESS or
// DBUS_SESSION_BUS_ADDRESS first), authenticated and greeted by the bus within `bound`; null when there
// is no bus, it refuses, or it has not answered by then. GIO's handshake has no bound of its own (its
// greeting waits D-Bus's 25 s and cannot be cancelled), so it runs on a thread of its own; an attempt given
// up is cancelled and its socket shut down, which ends the thread and the connection at once.
GObjectPtr<GDBusConnection> connect_to_bus(GBusType type, std::chrono::milliseconds bound);

// The name of a connecting thread (as /proc shows it), so that one left behind can be seen.
inline constexpr const char* kBusThreadName = "pathwell-bus";

}  // namespace tessera::platform
