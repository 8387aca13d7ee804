// The relay (with the road accounts of fake-relay), the shop and the maker's web site as one process,
// scripted line by line, for the roads that drive commands against them from a script:
//   fake-peers
// Prints one line {"connect_to": …, "ca_file": …, "hosts": {"relay", "shop", "site"}} with the test-build
// settings that reach the three sites and their built-in host names, then reads one JSON command per line from standard
// input and answers each with one JSON line:
//   {"route": {"site": "relay"|"shop"|"site", "method": "GET", "path": …, "reply": REPLY}}  → {"ok": true}
//       the standing answer of that route. REPLY (every member optional):
//       {"status": 200, "body": text | "file": path | "generated": size, "content_type": …,
//        "headers": [[name, value], …], "chunked": false, "stall_after": bytes, "hold": gate name}
//       "generated": a body of that many bytes made piece by piece (byte i is (i * 131) % 251);
//       "hold": the head waits until that gate opens.
//   {"hold_account": {"path": …, "gate": name}}  → {"ok": true}
//       the relay's next answer to that account path is worked out and then held behind the gate
//   {"expire_access_tokens": true}  → {"ok": true}   every access token issued so far is refused as expired
//   {"wait": name}     → {"ok": true|false}   once an answer waits behind the gate (10 s at most)
//   {"open": name}     → {"ok": true}
//   {"requests": site} → {"requests": [[method, target, peer address], …]}
//   {"proxy": {"kind": "tinyproxy"|"microsocks", "outgoing": address}} → {"port": n}
//       a real proxy on loopback that connects out from `outgoing`, so that a site sees who carried a request
// An unknown or malformed command is answered {"error": text}. Ends when standard input closes.
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_relay.h"
#include "support/fake_relay_auth.h"
#include "support/fake_server.h"
#include "support/proxies.h"
#include "support/temp_dir.h"
#include "tessera/build_config.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace tessera::testing;

class Peers {
 public:
  Peers() : shop_({.routed_hosts = {tessera::build::kShopHost}}), site_({.routed_hosts = {tessera::build::kSiteHost}}) {
    seed_road_accounts(accounts_, {"gpt-5.1-codex", "gpt-5.1"});
    accounts_.install(relay_);
  }

  Json handle(const Json& command) {
    if (!command.is_object() || command.size() != 1) return error("one command per line");
    const auto entry = command.begin();
    const std::string name = entry.key();
    const Json& value = entry.value();
    if (name == "route") return route(value);
    if (name == "hold_account") {
      gates_[value.at("gate").get<std::string>()] = accounts_.hold(value.at("path").get<std::string>());
      return ok();
    }
    if (name == "expire_access_tokens") {
      accounts_.expire_access_tokens();
      return ok();
    }
    if (name == "wait") return Json{{"ok", gate(value.get<std::string>())->wait_for_waiting(1)}};
    if (name == "open") {
      gate(value.get<std::string>())->open();
      return ok();
    }
    if (name == "requests") return requests(server(value.get<std::string>()));
    if (name == "proxy") return proxy(value);
    return error("unknown command " + name);
  }

  void stop() {
    relay_.stop();
    shop_.stop();
    site_.stop();
  }

 private:
  static Json ok() { return Json{{"ok", true}}; }
  static Json error(const std::string& text) { return Json{{"error", text}}; }

  FakeServer& server(const std::string& site) {
    if (site == "relay") return relay_;
    if (site == "shop") return shop_;
    if (site == "site") return site_;
    throw std::invalid_argument("unknown site " + site);
  }

  std::shared_ptr<Gate>& gate(const std::string& name) {
    auto& gate = gates_[name];
    if (!gate) gate = std::make_shared<Gate>();
    return gate;
  }

  Json route(const Json& args) {
    const Json& r = args.at("reply");
    Reply reply;
    reply.status = r.value("status", 200);
    reply.content_type = r.value("content_type", std::string("application/octet-stream"));
    if (r.contains("body")) reply.body = r["body"].get<std::string>();
    if (r.contains("file")) reply.body = read_file(r["file"].get<std::string>());
    if (r.contains("generated")) {
      reply.generated =
          GeneratedBody{r["generated"].get<std::size_t>(), [](std::size_t offset, char* out, std::size_t n) {
                          for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((offset + i) * 131 % 251);
                        }};
    }
    for (const auto& header : r.value("headers", Json::array())) {
      reply.headers.emplace_back(header.at(0).get<std::string>(), header.at(1).get<std::string>());
    }
    reply.chunked = r.value("chunked", false);
    if (r.contains("stall_after")) reply.stall_after = r["stall_after"].get<std::size_t>();
    if (r.contains("hold")) reply.hold = gate(r["hold"].get<std::string>());
    server(args.at("site").get<std::string>())
        .set(args.value("method", std::string("GET")), args.at("path").get<std::string>(), std::move(reply));
    return ok();
  }

  static Json requests(const FakeServer& server) {
    Json seen = Json::array();
    for (const auto& r : server.requests()) seen.push_back(Json::array({r.method, r.target, r.remote_addr}));
    return Json{{"requests", seen}};
  }

  Json proxy(const Json& args) {
    const std::string kind = args.at("kind").get<std::string>();
    if (kind != "tinyproxy" && kind != "microsocks") return error("unknown proxy " + kind);
    proxies_.push_back(std::make_unique<ProxyProcess>(
        kind == "tinyproxy" ? ProxyProcess::Kind::Tinyproxy : ProxyProcess::Kind::Microsocks,
        args.at("outgoing").get<std::string>()));
    return Json{{"port", proxies_.back()->port()}};
  }

  FakeAccounts accounts_;
  FakeRelay relay_;
  FakeServer shop_;
  FakeServer site_;
  std::map<std::string, std::shared_ptr<Gate>> gates_;
  std::vector<std::unique_ptr<ProxyProcess>> proxies_;
};

}  // namespace

int main() {
  Peers peers;
  const char* connect_to = std::getenv("PATHWELL_TEST_CONNECT_TO");
  const char* ca_file = std::getenv("PATHWELL_TEST_CA_FILE");
  Json ready = Json::object();
  ready["connect_to"] = connect_to ? connect_to : "";
  ready["ca_file"] = ca_file ? ca_file : "";
  ready["hosts"] = Json{
      {"relay", tessera::build::kRelayHost}, {"shop", tessera::build::kShopHost}, {"site", tessera::build::kSiteHost}};
  std::cout << ready.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json answer;
    try {
      answer = peers.handle(Json::parse(line));
    } catch (const std::exception& e) {
      answer = Json{{"error", e.what()}};
    }
    std::cout << answer.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
  }
  peers.stop();
  return 0;
}
