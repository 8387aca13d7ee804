// The fake relay as a process of its own for the automatic-configuration road through bridge-driver.
// Prints one line {"connect_to": …, "ca_file": …} with the test-build settings that reach it, serves
// until standard input closes, then prints one line {"requests": [[method, target], …]}.
//
// Seeded with the users alice@example.com (password "correct horse") and carol@example.com (password
// "battery staple", second factor "246810"), the key groups 3 "云栈公开" (openai) and 4 "Claude"
// (anthropic), and for every key the relay creates the models gpt-5.5, gpt-6-sol and one the built-in
// catalogue does not know.
#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_relay.h"
#include "support/fake_relay_auth.h"

int main() {
  using tessera::testing::FakeAccounts;
  using Json = nlohmann::ordered_json;

  FakeAccounts accounts;
  accounts.add_user("alice@example.com", "correct horse");
  accounts.add_user("carol@example.com", "battery staple", "246810");
  accounts.add_group(3, "云栈公开", "openai");
  accounts.add_group(4, "Claude", "anthropic");
  accounts.set_models_for_new_keys({"gpt-5.5", "gpt-6-sol", "vendor-model-x"});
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
  std::cout << seen.dump() << std::endl;
  return 0;
}
