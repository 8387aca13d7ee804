// GitHub's release API and downloads for Codex as a process of its own, for scripts that drive the program
// from outside: `fake-release-feed <tag> <file> ...` publishes the files as the assets of the latest release
// <tag>, each under its own file name with its real size and digest. Prints one line
// {"connect_to": …, "ca_file": …} with the test-build settings that reach it, serves until standard input
// closes, then prints one line with what it saw: {"requests": [[host, method, target], …]}.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_process.h"
#include "support/fake_release_feed.h"
#include "support/temp_dir.h"

int main(int argc, char** argv) {
  using Json = nlohmann::ordered_json;
  if (argc < 3) {
    std::cerr << "usage: fake-release-feed <tag> <file> ...\n";
    return 2;
  }
  std::vector<tessera::testing::FakeReleaseFeed::Asset> assets;
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path file(argv[i]);
    assets.push_back({file.filename().string(), tessera::testing::read_file(file)});
  }
  tessera::testing::FakeReleaseFeed feed;
  feed.publish(argv[1], assets);
  assets.clear();

  tessera::testing::announce_and_serve_until_input_closes();
  Json seen = Json::object();
  seen["requests"] = Json::array();
  for (auto [host, server] : {std::pair<const char*, tessera::testing::FakeServer*>{"api.github.com", &feed.api()},
                              {"github.com", &feed.web()},
                              {"release-assets.githubusercontent.com", &feed.assets()}}) {
    server->stop();
    for (const auto& r : server->requests()) seen["requests"].push_back(Json::array({host, r.method, r.target}));
  }
  std::cout << seen.dump() << std::endl;
  return 0;
}
