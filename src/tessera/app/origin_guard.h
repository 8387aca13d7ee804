// The window-origin guard: commands are served only to the main window while it shows the embedded
// interface.
#pragma once

#include <string>

#include "tessera/command/command.h"
#include "tessera/util/result.h"

namespace tessera::app {

// The scheme and host under which the shell serves the embedded interface.
inline constexpr const char* kInterfaceScheme = "pathwell";
inline constexpr const char* kInterfaceHost = "localhost";

// Passes when the window is labelled "main" and its page address has exactly the interface's scheme and
// host (port, path, query, fragment and user name are not compared). Otherwise one of the guard's
// messages.
util::Status check_window_origin(const command::WindowInfo& window);

// True when `url` parses and has exactly the interface's scheme and host.
bool is_interface_address(const std::string& url);

// The origin of an address as the URL standard serialises it ("https://host[:port]"); empty for none, for
// one that does not parse, and for an opaque origin ("null").
std::string page_origin(const char* address);

}  // namespace tessera::app
