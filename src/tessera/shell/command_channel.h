// The page's command channel: a script-message handler with reply, carrying JSON text both ways, and the
// script that gives the page `window.__PATHWELL__.invoke(command, args)`.
#pragma once

#include <string>

#include <webkit2/webkit2.h>

namespace tessera::app {
class Dispatcher;
}

namespace tessera::shell {

struct ShellWindow;

// Registers the channel on `manager` and adds the page-side script (document start, top frame only).
// Calls arriving through it are taken as calls of `window`. Both `window` and `dispatcher` must outlive
// the manager's use.
void attach_command_channel(WebKitUserContentManager* manager, ShellWindow& window, app::Dispatcher& dispatcher);

// For every other window (the web window): the same channel name, without the page-side script and
// without the dispatcher. A page that posts to it anyway gets the window-origin guard's refusal for the
// window `label` and nothing else; no command is looked up, decoded or run.
void attach_refusing_channel(WebKitUserContentManager* manager, const std::string& label);

}  // namespace tessera::shell
