// The fake relay with its account endpoints as a process of its own, for scripts that drive the program
// from outside: `fake-relay [model ...]`. Prints one line {"connect_to": …, "ca_file": …} with the test-build settings
// that reach it, serves until standard input closes, then prints one line with what it saw (and the same line, so far,
// for every line read meanwhile; a line that is one of these commands is carried out first:
// {"expire_second_factor_sessions": true} every pending second-factor sign-in runs out;
// {"set_user_status": [user id, "active" | "disabled"]}):
// {"requests": [[method, target], …], "issued_refresh": […], "revoked": […], "live_refresh": […],
//  "responses": [{"key", "status", "model", "prompt", "headers"}, …], "all_requests": [[method, target], …]}
// ("requests" are those of the account side, "responses" the calls of /v1/responses, "all_requests" every
// request that reached the relay, unknown paths included; "services": per service, the requests, the TCP
// connections that carried them and the TLS handshakes, resumed ones apart). The shop's host answers its
// health address, for the connection check.
//
// Seeded with the users alice@example.com (password "correct horse", balance 12.5) and carol@example.com
// (password "battery staple", second factor "246810"), the key groups 3 "云栈公开" (openai) and 4 "Claude" (anthropic),
// the redeem code "GIFT-10" (10), and for every key the relay creates the models named on the command line (default:
// gpt-5.1-codex and gpt-5.1).
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_process.h"
#include "support/fake_relay.h"
#include "support/fake_relay_auth.h"
#include "support/fake_relay_responses.h"
#include "tessera/build_config.h"

int main(int argc, char** argv) {
  using tessera::testing::FakeAccounts;
  using Json = nlohmann::ordered_json;

  FakeAccounts accounts;
  std::vector<std::string> models(argv + 1, argv + argc);
  if (models.empty()) models = {"gpt-5.1-codex", "gpt-5.1"};
  tessera::testing::seed_road_accounts(accounts, models);
  tessera::testing::FakeRelay relay;
  accounts.install(relay);
  tessera::testing::FakeResponses responses(accounts);
  responses.install(relay);
  tessera::testing::FakeServer shop({.routed_hosts = {tessera::build::kShopHost}});
  shop.set("GET", "/health", tessera::testing::Reply::json(200, R"({"status":"ok"})"));

  // What the fakes saw so far.
  const auto seen_so_far = [&] {
    Json seen = Json::object();
    seen["requests"] = Json::array();
    for (const auto& r : accounts.requests()) seen["requests"].push_back(Json::array({r.method, r.target}));
    seen["issued_refresh"] = accounts.issued_refresh_tokens();
    seen["revoked"] = Json::array();
    for (const auto& t : accounts.revoked_refresh_tokens()) seen["revoked"].push_back(t);
    seen["live_refresh"] = Json::array();
    for (const auto& t : accounts.issued_refresh_tokens()) {
      if (accounts.refresh_token_live(t)) seen["live_refresh"].push_back(t);
    }
    seen["responses"] = Json::array();
    for (const auto& call : responses.calls()) {
      Json entry = Json::object();
      entry["key"] = call.key;
      entry["status"] = call.status;
      entry["model"] = call.model;
      entry["prompt"] = call.prompt;
      entry["headers"] = call.headers;
      seen["responses"].push_back(std::move(entry));
    }
    seen["all_requests"] = Json::array();
    for (const auto& r : relay.requests()) seen["all_requests"].push_back(Json::array({r.method, r.target}));
    seen["services"] = Json::object();
    const std::pair<const char*, const tessera::testing::FakeServer*> services[] = {{"relay", &relay}, {"shop", &shop}};
    for (const auto& [name, server] : services) {
      seen["services"][name] = {{"requests", server->total_count()},
                                {"connections", server->connections_used()},
                                {"tls_handshakes", server->tls_handshakes()},
                                {"tls_resumed", server->tls_resumptions()}};
    }
    return seen;
  };

  tessera::testing::announce();
  for (std::string line; std::getline(std::cin, line);) {
    const Json command = Json::parse(line, nullptr, false);
    if (command.is_object() && command.contains("expire_second_factor_sessions")) {
      accounts.expire_second_factor_sessions();
    } else if (command.is_object() && command.contains("set_user_status")) {
      const Json& change = command["set_user_status"];
      accounts.set_user_status(change.at(0).get<std::int64_t>(), change.at(1).get<std::string>());
    }
    std::cout << seen_so_far().dump() << std::endl;
  }
  relay.stop();
  shop.stop();
  std::cout << seen_so_far().dump() << std::endl;
  return 0;
}
