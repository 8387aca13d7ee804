/*
 * Runs fake versions of several sites (shop, forum, relay, learn, home and a third-party widget
 * host) on one FakeServer, answering them all from the fallback handler `route()`, which picks a
 * site from the request's Host header. Every page carries a common script that posts events to
 * /__fake/report, which land in `events_`, and asks /__fake/next for the one queued action. Each
 * page gets a serial number when served, so an action queued with `queue_action` goes only to a
 * page served after it was queued. The shop and forum follow their sign-on flows by redeeming
 * codes through FakeAccounts. `tamper_next` lets a test change the next answer of a named step.
 * Shared state is kept under `mutex_`, since handlers can run on several server threads.
 */
#include "support/fake_sites.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <random>
#include <utility>

#include <gtest/gtest.h>

#include "support/test_ca.h"
#include "tessera/build_config.h"
#include "tessera/net/form_urlencoded.h"
#include "tessera/net/http_client.h"

namespace tessera::testing {
namespace {

using Json = FakeSites::Json;

// `host_of` lowercases the Host header, so these constants match a request only if they are
// written in lower case.
const std::string kRelay = build::kRelayHost;
const std::string kShop = build::kShopHost;
const std::string kForum = build::kForumHost;
const std::string kLearn = build::kLearnHost;
const std::string kHome = build::kSiteHost;

constexpr const char* kHtml = "text/html; charset=utf-8";
// A report body larger than this (256 KiB) is not parsed; it is answered 400 like a report that is
// not JSON.
constexpr std::size_t kMaxReport = 256 * 1024;

std::string https(const std::string& host) { return "https://" + host; }

// One engine, seeded once and shared behind a mutex, because handlers for different connections
// may call this at the same time. The alphabet must not be empty, since `size() - 1` is the top of
// the pick range.
std::string random_text(std::size_t length, std::string_view alphabet) {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mutex);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += alphabet[pick(engine)];
  return out;
}

constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kTokenAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The S256 proof of a verifier, computed here apart from the program's own code.
std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  unsigned char text[64] = {};
  const int length = EVP_EncodeBlock(text, digest, sizeof digest);
  std::string out(reinterpret_cast<char*>(text), static_cast<std::size_t>(length));
  // Switches standard base64 to the URL-safe alphabet, the same one the login page script's `b64`
  // uses.
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  // Dropping the padding leaves 43 characters, the exact length the shop's start endpoint requires
  // of `code_challenge`.
  out.erase(std::remove(out.begin(), out.end(), '='), out.end());
  return out;
}

// "Sat, 01 Jun 2030 12:00:00 GMT", as PHP writes a cookie's Expires.
std::string http_date(std::time_t when) {
  // `gmtime_r` converts to UTC, so the date carries the literal "GMT" suffix correctly whatever
  // the machine's time zone.
  std::tm tm{};
  gmtime_r(&when, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buffer;
}

// Expires and Max-Age describe the same moment. With `max_age` 7200, Expires is two hours after
// the current time.
std::string flarum_cookie(const std::string& name, const std::string& value, long max_age) {
  return name + "=" + value + "; Path=/; Expires=" + http_date(std::time(nullptr) + max_age) +
         "; Max-Age=" + std::to_string(max_age) + "; Secure; HttpOnly; SameSite=Lax";
}

// Strips a port after the last ':' unless the host has a ']', so a bracketed IPv6 literal stays
// whole. For example, "Shop.test:8443" becomes "shop.test". A missing Host gives "", which matches
// no site and ends at the 421 answer.
std::string host_of(const RecordedRequest& request) {
  std::string host = request.header("Host").value_or("");
  if (const auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
    host.resize(colon);
  }
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return host;
}

// Splits on ';', trims leading spaces, and skips pieces without '='. `emplace` keeps the first of
// duplicate names, so "a=1; b=2; a=3" gives a=1 and b=2. Values are not decoded.
std::map<std::string, std::string> request_cookies(const RecordedRequest& request) {
  std::map<std::string, std::string> cookies;
  const std::string header = request.header("Cookie").value_or("");
  std::string_view rest = header;
  while (!rest.empty()) {
    const auto semicolon = rest.find(';');
    std::string_view pair = rest.substr(0, semicolon);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    if (const auto eq = pair.find('='); eq != std::string_view::npos) {
      cookies.emplace(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
    }
    rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
  }
  return cookies;
}

// Takes everything after the first '?'. As with cookies, the first value of a repeated name wins.
// With no '?', the map is empty.
std::map<std::string, std::string> query_of(const RecordedRequest& request) {
  std::map<std::string, std::string> values;
  const auto q = request.target.find('?');
  if (q == std::string::npos) return values;
  for (auto& [name, value] : net::parse_form_urlencoded(request.target.substr(q + 1))) values.emplace(name, value);
  return values;
}

// Exceptions are off, so a body that is not JSON yields a discarded value rather than throwing.
// `text_field` and `is_object()` then treat it as absent.
Json body_json(const RecordedRequest& request) { return Json::parse(request.body, nullptr, false); }

// Returns "" for a non-object, a missing key or a non-string value, so callers cannot tell an
// absent field from an empty one.
std::string text_field(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object.at(key).is_string()) return {};
  return object.at(key).get<std::string>();
}

Reply html(int status, std::string body) {
  return Reply{.status = status, .body = std::move(body), .content_type = kHtml};
}

Reply json_reply(int status, const Json& body) { return Reply::json(status, body.dump()); }

// A 302 with an empty HTML body. The target is used as given, whether absolute or relative.
Reply redirect(const std::string& location) {
  Reply reply = html(302, "");
  reply.headers.emplace_back("Location", location);
  return reply;
}

// Script in every page, top or frame: reports, and the one queued action. "click", "click-blank" and
// "click-top" only lay a link over the whole page (the second with a new-window target, the third aimed at
// the top window) for the user to click; "click-later" lays a button there whose click sets top.location
// 300 ms later, as a widget's timer does. "frame-cover" lays a frame over the whole page.
constexpr const char* kCommonScript = R"JS((()=>{
const snap=(s)=>{const o={};try{for(let i=0;i<s.length;i++){const k=s.key(i);o[k]=s.getItem(k);}}catch(e){}return o;};
window.__fakeReport=(kind,extra)=>{try{fetch("/__fake/report",{method:"POST",headers:{"Content-Type":"application/json"},keepalive:true,
 body:JSON.stringify(Object.assign({kind,href:location.href,top:window.top===window.self,session:snap(sessionStorage),local:snap(localStorage),cookie:document.cookie},extra||{}))}).catch(()=>{});}catch(e){}};
window.__fakeReport("load");
const next=()=>fetch("/__fake/next?page="+window.__fakePage).then(r=>r.json()).then(a=>{if(!a||!a.navigate)return;const how=a.how||"assign";
 if(how==="none")return;
 if(how==="post"){const h=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers.pathwell;
  if(!h){__fakeReport("posted",{answer:null});return;}
  Promise.resolve(h.postMessage(JSON.stringify({command:a.navigate,args:{}}))).then(r=>__fakeReport("posted",{answer:JSON.parse(r)}),e=>__fakeReport("posted",{error:String(e)}));return;}
 const link=(target)=>{const l=document.createElement("a");l.href=a.navigate;if(target)l.target=target;l.textContent="next";document.body.appendChild(l);return l;};
 const cover="position:fixed;left:0;top:0;width:100vw;height:100vh;display:block;z-index:2147483647;border:0;margin:0;background:#fff";
 if(how==="click"||how==="click-blank"||how==="click-top"){const l=link({"click-blank":"_blank","click-top":"_top"}[how]);
  l.style.cssText=cover;
  l.addEventListener("click",(e)=>__fakeReport("clicked",{trusted:e.isTrusted}));__fakeReport("armed",{how});return;}
 if(how==="click-later"){const b=document.createElement("button");b.textContent="play";b.style.cssText=cover;document.body.appendChild(b);
  b.addEventListener("click",(e)=>{__fakeReport("clicked",{trusted:e.isTrusted});setTimeout(()=>{top.location.href=a.navigate;__fakeReport("acted",{how});},300);});
  __fakeReport("armed",{how});return;}
 if(how==="blob"){const u=URL.createObjectURL(new Blob([a.body||""],{type:"application/octet-stream"}));const l=document.createElement("a");
  l.href=u;l.download=a.navigate;document.body.appendChild(l);l.click();__fakeReport("acted",{how});return;}
 if(how==="back"){__fakeReport("acted",{how});history.back();return;}
 if(how==="reload"){__fakeReport("acted",{how});location.reload();return;}
 if(how==="link"||how==="blank"){link(how==="blank").click();}
 else if(how==="open"){window.open(a.navigate);}
 else if(how==="top"){top.location.href=a.navigate;}
 else if(how==="frame"||how==="frame-cover"){const f=document.createElement("iframe");f.src=a.navigate;f.style.cssText=how==="frame"?"width:640px;height:200px":cover;document.body.appendChild(f);}
 else{location.assign(a.navigate);}
 __fakeReport("acted",{how});}).catch(()=>{});
next();
window.addEventListener("pageshow",(e)=>{if(e.persisted){__fakeReport("pageshow");next();}});
})();)JS";

// The shop's page application stores its user's token shortly after it has started.
constexpr const char* kShopPageScript = R"JS((()=>{const t=window.__shopToken;
if(t&&localStorage.getItem("user_token")!==t)setTimeout(()=>{localStorage.setItem("user_token",t);__fakeReport("user-token-set");},300);})();)JS";

// The shop's callback page reads `state` and `code` from its own query, then finds the intent that
// the login script saved under "tessera_sso:"+state. It refuses unless the intent's flow and the
// query's `flow` are both "login" and the intent has not expired. It then posts state, code and
// verifier to the complete endpoint, and only on `status_code` 0 does it drop the intent and
// replace the location with "/".
constexpr const char* kShopCallbackScript = R"JS((async()=>{const q=new URLSearchParams(location.search);
const state=q.get("state"),code=q.get("code");const key="tessera_sso:"+state;const raw=sessionStorage.getItem(key);
__fakeReport("callback",{intent:raw});
const failed=(reason,answer)=>__fakeReport("callback-failed",{reason,answer});
if(!raw)return failed("no intent");let intent;try{intent=JSON.parse(raw);}catch(e){return failed("intent is not JSON");}
if(intent.flow!=="login"||q.get("flow")!=="login"||!(intent.expiresAt>Date.now()))return failed("intent refused");
const r=await fetch("/api/v1/auth/tessera/complete",{method:"POST",headers:{"Content-Type":"application/json"},
 body:JSON.stringify({state,code,verifier:intent.verifier})});
const j=await r.json().catch(()=>null);if(!r.ok||!j||j.status_code!==0)return failed("complete refused",j);
sessionStorage.removeItem(key);location.replace("/");})();)JS";

// The shop's own sign-in button: a transaction with the page's own proof key, then the relay's page.
constexpr const char* kShopLoginScript =
    R"JS((async()=>{const b64=(u)=>btoa(String.fromCharCode(...u)).replace(/\+/g,"-").replace(/\//g,"_").replace(/=+$/,"");
const raw=new Uint8Array(32);crypto.getRandomValues(raw);const v=b64(raw);
const c=b64(new Uint8Array(await crypto.subtle.digest("SHA-256",new TextEncoder().encode(v))));
const r=await fetch("/api/v1/auth/tessera/start",{method:"POST",headers:{"Content-Type":"application/json"},body:JSON.stringify({code_challenge:c})});
const j=await r.json().catch(()=>null);if(!j||j.status_code!==0){__fakeReport("login-failed",{answer:j});return;}
sessionStorage.setItem("tessera_sso:"+j.data.state,JSON.stringify({flow:"login",verifier:v,expiresAt:Date.now()+300000}));
location.assign(window.__relayOrigin+"/commerce-sso/?state="+encodeURIComponent(j.data.state));})();)JS";

// Flarum's page application appears a moment after the page; for a signed-in result it reloads.
constexpr const char* kForumPageScript = R"JS(setTimeout(()=>{window.flarum={core:{app:{authenticationComplete(p){
__fakeReport("authenticationComplete",{payload:p});if(p&&p.loggedIn)setTimeout(()=>location.reload(),100);}}}};},300);)JS";

// Reports the body's text, markup and child count on every DOM change under the document, so a
// test can follow what the relay page shows. Nothing is reported until some mutation happens.
constexpr const char* kRelayPageScript = R"JS((()=>{const send=()=>{const b=document.body;
__fakeReport("relay-body",{text:b?b.textContent:null,html:b?b.innerHTML:null,children:b?b.childElementCount:0});};
new MutationObserver(send).observe(document.documentElement,{childList:true,subtree:true,characterData:true});})();)JS";

// Replaced by the page's serial number as it is served.
constexpr const char* kPageSerial = "__FAKE_PAGE_SERIAL__";

// The common script comes first, so `__fakePage` and `__fakeReport` exist before the page-specific
// script runs. Title and body are inserted without escaping. The serial placeholder is filled in
// by `route()`.
std::string page_html(const std::string& title, const std::string& body, const std::string& script) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body>" + body +
         "<script>window.__fakePage=" + kPageSerial + ";" + kCommonScript + "</script><script>" + script +
         "</script></body></html>";
}

// The forum callback is a popup that closes itself and hands the JSON payload to the opener's
// `authenticationComplete`. `forum()` puts the payload between these two strings.
constexpr std::string_view kCallbackPrefix = "<script>window.close(); window.opener.app.authenticationComplete(";
constexpr std::string_view kCallbackSuffix = ");</script>";

// The built-in hosts and the third party's.
std::vector<std::string> certificate_names() {
  // The certificate also covers the third-party host. That host is not in `hosts()`, so the seam
  // routes only the site hosts to this server.
  std::vector<std::string> names = default_host_names();
  names.push_back(FakeSites::kThirdPartyHost);
  return names;
}

}  // namespace

FakeSites::FakeSites(FakeAccounts& accounts) : FakeSites(accounts, Listen{}) {}

FakeSites::FakeSites(FakeAccounts& accounts, Listen listen)
    : FakeServer(Options{
          .names = certificate_names(), .routed_hosts = hosts(), .bind_address = listen.address, .port = listen.port}),
      accounts_(accounts) {
  // Routes that the accounts fake installs are scripted routes, so they answer before the
  // fallback. Every request that no route knows goes to `route()`.
  accounts_.install(*this);
  // The handler captures `this`, which is why the destructor stops the server before any member of
  // this class is destroyed.
  set_fallback([this](const RecordedRequest& request) { return route(request); });
}

// The base destructor would stop the server only after this class's members are gone, while the
// fallback handler could still be using them.
FakeSites::~FakeSites() { stop(); }

std::vector<std::string> FakeSites::hosts() { return {kRelay, kShop, kForum, kLearn, kHome}; }

// Tampers queue per answer name and are used in order, one per answer. The names used are
// "shop.start", "shop.complete", "forum.start", "forum.callback" and "relay.page".
void FakeSites::tamper_next(const std::string& answer, Tamper tamper) {
  std::lock_guard lock(mutex_);
  tampers_[answer].push_back(std::move(tamper));
}

// A linked email gets the signed-in result in the forum callback, while any other email gets the
// registration payload.
void FakeSites::link_forum_user(const std::string& email) {
  std::lock_guard lock(mutex_);
  linked_forum_emails_.insert(email);
}

// Stores the count of pages served so far, and only a page with a higher serial may take the
// action. For example, with 3 pages served, a queued action goes to page 4 or later. Page 3
// polling again after a back-forward restore does not get it.
void FakeSites::queue_action(const std::string& host, Json action) {
  std::lock_guard lock(mutex_);
  actions_[host].push_back(QueuedAction{pages_served_, std::move(action)});
}

void FakeSites::clear_actions() {
  std::lock_guard lock(mutex_);
  actions_.clear();
}

std::vector<Json> FakeSites::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// The predicate checks every event recorded so far, including those from before the call. The
// result is false if nothing matches within kEventWait.
bool FakeSites::wait_for_event(const std::function<bool(const Json&)>& match) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kEventWait, [&] { return std::any_of(events_.begin(), events_.end(), match); });
}

void FakeSites::on_event(std::function<void(const Json&)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

// Waiters are woken while the lock is held. The listener is copied and called after the lock is
// released, so it can call this object's own locking methods.
void FakeSites::record(Json event) {
  std::function<void(const Json&)> listener;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    listener = listener_;
    changed_.notify_all();
  }
  if (listener) listener(event);
}

// Takes at most one queued tamper for this answer name and applies it outside the lock. With none
// queued, the reply is returned unchanged.
Reply FakeSites::tampered(const std::string& answer, Reply reply) {
  Tamper tamper;
  {
    std::lock_guard lock(mutex_);
    auto it = tampers_.find(answer);
    if (it != tampers_.end() && !it->second.empty()) {
      tamper = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  if (tamper) tamper(reply);
  return reply;
}

// Every page carries its serial number, in the order served, so that it takes only actions queued before it.
Reply FakeSites::route(const RecordedRequest& request) {
  // Only answers whose body holds the placeholder use up a serial number, so API and report
  // answers do not shift the numbering. Only the first occurrence of the placeholder is replaced.
  Reply reply = answer(request);
  if (const auto at = reply.body.find(kPageSerial); at != std::string::npos) {
    std::uint64_t serial = 0;
    {
      std::lock_guard lock(mutex_);
      serial = ++pages_served_;
    }
    reply.body.replace(at, std::string_view(kPageSerial).size(), std::to_string(serial));
  }
  return reply;
}

Reply FakeSites::answer(const RecordedRequest& request) {
  const std::string host = host_of(request);
  if (request.path == "/__fake/report" && request.method == "POST") {
    // The event starts with the host and then copies every report field. A report field named
    // "host" would replace the host value. The 204 has an empty body.
    Json report = request.body.size() <= kMaxReport ? body_json(request) : Json();
    if (!report.is_object()) return Reply::text(400, "not a report");
    Json event = Json::object();
    event["host"] = host;
    for (auto& [key, value] : report.items()) event[key] = value;
    record(std::move(event));
    return Reply::text(204, "");
  }
  if (request.path == "/__fake/next" && request.method == "GET") {
    Json action = Json::object();
    const auto query = query_of(request);
    const auto page = query.find("page");
    // A missing or non-numeric `page` gives serial 0. Since `pages_before` is never negative, that
    // page never takes an action.
    const std::uint64_t serial = page == query.end() ? 0 : std::strtoull(page->second.c_str(), nullptr, 10);
    {
      std::lock_guard lock(mutex_);
      auto it = actions_.find(host);
      // Only the front action is checked. `pages_served_` only grows, so later actions in the
      // queue have a `pages_before` at least as high and cannot be eligible either. With no
      // eligible action, the answer is `{}`, which the script ignores because it has no
      // `navigate`.
      if (it != actions_.end() && !it->second.empty() && serial > it->second.front().pages_before) {
        action = std::move(it->second.front().action);
        it->second.pop_front();
      }
    }
    if (!action.empty()) record(Json{{"host", host}, {"kind", "action"}, {"action", action}});
    Reply reply = json_reply(200, action);
    // Stops the browser from answering a later poll from its cache, which would repeat an old
    // action.
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
  }
  if (request.path == "/__fake/redirect" && request.method == "GET") {
    const auto query = query_of(request);
    const auto to = query.find("to");
    // Redirects to any `to` given, relative or absolute.
    return to == query.end() ? Reply::text(400, "no address") : redirect(to->second);
  }
  if (request.path == "/__fake/flip" && request.method == "GET") {
    // The first visit of an id is a page; every later one answers `then`: a redirect there, or for
    // "download:<name>" that file as an attachment.
    const auto query = query_of(request);
    const auto id = query.find("id");
    const auto then = query.find("then");
    if (id == query.end() || then == query.end()) return Reply::text(400, "no id or no then");
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      // The key joins the host and the id, so the same id flips separately on each host.
      // `insert(...).second` is true only for the first visit.
      first = flipped_.insert(host + " " + id->second).second;
    }
    if (first) return page(request, "flip", "");
    constexpr std::string_view kDownload = "download:";
    // A `then` without the "download:" prefix is used as a redirect target.
    if (!then->second.starts_with(kDownload)) return redirect(then->second);
    const std::string name = then->second.substr(kDownload.size());
    Reply reply{.status = 200, .body = kDownloadBody, .content_type = "application/octet-stream"};
    reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
    reply.headers.emplace_back("Cache-Control", "no-store");
    record(Json{{"host", host}, {"kind", "download-asked"}, {"name", name}});
    return reply;
  }
  if (request.path == "/__fake/set-cookie" && request.method == "GET") {
    const auto query = query_of(request);
    const auto cookie = query.find("cookie");
    if (cookie == query.end()) return Reply::text(400, "no cookie");
    // The `cookie` query value goes out verbatim as a Set-Cookie header, attributes included, so a
    // test can set any cookie on the host it visits.
    Reply reply = html(200, page_html("set-cookie", "<p>cookie</p>", ""));
    reply.headers.emplace_back("Set-Cookie", cookie->second);
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
  }
  if (request.path == "/__fake/download" && request.method == "GET") {
    const auto query = query_of(request);
    const auto name = query.find("name");
    // The name must be printable ASCII with no '"' or '\\', so it stays inside the quoted
    // filename. An empty name passes, because `all_of` over an empty range is true.
    if (name == query.end() || !std::all_of(name->second.begin(), name->second.end(),
                                            [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; })) {
      return Reply::text(400, "no name");
    }
    Reply reply{.status = 200, .body = kDownloadBody, .content_type = "application/octet-stream"};
    reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name->second + "\"");
    reply.headers.emplace_back("Cache-Control", "no-store");
    record(Json{{"host", host}, {"kind", "download-asked"}, {"name", name->second}});
    return reply;
  }
  // The widget host serves the same page at every path, for GET only.
  if (host == kThirdPartyHost) {
    if (request.method != "GET") return Reply::text(405, "");
    return html(200, page_html("widget",
                               "<div style=\"background:#1e88e5;color:#fff;font:32px sans-serif;"
                               "height:100vh;margin:0\">第三方小部件</div>",
                               ""));
  }
  if (host == kShop) return shop(request);
  if (host == kForum) return forum(request);
  if (host == kRelay) return relay(request);
  // Learn and home serve only their root page, and anything else is a 404.
  if (host == kLearn || host == kHome) {
    if (request.method == "GET" && request.path == "/") {
      return page(request, host == kLearn ? "learn" : "home", "");
    }
    return html(404, "<!doctype html><title>404</title><p>Not Found</p>");
  }
  // Reached when the Host names none of the served sites, including when it is missing.
  return Reply::text(421, "misdirected request");
}

Reply FakeSites::page(const RecordedRequest& request, const std::string& site, const std::string& extra_script) {
  return html(200, page_html(site + " " + request.path, "<h1>" + site + "</h1>", extra_script));
}

Reply FakeSites::shop(const RecordedRequest& request) {
  const bool get = request.method == "GET";
  const std::string& path = request.path;
  const auto cookies = request_cookies(request);

  if (request.method == "POST" && path == "/api/v1/auth/tessera/start") {
    if (request.header("Origin") != https(kShop)) {
      return tampered("shop.start", json_reply(403, Json{{"status_code", 403}, {"message", "origin not allowed"}}));
    }
    const std::string challenge = text_field(body_json(request), "code_challenge");
    // Only the length is checked: 43 is the unpadded base64url length of a SHA-256 digest.
    if (challenge.size() != 43) {
      return tampered("shop.start",
                      json_reply(422, Json{{"status_code", 422}, {"message", "code_challenge is required"}}));
    }
    // The 64-character state is both the transaction key and the value of the host-only
    // transaction cookie. The cookie lives 600 seconds, but the stored transaction has no expiry
    // of its own.
    const std::string state = random_text(64, kTokenAlphabet);
    {
      std::lock_guard lock(mutex_);
      shop_transactions_[state] = ShopTransaction{challenge};
    }
    Reply reply = json_reply(200, Json{{"status_code", 0}, {"message", "ok"}, {"data", {{"state", state}}}});
    reply.headers.emplace_back(
        "Set-Cookie", "__Host-tessera_sso_state=" + state + "; Path=/; Max-Age=600; Secure; HttpOnly; SameSite=Lax");
    return tampered("shop.start", std::move(reply));
  }

  // The checks run in this order: the cookie matches the body's state, the transaction exists, the
  // verifier's proof matches the stored challenge, and only then is the code redeemed with
  // FakeAccounts.
  if (request.method == "POST" && path == "/api/v1/auth/tessera/complete") {
    const Json body = body_json(request);
    const std::string state = text_field(body, "state");
    const std::string code = text_field(body, "code");
    const std::string verifier = text_field(body, "verifier");
    const auto refuse = [&](const std::string& reason) {
      record(Json{{"host", kShop}, {"kind", "shop-sign-in-refused"}, {"reason", reason}});
      return tampered("shop.complete", json_reply(400, Json{{"status_code", 400}, {"message", reason}}));
    };
    const auto cookie = cookies.find("__Host-tessera_sso_state");
    if (cookie == cookies.end() || cookie->second != state) return refuse("transaction cookie missing");
    std::optional<ShopTransaction> transaction;
    {
      std::lock_guard lock(mutex_);
      if (auto it = shop_transactions_.find(state); it != shop_transactions_.end()) {
        transaction = it->second;
        // The transaction is removed before the verifier and code are checked, so each state can
        // be tried only once, even if that try fails.
        shop_transactions_.erase(it);
      }
    }
    if (!transaction) return refuse("unknown transaction");
    if (s256(verifier) != transaction->challenge) return refuse("proof key does not match");
    // Per the redeem call, a code is tied to the shop and to this state. An empty result refuses
    // the sign-in.
    const auto user = accounts_.redeem_sign_on_code(FakeAccounts::SignOnSite::Shop, state, code);
    if (!user) return refuse("code not granted");
    const Json record_of_user = accounts_.user_record(*user);
    // The session id goes in the cookie, and the hex token is what the shop page later exposes as
    // `__shopToken`. Both are keyed by the session id.
    const std::string session = random_text(40, kAlnum);
    const std::string token = random_text(40, kHex);
    {
      std::lock_guard lock(mutex_);
      shop_sessions_[session] = *user;
      shop_tokens_[session] = token;
    }
    record(Json{{"host", kShop}, {"kind", "shop-signed-in"}, {"email", record_of_user.value("email", "")}});
    Reply reply = json_reply(200, Json{{"status_code", 0},
                                       {"message", "ok"},
                                       {"data", {{"token", token}, {"email", record_of_user.value("email", "")}}}});
    reply.headers.emplace_back("Set-Cookie", "shop_session=" + session + "; Path=/; Secure; HttpOnly; SameSite=Lax");
    // Max-Age=0 removes the transaction cookie once the sign-in has succeeded.
    reply.headers.emplace_back("Set-Cookie",
                               "__Host-tessera_sso_state=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Lax");
    return tampered("shop.complete", std::move(reply));
  }

  if (get && path == "/health") return Reply::json(200, R"({"status":"ok"})");
  if (get && path == "/auth/tessera/callback") {
    return html(200, page_html("shop callback", "<p>正在登录商城…</p>", kShopCallbackScript));
  }
  if (get && path == "/login") {
    return html(200, page_html("shop login", "<p>登录</p>",
                               "window.__relayOrigin=" + Json(https(kRelay)).dump() + ";" + kShopLoginScript));
  }
  // The token is looked up through the `shop_session` cookie. Without a matching session, the page
  // gets null and the shop page script stores nothing.
  if (get && (path == "/" || path == "/me" || path == "/me/orders")) {
    std::optional<std::string> token;
    if (auto session = cookies.find("shop_session"); session != cookies.end()) {
      std::lock_guard lock(mutex_);
      if (auto it = shop_tokens_.find(session->second); it != shop_tokens_.end()) token = it->second;
    }
    // `Json::dump` quotes and escapes the token, so it is a valid script string literal.
    const std::string boot = "window.__shopToken=" + (token ? Json(*token).dump() : std::string("null")) + ";";
    return page(request, "shop", boot + kShopPageScript);
  }
  return html(404, "<!doctype html><title>404</title><p>Not Found</p>");
}

Reply FakeSites::forum(const RecordedRequest& request) {
  const auto cookies = request_cookies(request);
  std::string session_id;
  ForumSession session;
  bool remembered = false;
  {
    std::lock_guard lock(mutex_);
    // A known `flarum_session` continues that session. An unknown or absent one gets a new id with
    // an empty session stored under it. `session` is a copy, and changes reach the map only
    // through `save`.
    if (auto c = cookies.find("flarum_session"); c != cookies.end() && forum_sessions_.count(c->second)) {
      session_id = c->second;
      session = forum_sessions_[session_id];
    } else {
      session_id = random_text(40, kAlnum);
      forum_sessions_[session_id] = session;
    }
    // A known remember cookie fills in the user only when the session has none, but marks the
    // visit as remembered either way.
    if (auto c = cookies.find("flarum_remember"); c != cookies.end()) {
      if (auto it = forum_remembered_.find(c->second); it != forum_remembered_.end()) {
        remembered = true;
        if (!session.user_id) session.user_id = it->second;
      }
    }
  }
  const auto save = [&](const std::string& id, const ForumSession& s) {
    std::lock_guard lock(mutex_);
    forum_sessions_[id] = s;
  };
  const bool get = request.method == "GET";

  if (get && request.path == "/auth/tessera") {
    const auto query = query_of(request);
    // Without a code this is the start step. It saves a fresh 32-hex state in the session,
    // redirects to the relay's forum page with it, and sets the session cookie that the callback
    // must bring back.
    if (!query.count("code")) {
      session.state = random_text(32, kHex);
      save(session_id, session);
      Reply reply = redirect(https(kRelay) + "/forum-sso/?state=" + *session.state);
      reply.headers.emplace_back("Set-Cookie", flarum_cookie("flarum_session", session_id, 7200));
      return tampered("forum.start", std::move(reply));
    }
    const auto state = query.find("state");
    std::optional<std::int64_t> user;
    if (state != query.end() && session.state && *session.state == state->second) {
      user = accounts_.redeem_sign_on_code(FakeAccounts::SignOnSite::Forum, state->second, query.at("code"));
    }
    if (!user) {
      record(Json{{"host", kForum}, {"kind", "forum-sign-in-refused"}});
      Reply reply = html(400, "<!doctype html><title>Invalid state</title><p>Invalid state</p>");
      reply.headers.emplace_back("Set-Cookie", flarum_cookie("flarum_session", session_id, 7200));
      return tampered("forum.callback", std::move(reply));
    }
    const Json account = accounts_.user_record(*user);
    const std::string email = account.value("email", "");
    bool linked = false;
    {
      std::lock_guard lock(mutex_);
      linked = linked_forum_emails_.count(email) > 0;
    }
    Json payload = Json::object();
    Reply reply = html(200, "");
    // The state is cleared on success, so the same state cannot complete a second sign-in in the
    // saved session.
    session.state.reset();
    if (linked) {
      // Flarum starts a new session for the signed-in user and remembers the sign-in.
      session_id = random_text(40, kAlnum);
      session.user_id = *user;
      const std::string remember = random_text(40, kAlnum);
      {
        std::lock_guard lock(mutex_);
        forum_remembered_[remember] = *user;
      }
      save(session_id, session);
      payload["loggedIn"] = true;
      reply.headers.emplace_back("Set-Cookie", flarum_cookie("flarum_session", session_id, 7200));
      reply.headers.emplace_back("Set-Cookie", flarum_cookie("flarum_remember", remember, 157680000));
    } else {
      // An unlinked user stays in the same session, and the payload asks the page to register with
      // the provided email and username.
      save(session_id, session);
      payload["email"] = email;
      payload["username"] = account.value("username", "");
      payload["token"] = random_text(40, kAlnum);
      payload["provided"] = Json::array({"email", "username"});
      reply.headers.emplace_back("Set-Cookie", flarum_cookie("flarum_session", session_id, 7200));
    }
    // PHP's json_encode writes non-ASCII characters as \u escapes.
    reply.body = std::string(kCallbackPrefix) + payload.dump(-1, ' ', true) + std::string(kCallbackSuffix);
    record(Json{{"host", kForum}, {"kind", "forum-signed-in"}, {"email", email}, {"payload", payload}});
    return tampered("forum.callback", std::move(reply));
  }

  // For every other path the session is saved and its cookie re-sent, so a first visit without a
  // cookie leaves with one.
  Reply reply;
  if (get && request.path == "/") {
    const Json account = session.user_id ? accounts_.user_record(*session.user_id) : Json();
    record(Json{{"host", kForum},
                {"kind", "forum-page"},
                {"signed_in", session.user_id.has_value()},
                {"remembered", remembered},
                {"email", account.is_object() ? account.value("email", "") : ""}});
    reply = page(request, "forum", kForumPageScript);
    // `page_html` always contains "<script>", so the app element lands just before the first
    // script tag.
    reply.body.insert(reply.body.find("<script>"), "<div id=\"app\"></div>");
  } else if (get && request.path == "/health") {
    reply = Reply::json(200, R"({"status":"ok"})");
  } else {
    reply = html(404, "<!doctype html><title>Not Found</title><p>Not Found</p>");
  }
  save(session_id, session);
  reply.headers.emplace_back("Set-Cookie", flarum_cookie("flarum_session", session_id, 7200));
  return reply;
}

Reply FakeSites::relay(const RecordedRequest& request) {
  // The same page serves both the shop and the forum sign-on, telling them apart only by path.
  if (request.method == "GET" && (request.path == "/commerce-sso/" || request.path == "/forum-sso/")) {
    // Who asked for the page: the window's main frame ("document") or a frame ("iframe").
    record(Json{{"host", kRelay},
                {"kind", "sign-on-page-asked"},
                {"target", request.target},
                {"dest", request.header("Sec-Fetch-Dest").value_or("")}});
    // `Sec-Fetch-Dest` is recorded as given, or as "" when the browser did not send it.
    return tampered("relay.page", html(200, page_html("云栈统一登录", "<p>正在确认云栈账号…</p>", kRelayPageScript)));
  }
  if (request.method == "GET" && request.path == "/health") return Reply::json(200, R"({"status":"ok"})");
  return Reply::text(404, "404 page not found");
}

// Runs the forum's start step from outside the browser and returns the state from the redirect,
// together with the session cookie the forum set. Every failure adds a test failure and returns an
// empty transaction.
ForumTransaction open_forum_transaction(const std::string& forum_origin) {
  auto client = net::build_http_client(net::ProxySetting());
  EXPECT_TRUE(client.ok());
  if (!client.ok()) return {};
  net::HttpRequest start;
  start.url = forum_origin + "/auth/tessera";
  auto answer = client->send(start);
  EXPECT_TRUE(answer.ok());
  if (!answer.ok()) return {};
  const std::string location = answer->header("Location").value_or("");
  const auto cookies = answer->headers_named("Set-Cookie");
  EXPECT_FALSE(cookies.empty());
  if (cookies.empty()) return {};
  // Uses the first Set-Cookie header. An untampered start answer sets only `flarum_session`.
  auto parsed = net::parse_set_cookie(cookies.front());
  EXPECT_TRUE(parsed.ok());
  if (!parsed.ok()) return {};
  auto session = net::receive_cookie(*parsed, *net::parse_url(start.url), std::time(nullptr));
  EXPECT_TRUE(session.ok());
  if (!session.ok()) return {};
  const auto at = location.find("state=");
  EXPECT_NE(at, std::string::npos);
  // Everything after "state=" is taken as the state, which holds because the forum puts it last in
  // the redirect it builds.
  return {at == std::string::npos ? "" : location.substr(at + 6), std::move(session).value()};
}

// Builds the transaction cookie as the shop's start answer sets it: host-only to the shop host,
// path "/", Secure and HttpOnly. This lets a test put a matching cookie in a store without calling
// start.
net::StoreCookie shop_transaction_cookie(const std::string& state) {
  net::StoreCookie cookie;
  cookie.name = "__Host-tessera_sso_state";
  cookie.value = state;
  cookie.domain = build::kShopHost;
  cookie.path = "/";
  cookie.secure = true;
  cookie.http_only = true;
  return cookie;
}

}  // namespace tessera::testing
