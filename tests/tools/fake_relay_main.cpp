// The fake relay with its account endpoints as a process of its own, for scripts that drive the program
// from outside: `fake-relay [model ...]`. Prints one line {"connect_to": …, "ca_file": …} with the test-build settings that reach it,
// serves until standard input closes, then prints one line with what it saw:
// {"requests": [[method, target], …], "issued_refresh": […], "revoked": […], "live_refresh": […],
//  "responses": [{"key", "status", "model", "prompt", "headers"}, …], "all_requests": [[method, target], …]}
// ("requests" are those of the account side, "responses" the calls of /v1/responses, "all_requests" every
// request that reached the relay, unknown paths included).
//
// Seeded with the users alice@example.com (password "correct horse", balance 12.5) and carol@example.com
// (password "battery staple", second factor "246810"), the key groups 3 "云栈公开" (openai) and 4 "Claude" (anthropic), the redeem code "GIFT-10" (10), and for every key the
// relay creates the models named on the command line (default: gpt-5.1-codex and gpt-5.1).
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_process.h"
#include "support/fake_relay.h"
#include "support/fake_relay_auth.h"
#include "support/fake_relay_responses.h"

int main(int argc, char** argv) {
  using tessera::testing::FakeAccounts;
  using Json = nlohmann::ordered_json;

  FakeAccounts accounts;
  accounts.add_user("alice@example.com", "correct horse");
  accounts.add_user("carol@example.com", "battery staple", "246810");
  accounts.add_group(3, "云栈公开", "openai");
  accounts.add_group(4, "Claude", "anthropic");
  accounts.add_redeem_code("GIFT-10", 10);
  std::vector<std::string> models(argv + 1, argv + argc);
  if (models.empty()) models = {"gpt-5.1-codex", "gpt-5.1"};
  accounts.set_models_for_new_keys(models);
  tessera::testing::FakeRelay relay;
  accounts.install(relay);
  tessera::testing::FakeResponses responses(accounts);
  responses.install(relay);

  tessera::testing::announce_and_serve_until_input_closes();
  relay.stop();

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
  std::cout << seen.dump() << std::endl;
  return 0;
}
