// The maker's web site as the update check and installation meet it, on loopback over TLS and reached at
// the built-in address through the test build's seams: the manifest at /downloads/assistant/latest.json
// and each release's package at /downloads/assistant/<version>/pathwell_<Debian version>_amd64.deb.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_server.h"

namespace tessera::testing {

class FakeUpdateSite {
 public:
  static constexpr const char* kManifestPath = "/downloads/assistant/latest.json";

  FakeUpdateSite();

  // "pathwell_<Debian version>_amd64.deb" as scripts/release.sh names it, its path on the site and its
  // https address.
  static std::string package_name(const std::string& version);
  static std::string package_path(const std::string& version);
  static std::string package_url(const std::string& version);

  // The manifest that announces `version` with this installer address and signature file (Base64-encoded
  // into the manifest as the release feed writes it).
  static nlohmann::ordered_json manifest(const std::string& version, const std::string& url,
                                         const std::string& signature_file,
                                         const std::optional<std::string>& notes = std::nullopt);

  // Serves the package at its release address and announces it.
  void publish(const std::string& version, const std::string& package, const std::string& signature_file,
               const std::optional<std::string>& notes = std::nullopt);
  // Answers the manifest address with this text (any shape at all).
  void set_manifest_text(std::string text);

  FakeServer& server() { return server_; }

 private:
  FakeServer server_;
};

}  // namespace tessera::testing
