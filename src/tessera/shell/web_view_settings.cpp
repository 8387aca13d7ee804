/*
 * Writes the shared web view setup into the given context and settings; only the settings are
 * touched for painting, while the cache model lands on the whole context.
 */
#include "tessera/shell/web_view_settings.h"

namespace tessera::shell {

void apply_web_view_settings(WebKitWebContext* context, WebKitSettings* settings, WebContent content) {
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Only EmbeddedInterface gets the document-viewer model; RemoteSites, or any other value, falls
  // to the web-browser model.
  webkit_web_context_set_cache_model(context, content == WebContent::EmbeddedInterface
                                                  ? WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER
                                                  : WEBKIT_CACHE_MODEL_WEB_BROWSER);
}

}  // namespace tessera::shell
