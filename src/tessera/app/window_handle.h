// What the shell implements and reads of the modules beneath app, under app's own names: the window
// handle the commands reach the running application through (the web window's options and events, the
// calling window, the cookie record its store is read and written in), the command channel's texts, and
// the text of a cookie request the shell cannot carry. The shell includes app alone, so that a module
// added beneath app changes app, never the shell.
#pragma once

#include "tessera/command/app_handle.h"
#include "tessera/command/command.h"
#include "tessera/command/messages.h"
#include "tessera/commerce/commerce_messages.h"
#include "tessera/net/cookie.h"

namespace tessera::app {

using command::AppHandle;
using command::PageLoadEvent;
using command::WebWindowOptions;
using command::WindowInfo;
using net::SameSite;
using net::StoreCookie;

// The command channel's refusals and the window-origin guard's texts.
namespace channel_messages = command::messages;

// The failure when the shell cannot carry a cookie request to the web window's store, or its answer back;
// the web-window command's sign-on reads it as the store's own failure.
inline constexpr const char* kWebCookiesUnavailable = commerce::kWebCookiesUnavailable;

}  // namespace tessera::app
