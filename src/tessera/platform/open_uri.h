// Opening an address with the user's default program for its scheme.
#pragma once

#include <string>

#include "tessera/util/result.h"

// GIO's own declaration of its launch context, so that this face needs none of GIO's headers (only the
// shell, which has them, passes one).
// NOLINTNEXTLINE(bugprone-reserved-identifier): GLib's name for the structure, not one of ours
typedef struct _GAppLaunchContext GAppLaunchContext;

namespace tessera::platform {

// Starts the default handler of the address's scheme through GIO (never through a shell). `context` may be
// null. Fails with GIO's description, which callers replace by their own text.
util::Status launch_default_for_uri(const std::string& uri, GAppLaunchContext* context);

}  // namespace tessera::platform
