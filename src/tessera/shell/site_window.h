// The site window: a window of its own with a web view over its own web context and data folder, kept
// on the sites its owner allows, never opening a second window, never granting a site a permission, and
// never sent through a proxy of the assistant's. Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "tessera/command/app_handle.h"
#include "tessera/net/cookie.h"
#include "tessera/platform/gobject_ptr.h"
#include "tessera/shell/shell_window.h"

namespace tessera::shell {

class ShellHandle;

struct SiteWindow {
  ShellHandle* owner = nullptr;
  ShellWindow shell;
  WebWindowOptions options;
  platform::GObjectPtr<WebKitWebContext> context;
  WebKitWebsiteDataManager* data = nullptr;  // belongs to `context`
};

// Builds the window, hidden, and starts loading `options.first_address`. When the window is destroyed it
// tells `owner` (forget_site_window), and once its web context is finalised it calls `options.on_gone`.
std::unique_ptr<SiteWindow> build_site_window(ShellHandle& owner, WebWindowOptions options);

// A cookie for the store: host-only (the domain without a leading dot), its expiry absolute.
SoupCookie* soup_cookie_from(const net::StoreCookie& cookie);
// A cookie of the store as the sign-on code reads it.
net::Cookie cookie_from_soup(SoupCookie* cookie);

}  // namespace tessera::shell
