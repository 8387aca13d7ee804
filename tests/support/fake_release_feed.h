// GitHub as the Codex installer meets it, on loopback: the releases API answering the latest release in
// GitHub's JSON shape (assets with "size", "digest" "sha256:…" and "browser_download_url"), github.com
// answering a download with 302 to a pre-signed address on the release-asset host, and that host serving
// the bytes. Each host is a FakeServer of its own, reached through the test build's seams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server.h"

namespace tessera::testing {

class FakeReleaseFeed {
 public:
  struct Asset {
    std::string name;
    std::string bytes;
  };

  FakeReleaseFeed();

  // Makes `tag` the latest release with these assets, each with its real size and digest and an address
  // on github.com that redirects to the asset host. Before any release is published the API answers 404.
  void publish(const std::string& tag, const std::vector<Asset>& assets);
  // The latest release as the API answers it (after publish); tests change it and put it back with
  // set_release, or answer anything at all with api().set(...).
  const nlohmann::json& release() const { return release_; }
  void set_release(const nlohmann::json& release);

  // "https://github.com/openai/codex/releases/download/<tag>/<name>"
  static std::string download_url(const std::string& tag, const std::string& name);
  static constexpr const char* kLatestPath = "/repos/openai/codex/releases/latest";
  // Path of an asset on the asset host.
  std::string asset_path(const std::string& name) const;

  FakeServer& api() { return api_; }
  FakeServer& web() { return web_; }
  FakeServer& assets() { return assets_; }

 private:
  FakeServer api_;
  FakeServer web_;
  FakeServer assets_;
  nlohmann::json release_;
  std::uint64_t next_id_ = 279000000;
};

}  // namespace tessera::testing
