// What the web window does when a page has finished loading, and the sign-on task it starts on the
// relay's sign-on pages.
#pragma once

#include <string>

#include "tessera/commerce/open_web_window.h"
#include "tessera/commerce/page_scripts.h"

namespace tessera::commerce {

// The page-load handler, on the main thread. On a finished load, in this order: the relay's
// "/commerce-sso/" page, or its "/forum-sso/" page reached by the forum's redirect from its sign-in
// address, starts the sign-on task on a worker (decide_page_load); a page of a pending hand-off's origin
// takes the hand-off and gets its script; any other shop page gets the destination script. Takes only the
// hand-off slot, and releases it before anything else is started or run.
void on_web_page_load(const WebWindowBinding& window, const command::PageLoad& load);

// The sign-on task for the relay's sign-on page `page_address` (as the web view gave it): a usable access
// token (refreshed when it is about to expire), the page's transaction state claimed for this window (one
// the window claimed before ends the task: no state is authorised twice), the exchange, and then, under the web-window
// lock and only while the account, the window and its page are unchanged, the window moved on (with the forum's cookies
// and hand-off installed) or the failure written into the page: the exchange's, or that of installing its outcome (a
// cookie not set, a broken hand-off slot, the window not moved). Anything that ends it earlier (no account, another
// account, the window or its page changed) ends it silently. Blocks on the network and on the main thread; runs on a
// worker.
void complete_web_sign_on(const WebWindowBinding& window, const std::string& page_address);

}  // namespace tessera::commerce
