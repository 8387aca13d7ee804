/*
 * Opens a URI with the default handler for its scheme through GIO and turns a GIO error into a
 * failure message.
 */
#include "tessera/platform/open_uri.h"

#include <gio/gio.h>

#include "tessera/platform/gobject_ptr.h"

namespace tessera::platform {

util::Status launch_default_for_uri(const std::string& uri, GAppLaunchContext* context) {
  GErrorHolder error;
  if (g_app_info_launch_default_for_uri(uri.c_str(), context, error.out())) return {};
  return util::fail(error ? error.message() : std::string("launch failed"));
}

}  // namespace tessera::platform
