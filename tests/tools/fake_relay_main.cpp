// The fake relay with its account endpoints as a process of its own, for scripts that drive the program
// from outside: `fake-relay [model ...]`. Prints one line {"connect_to": …, "ca_file": …} with the test-build settings that reach it,
// serves until standard input closes, then prints one line with what it saw:
// {"requests": [[method, target], …], "issued_refresh": […], "revoked": […], "live_refresh": […]}.
//
// Seeded with the users alice@example.com (password "correct horse", balance 12.5) and carol@example.com
// (password "battery staple", second factor "246810"), the key groups 3 "云栈公开" (openai) and 4 "Claude" (anthropic), the redeem code "GIFT-10" (10), and for every key the
// relay creates the models named on the command line (default: gpt-5.1-codex and gpt-5.1).
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_relay.h"
#include "support/fake_relay_auth.h"

int main(int argc, char** argv) {
  using tessera::testing::FakeAccounts;
  using Json = nlohmann::ordered_json;

  FakeAccounts accounts;
  std::vector<std::string> models(argv + 1, argv + argc);
  if (models.empty()) models = {"gpt-5.1-codex", "gpt-5.1"};
  tessera::testing::seed_road_accounts(accounts, models);
  tessera::testing::FakeRelay relay;
  accounts.install(relay);

  const char* connect_to = std::getenv("PATHWELL_TEST_CONNECT_TO");
  const char* ca_file = std::getenv("PATHWELL_TEST_CA_FILE");
  Json ready = Json::object();
  ready["connect_to"] = connect_to ? connect_to : "";
  ready["ca_file"] = ca_file ? ca_file : "";
  std::cout << ready.dump() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
  }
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
  std::cout << seen.dump() << std::endl;
  return 0;
}
