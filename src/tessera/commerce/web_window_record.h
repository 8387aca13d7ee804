// The one web window of the assistant, as the module's state keeps it, and its closing. The window
// itself is built and filled by the web-window command; the end of an account's session (told through the
// account module's hook) and the update installation close it through `close_web_window`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "tessera/commerce/commerce_messages.h"
#include "tessera/commerce/commerce_state.h"
#include "tessera/net/proxy_setting.h"
#include "tessera/net/url.h"
#include "tessera/util/guarded.h"
#include "tessera/util/result.h"

namespace tessera::command {

class AppHandle;

}  // namespace tessera::command

namespace tessera::commerce {

// A completed shop sign-on: the shop page finishes its own sign-in at `callback`, then goes on to
// `destination`. The hand-off belongs to the origin of `callback`.
struct ShopHandoff {
  std::string state;  // the 64-character transaction state
  net::Url callback;
  net::Url destination;
  nlohmann::ordered_json intent;  // {"flow":"login","verifier":…,"expiresAt":…}
};

// A completed forum sign-on: the sign-in result for the forum page at `origin`.
struct CommunityHandoff {
  net::Url origin;
  nlohmann::ordered_json payload;
};

// What a completed sign-on leaves for the web window's next page.
using SignOnHandoff = std::variant<ShopHandoff, CommunityHandoff>;

// Slots shared, by reference count, between the record and the window's page-load handler: they outlive
// the record while the window's handlers still hold them.
using HandoffSlot = util::Guarded<std::optional<SignOnHandoff>>;
using ProxySlot = util::Guarded<net::ProxySetting>;

struct WebWindowRecord {
  std::string label;  // "commerce-" + a random UUID; how the window is found again
  std::shared_ptr<HandoffSlot> handoff = std::make_shared<HandoffSlot>();
  std::shared_ptr<ProxySlot> proxy = std::make_shared<ProxySlot>();
  std::uint64_t generation = 0;  // the account generation the window was built under
};

// Closes the web window and wipes its browsing data. With a bound, a window built under a newer account
// generation than the bound stays open. Without an application handle (no shell running) only the slot is
// emptied.
util::Status close_web_window(command::AppHandle* app, CommerceState& state, std::optional<std::uint64_t> bound);

// True when a record is given and its window no longer exists.
bool web_window_is_gone(const WebWindowRecord* record, command::AppHandle* app);

}  // namespace tessera::commerce
