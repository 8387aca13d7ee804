// What the web window does when one of its pages has finished loading, and the scripts it runs inside
// the sites' pages — the only code of ours that runs there. Every script does nothing inside a frame or
// on a page of another origin than the one it was made for, and writes into the page only as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tessera/command/app_handle.h"
#include "tessera/commerce/web_window_record.h"
#include "tessera/net/url.h"

namespace tessera::commerce {

// The script that completes a sign-on hand-off inside the site. Shop: stores the intent in the page's
// session storage under "tessera_sso:<state>" and the destination under "kovo_client_destination", then
// replaces the page by the shop's callback. Community: waits (every 100 ms, up to 200 tries) for the
// forum's page application and hands it the sign-in result through its authenticationComplete; after
// that it shows kForumAppMissing at the top of the page.
std::string build_sign_on_script(const SignOnHandoff& handoff);

// The script for every other shop page: once the shop's own sign-in has finished (a non-empty
// "user_token" in local storage, and not on the callback page), moves the page to the destination stored
// under "kovo_client_destination" when that is "/", "/me" or "/me/orders" on the shop, and removes it.
// Looks every 100 ms for at most 6000 tries; at most one instance runs per page.
const std::string& destination_script();

// Replaces the whole content of the relay's sign-on page by the message, as plain text.
std::string sign_on_error_script(std::string_view message);

using tessera::command::PageLoadEvent;

// What the page-load handler does for one event.
struct StartSignOnTask {  // the page is one of the relay's sign-on pages: start the sign-on task for it
  net::Url page;
};
struct InjectHandoffScript {  // a hand-off for this page's origin is pending: take it out and run this
  std::string script;
};
struct InjectDestinationScript {};  // another shop page: run destination_script()
using PageLoadAction = std::variant<std::monostate, StartSignOnTask, InjectHandoffScript, InjectDestinationScript>;

// Decides, from the event, the web view's current address (none when it could not be read) and the
// pending hand-off, in this order: a finished load of "/commerce-sso/" or "/forum-sso/" on the relay's
// origin starts the sign-on task (the hand-off stays), unless the window returned to that page (back,
// forward, reload), or, for "/forum-sso/", unless the forum's sign-in address ("/auth/tessera" on the
// forum) redirected the main frame's load there: each of those does nothing; a hand-off whose origin is
// the page's is taken and its script run (one of another origin stays pending); any other shop page gets
// the destination script. Anything else, and every "started" event, does nothing.
PageLoadAction decide_page_load(const command::PageLoad& load, std::optional<std::string_view> current_address,
                                const std::optional<SignOnHandoff>& pending);

}  // namespace tessera::commerce
