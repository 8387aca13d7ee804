// The system message bus (D-Bus), asked only whether a service is there.
#pragma once

#include <string>

namespace tessera::platform {

// Whether the service `name` answers on the system bus: the name has an owner now, or the bus can start
// its service on demand. False when there is no system bus, or it does not answer within a few seconds
// (the connection and each question bounded alike). Each call opens a connection of its own (the bus
// address as GIO finds it, DBUS_SYSTEM_BUS_ADDRESS first) and closes it again.
bool system_bus_service_available(const std::string& name);

}  // namespace tessera::platform
