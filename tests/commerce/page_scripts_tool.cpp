// The scripts the web window runs in the sites' pages, for the browser test:
//   page-scripts < {"shop": {"state", "callback", "destination", "intent"}, "community": {"origin",
//   "payload"}, "error": <message>}
// prints {"shop": …, "community": …, "destination": …, "error": …} (each only when asked, the destination
// script always).
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "tessera/commerce/page_scripts.h"

int main() {
  using Json = nlohmann::ordered_json;
  using tessera::net::parse_url;
  const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  const Json asked = Json::parse(input, nullptr, false);
  if (!asked.is_object()) {
    std::cerr << "page-scripts: expected one JSON object\n";
    return 2;
  }
  Json out = Json::object();
  if (asked.contains("shop")) {
    const Json& shop = asked["shop"];
    const auto callback = parse_url(shop.at("callback").get<std::string>());
    const auto destination = parse_url(shop.at("destination").get<std::string>());
    if (!callback || !destination) return 2;
    out["shop"] = tessera::commerce::build_sign_on_script(tessera::commerce::ShopHandoff{
        shop.at("state").get<std::string>(), *callback, *destination, shop.at("intent")});
  }
  if (asked.contains("community")) {
    const Json& community = asked["community"];
    const auto origin = parse_url(community.at("origin").get<std::string>());
    if (!origin) return 2;
    out["community"] =
        tessera::commerce::build_sign_on_script(tessera::commerce::CommunityHandoff{*origin, community.at("payload")});
  }
  if (asked.contains("error"))
    out["error"] = tessera::commerce::sign_on_error_script(asked["error"].get<std::string>());
  out["destination"] = tessera::commerce::destination_script();
  std::cout << out.dump() << std::endl;
  return 0;
}
