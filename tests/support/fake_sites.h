// The maker's sites on one TLS server, told apart by the Host header: the relay (its account endpoints
// and sign-on authorisation from FakeAccounts, its two sign-on pages "/commerce-sso/" and "/forum-sso/"),
// the shop, the forum in Flarum's shapes, the learning site and the home page. The server certificate
// names every built-in host; while the fake lives, the test build's seams send the built-in https origins
// to it.
//
// The shop:
//   POST /api/v1/auth/tessera/start {"code_challenge"} (with "Origin" of the shop) → {"status_code":0,
//     "data":{"state":<64>}} and the transaction cookie "__Host-tessera_sso_state=<state>; Path=/;
//     Max-Age=600; Secure; HttpOnly; SameSite=Lax";
//   GET /auth/tessera/callback?state&code&flow — a page that takes the intent from session storage
//     ("tessera_sso:<state>"), completes the sign-in at POST /api/v1/auth/tessera/complete {state, code,
//     verifier} (transaction cookie, S256 proof and the relay's grant all checked; sets "shop_session")
//     and goes on to "/";
//   GET /, /me, /me/orders — pages that, once the shop session is signed in, set
//     localStorage.user_token a moment after they load (as the shop's page application does);
//   GET /login — the shop's own sign-in button: opens a transaction with its own proof key, stores the
//     intent and goes to the relay's "/commerce-sso/?state=…".
// The forum (Flarum): every answer sets "flarum_session" (Max-Age=7200);
//   GET /auth/tessera → 302 to the relay's "/forum-sso/?state=<32 hex>";
//   GET /auth/tessera?state&code → the callback page
//     `<script>window.close(); window.opener.app.authenticationComplete(<payload>);</script>` with
//     {"loggedIn":true} and "flarum_remember" for a linked account, or {"email","username","token":<40>,
//     "provided":[…]} for one that still has to sign up;
//   GET / — a page whose flarum.core.app (present a moment after load) records authenticationComplete's
//     payload and, for {"loggedIn":true}, reloads as Flarum does.
// A third party's host (kThirdPartyHost, on the certificate too) answers every GET with a small page, as
// the captcha, payment and video frames that real sites embed do.
// Every page of every site reports to its own server (POST /__fake/report): on load (and when shown again
// from the back-forward cache, {"kind": "pageshow"}) its address, session and local storage, the cookies
// its script sees, whether it is the top window; the relay's sign-on pages also report their
// body's text and markup whenever it changes. On load (and when shown again from the back-forward cache)
// each page, a frame's too, asks GET /__fake/next for
// one queued action (navigate by link, by a target=_blank link, by window.open, by its own location or the
// top window's, load a frame, post the command named by "navigate" to the web view's command channel and
// report the answer, or lay a link over the whole page for a real click) so that a test can steer a
// window it cannot script; handing one out is recorded ({"kind": "action"}), and the page reports once it
// has taken a navigating one ({"kind": "acted"}), laid its link ({"kind": "armed"}) or seen it clicked
// ({"kind": "clicked"}).
// GET /__fake/redirect?to=<address> answers 302 there. GET /__fake/flip?id=<id>&then=<address> answers a
// page on the first visit of that id on that host and then 302 to the address, or, for "download:<name>",
// that file as an attachment. The relay records every request of its sign-on pages ({"kind":
// "sign-on-page-asked", "target", "dest": the Sec-Fetch-Dest header}). GET /__fake/download?name=<file name> answers a
// file as an attachment under that name (Content-Disposition), its body kDownloadBody, never to be cached, and records
// {"kind": "download-asked", "name"}. GET /__fake/set-cookie?cookie=<Set-Cookie value> answers a page that sets that
// cookie.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_relay_auth.h"
#include "support/fake_server.h"
#include "tessera/net/cookie.h"

namespace tessera::testing {

class FakeSites : public FakeServer {
 public:
  using Json = nlohmann::ordered_json;

  static constexpr const char* kThirdPartyHost = "widgets.example";
  static constexpr const char* kDownloadBody = "pathwell-download-body-7d1f0c";
  using Tamper = std::function<void(Reply&)>;

  struct Listen {
    std::string address = "127.0.0.1";
    int port = 0;  // 0: a free port
  };

  // Serves `accounts` (which must outlive the fake) as the relay's account side.
  explicit FakeSites(FakeAccounts& accounts);
  FakeSites(FakeAccounts& accounts, Listen listen);
  ~FakeSites() override;

  // The five built-in hosts this fake answers for.
  static std::vector<std::string> hosts();

  // ---- Scripting ----
  // The next answer of that name passes through `tamper` before it is sent: "shop.start",
  // "shop.complete", "forum.start", "forum.callback", "relay.page" (the relay's sign-on pages).
  void tamper_next(const std::string& answer, Tamper tamper);
  // The forum knows this relay account already: its sign-on answers {"loggedIn":true}.
  void link_forum_user(const std::string& email);
  // One action for the next page of `host` that asks, of those served after this call (a page that was
  // already there when the action was queued never takes it): {"navigate": address, "how": "link" |
  // "blank" | "open" | "assign" | "top" | "frame" | "frame-cover" | "post" | "click" | "click-blank" |
  // "click-top" | "click-later" | "back" | "reload" | "blob" | "none"}; "back" and "reload" ignore the address,
  // "none" does nothing, "blob" saves a file the page makes itself (named by "navigate", holding "body")
  // through a download link it clicks by script.
  void queue_action(const std::string& host, Json action);
  // Drops every action still queued.
  void clear_actions();

  // ---- Inspection ----
  // What happened, in order: the pages' reports ({"host", "kind", …}) and the sites' own records
  // ({"host", "kind": "shop-signed-in" | "forum-signed-in" | "forum-page" | …}).
  std::vector<Json> events() const;
  // Waits for an event that `match` accepts (also one that came before); false after kEventWait.
  bool wait_for_event(const std::function<bool(const Json&)>& match) const;
  // Called for every event as it happens (on a server thread).
  void on_event(std::function<void(const Json&)> listener);

 private:
  struct ShopTransaction {
    std::string challenge;
  };
  struct ForumSession {
    std::optional<std::string> state;
    std::optional<std::int64_t> user_id;
  };

  Reply route(const RecordedRequest& request);
  Reply answer(const RecordedRequest& request);
  Reply shop(const RecordedRequest& request);
  Reply forum(const RecordedRequest& request);
  Reply relay(const RecordedRequest& request);
  Reply page(const RecordedRequest& request, const std::string& site, const std::string& extra_script);
  Reply tampered(const std::string& answer, Reply reply);
  void record(Json event);

  FakeAccounts& accounts_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::deque<Tamper>> tampers_;
  struct QueuedAction {
    std::uint64_t pages_before = 0;  // pages served when it was queued
    Json action;
  };
  std::map<std::string, std::deque<QueuedAction>> actions_;
  std::uint64_t pages_served_ = 0;
  std::set<std::string> linked_forum_emails_;
  std::set<std::string> flipped_;                             // "<host> <id>" of the flip pages visited once
  std::map<std::string, ShopTransaction> shop_transactions_;  // by state
  std::map<std::string, std::int64_t> shop_sessions_;         // session id → user
  std::map<std::string, std::string> shop_tokens_;            // session id → user_token
  std::map<std::string, ForumSession> forum_sessions_;        // flarum_session → session
  std::map<std::string, std::int64_t> forum_remembered_;      // flarum_remember → user
  std::vector<Json> events_;
  std::function<void(const Json&)> listener_;
};

// The forum's own sign-on as its page starts it (GET /auth/tessera on the forum): the state of the relay
// address it sends the window to, and the forum session cookie it set, as the window's store keeps it.
struct ForumTransaction {
  std::string state;
  net::StoreCookie session;
};
ForumTransaction open_forum_transaction(const std::string& forum_origin);

// The shop's transaction cookie for `state`, as the shop's start answer leaves it in a window's store.
net::StoreCookie shop_transaction_cookie(const std::string& state);

}  // namespace tessera::testing
