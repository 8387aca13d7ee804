#include "tessera/commerce/page_scripts.h"

#include <nlohmann/json.hpp>

#include "tessera/commerce/commerce_messages.h"
#include "tessera/commerce/community_sign_on.h"
#include "tessera/commerce/site_rules.h"
#include "tessera/net/relay.h"

namespace tessera::commerce {
namespace {

using Json = nlohmann::ordered_json;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Compact JSON text to place into a script. JSON lets U+2028 and U+2029 stand unescaped inside a string,
// where older script engines end the line; both are escaped. Outside strings JSON text is plain ASCII, so
// the replacement cannot touch anything else.
std::string script_json(const Json& value) {
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  replace_all(text, "\xE2\x80\xA8", "\\u2028");
  replace_all(text, "\xE2\x80\xA9", "\\u2029");
  return text;
}

const net::Url& handoff_origin(const SignOnHandoff& handoff) {
  if (const auto* shop = std::get_if<ShopHandoff>(&handoff)) return shop->callback;
  return std::get<CommunityHandoff>(handoff).origin;
}

bool is_origin_of(const net::Url& page, const std::string& origin) {
  const auto address = net::parse_url(origin);
  return address && same_origin(page, *address);
}

// Whether the forum's sign-in address ("/auth/tessera" on the forum, any query) redirected the load.
bool redirected_by_forum_sign_in(const command::PageLoad& load) {
  if (!load.redirected_from) return false;
  const auto from = net::parse_url(*load.redirected_from);
  return from && is_origin_of(*from, site_origin("forum")) && from->pathname() == kForumSignInPath;
}

}  // namespace

std::string build_sign_on_script(const SignOnHandoff& handoff) {
  Json s = Json::object();
  if (const auto* shop = std::get_if<ShopHandoff>(&handoff)) {
    s["origin"] = shop->callback.origin();
    s["key"] = "tessera_sso:" + shop->state;
    s["intent"] = shop->intent;
    s["callback"] = shop->callback.href();
    s["destination"] = shop->destination.href();
    return "(()=>{const s=" + script_json(s) +
           ";if(window.top!==window.self||location.origin!==s.origin)return;"
           "sessionStorage.setItem(s.key,JSON.stringify(s.intent));"
           "sessionStorage.setItem(\"kovo_client_destination\",s.destination);"
           "location.replace(s.callback);})();";
  }
  const auto& community = std::get<CommunityHandoff>(handoff);
  s["origin"] = community.origin.origin();
  s["payload"] = community.payload;
  // The forum's callback page calls window.opener.app.authenticationComplete; here the web window's own
  // forum page gets that call, once its page application has started.
  return "(()=>{const s=" + script_json(s) +
         ";if(window.top!==window.self||location.origin!==s.origin)return;let n=0;"
         "const t=setInterval(()=>{const f=window.flarum;"
         "const a=f?.core?.app??window.app??f?.core?.compat?.app?.default??f?.core?.compat?.app;"
         "if(a!=null&&typeof a.authenticationComplete===\"function\"){clearInterval(t);"
         "a.authenticationComplete(s.payload);return;}"
         "n+=1;if(n>200){clearInterval(t);const p=document.createElement(\"p\");p.textContent=" +
         script_json(kForumAppMissing) + ";const b=document.body;if(b)b.insertBefore(p,b.firstChild);}},100);})();";
}

const std::string& destination_script() {
  static const std::string script =
      "(()=>{if(window.top!==window.self||location.origin!==" + script_json(site_origin("shop")) +
      "||window.__kovoDestinationTimer!==undefined)return;const k=\"kovo_client_destination\";let n=0;let id;"
      "const stop=()=>clearInterval(id);"
      "id=setInterval(()=>{try{n+=1;if(n>6000){stop();return;}"
      "const d=sessionStorage.getItem(k);if(!d){stop();return;}"
      "const t=localStorage.getItem(\"user_token\");"
      "if(!t||location.pathname===\"/auth/tessera/callback\")return;"
      "let u;try{u=new URL(d);}catch(e){stop();return;}"
      "if(u.origin!==location.origin||![\"/\",\"/me\",\"/me/orders\"].includes(u.pathname)){stop();return;}"
      "sessionStorage.removeItem(k);stop();if(location.href!==u.href)location.replace(u.href);"
      "}catch(e){stop();}},100);window.__kovoDestinationTimer=id;})();";
  return script;
}

std::string sign_on_error_script(std::string_view message) {
  return "(()=>{if(window.top!==window.self||location.origin!==" + script_json(net::api_origin()) +
         ")return;const b=document.body;if(b)b.textContent=" + script_json(std::string(message)) + ";})();";
}

PageLoadAction decide_page_load(const command::PageLoad& load, std::optional<std::string_view> current_address,
                                const std::optional<SignOnHandoff>& pending) {
  if (load.event == command::PageLoadEvent::Started || !current_address) return {};
  auto page = net::parse_url(*current_address);
  if (!page) return {};
  const std::string path = page->pathname();
  if (is_origin_of(*page, net::api_origin()) && (path == "/commerce-sso/" || path == "/forum-sso/")) {
    // A sign-on page the window returned to (back, forward, reload) has been met before: no sign-on.
    if (load.event == command::PageLoadEvent::FinishedAgain) return {};
    // A forum state is this window's only when the forum opened it for the window's own forum session:
    // its sign-in address answered the main frame's own load with the redirect to this page. Whoever else
    // brought the page up (a click in a frame, a frame of a site's own origin) starts nothing.
    if (path == "/forum-sso/" && !redirected_by_forum_sign_in(load)) return {};
    return StartSignOnTask{*std::move(page)};
  }
  if (pending && same_origin(*page, handoff_origin(*pending)))
    return InjectHandoffScript{build_sign_on_script(*pending)};
  if (is_origin_of(*page, site_origin("shop"))) return InjectDestinationScript{};
  return {};
}

}  // namespace tessera::commerce
