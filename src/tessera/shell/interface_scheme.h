// Serves the embedded interface under pathwell://localhost/ from memory, with the content security policy
// on every answer and a real 404 for anything else.
#pragma once

#include <webkit2/webkit2.h>

#include "tessera/shell/app_context.h"

namespace tessera::shell {

// Registers the scheme on `web_context`. `context` must outlive it.
void register_interface_scheme(WebKitWebContext* web_context, const AppContext& context);

}  // namespace tessera::shell
