// The maker's sites and the relay as one process, for the window tests that drive the web window:
//   fake-sites [--listen ADDRESS:PORT] [model ...]
// Listens on ADDRESS:PORT (default 127.0.0.1 and a free port) for every built-in host, told apart by the
// Host header, over TLS with a test CA made at start. The window tests run it on port 443 in a private
// mount namespace whose /etc/hosts names the built-in hosts on loopback and whose system CA bundle has the
// test CA appended, so that both the program's HTTP client and the web view reach it unchanged.
//
// Prints one line when it serves: {"address", "port", "hosts": [...], "connect_to": the test build's
// connect-to entries for those hosts, "ca_file": the test CA's PEM file}. Then one line per event as it
// happens: {"event": {...}} (page reports and the sites' own records, see support/fake_sites.h).
// Reads commands, one JSON object per line, from standard input:
//   {"queue": {"host": <host>, "action": {"navigate": <address>, "how": "link"|"blank"|"open"|"assign"|
//   "top"|"frame"|"post"|"click"|"click-blank"|"back"|"reload"|"blob"|"none", "body": <the blob's text>}}}
//   {"link_forum_user": <e-mail>}    the forum answers {"loggedIn":true} for that account from now on
//   {"clear_actions": true}          drops every action still queued
//   {"requests": true}               prints {"requests": [[host, method, target], ...]}: every request so far
// When standard input closes it prints the requests the same way and ends.
//
// Accounts as fake-relay seeds them (seed_road_accounts); alice@example.com is linked on the forum,
// carol@example.com is not.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_relay_auth.h"
#include "support/fake_sites.h"
#include "support/test_ca.h"

namespace {

using Json = nlohmann::ordered_json;
std::mutex output_mutex;

void print(const Json& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  using tessera::testing::FakeAccounts;
  using tessera::testing::FakeSites;

  FakeSites::Listen listen;
  std::vector<std::string> models;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      const std::string value = argv[++i];
      const auto colon = value.rfind(':');
      if (colon == std::string::npos) {
        std::cerr << "fake-sites: --listen ADDRESS:PORT\n";
        return 2;
      }
      listen.address = value.substr(0, colon);
      listen.port = std::atoi(value.c_str() + colon + 1);
    } else {
      models.push_back(arg);
    }
  }
  if (models.empty()) models = {"gpt-5.1-codex", "gpt-5.1"};

  FakeAccounts accounts;
  tessera::testing::seed_road_accounts(accounts, models);
  std::unique_ptr<FakeSites> serving;
  try {
    serving = std::make_unique<FakeSites>(accounts, listen);
  } catch (const std::exception& e) {
    std::cerr << "fake-sites: " << e.what() << "\n";
    return 1;
  }
  FakeSites& sites = *serving;
  sites.link_forum_user("alice@example.com");
  sites.on_event([](const Json& event) { print(Json{{"event", event}}); });

  Json ready = Json::object();
  ready["address"] = listen.address;
  ready["port"] = sites.port();
  ready["hosts"] = FakeSites::hosts();
  std::string connect_to;
  for (const auto& host : FakeSites::hosts()) {
    connect_to +=
        (connect_to.empty() ? "" : ",") + host + ":443:" + listen.address + ":" + std::to_string(sites.port());
  }
  ready["connect_to"] = connect_to;
  ready["ca_file"] = tessera::testing::TestCa::shared_pem_file().string();
  print(ready);

  const auto requests = [&sites] {
    Json seen = Json::array();
    for (const auto& r : sites.requests()) {
      seen.push_back(Json::array({r.header("Host").value_or(""), r.method, r.target}));
    }
    return Json{{"requests", seen}};
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    const Json command = Json::parse(line, nullptr, false);
    if (!command.is_object()) continue;
    if (command.contains("queue") && command["queue"].is_object()) {
      const Json& queue = command["queue"];
      if (queue.contains("host") && queue["host"].is_string() && queue.contains("action")) {
        sites.queue_action(queue["host"].get<std::string>(), queue["action"]);
      }
    }
    if (command.contains("link_forum_user") && command["link_forum_user"].is_string()) {
      sites.link_forum_user(command["link_forum_user"].get<std::string>());
    }
    if (command.contains("clear_actions")) sites.clear_actions();
    if (command.contains("requests")) print(requests());
  }
  sites.on_event(nullptr);
  sites.stop();
  print(requests());
  return 0;
}
