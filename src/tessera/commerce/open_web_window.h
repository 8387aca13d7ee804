// The web-window command's body: the relay's check of the session, the shop or forum sign-on, and the
// window step that reuses or builds the one web window, installs the sign-on's cookies and hand-off, sends
// the window to its page and brings it to the front. Also what the window's handlers were given when it was
// built, and the page-load handler and sign-on task that run on them.
//
// Threads and locks: the command runs on a worker. The window step holds the web-window lock and then
// the session lock to its end, and under them takes the record's proxy slot and then its hand-off slot,
// each briefly and never while it waits for the main thread. Every window operation goes through the
// application handle, which serves it on the main thread; the main thread itself takes no lock but the
// hand-off slot (in the page-load handler), which nobody holds while waiting for the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessera/auth/auth.h"
#include "tessera/command/app_handle.h"
#include "tessera/command/command.h"
#include "tessera/commerce/commerce_messages.h"
#include "tessera/commerce/sign_on_helpers.h"
#include "tessera/commerce/web_window_record.h"
#include "tessera/net/url.h"
#include "tessera/util/guarded.h"
#include "tessera/util/result.h"

namespace tessera::commerce {

inline constexpr int kWebWindowWidth = 1120;
inline constexpr int kWebWindowHeight = 780;
inline constexpr int kWebWindowMinWidth = 800;
inline constexpr int kWebWindowMinHeight = 600;
inline constexpr const char* kWebWindowFirstAddress = "about:blank";
inline constexpr const char* kWebWindowLabelPrefix = "commerce-";

// The transaction states the window's sign-on task has asked the relay to authorise, so that none is
// authorised twice; the oldest are let go beyond kSignOnStatesKept.
inline constexpr std::size_t kSignOnStatesKept = 1024;
using SignOnStates = util::Guarded<std::deque<std::string>>;

// What the web window's handlers hold from its building to its end: the running application, the
// program's state parts they use (both live as long as the program), the window's label, the record's
// shared slots, the account generation the window was built under, and the states its sign-ons used.
struct WebWindowBinding {
  command::AppHandle* app = nullptr;
  auth::AuthState* auth = nullptr;
  CommerceState* commerce = nullptr;
  std::string label;
  std::shared_ptr<HandoffSlot> handoff;
  std::shared_ptr<ProxySlot> proxy;
  std::uint64_t generation = 0;
  std::shared_ptr<SignOnStates> sign_on_states = std::make_shared<SignOnStates>();
};

// The web-window command's body for `kind` ("home", "shop", "orders", "account", "forum", "learn"). Blocks
// on the network and on the main thread; runs on a worker.
util::Status open_web_window(const command::CommandContext& ctx, std::string_view kind, const net::ProxySetting& proxy);

// Sets each cookie in the window's store, in order, as it is given. Stops at the first that cannot be set,
// or that breaks the rules of its name's prefix.
util::Status install_cookies(command::AppHandle& app, const std::string& label,
                             const std::vector<net::StoreCookie>& cookies);

}  // namespace tessera::commerce
