/*
 * Serves the update check's manifest and the release packages from one FakeServer routed for
 * build::kSiteHost. package_name, package_path and package_url derive a release's file name, path
 * and https address from its version. manifest builds the announcing JSON, and publish registers
 * the package bytes at their path and then answers the manifest path with a manifest pointing at
 * that package. set_manifest_text lets a test put any text at the manifest path, well-formed or
 * not.
 */
#include "support/fake_update_site.h"

#include "support/update_signing.h"
#include "tessera/build_config.h"
#include "tessera/update/semver.h"

namespace tessera::testing {

FakeUpdateSite::FakeUpdateSite() : server_(FakeServer::Options{.routed_hosts = {build::kSiteHost}}) {}

std::string FakeUpdateSite::package_name(const std::string& version) {
  // The file name uses update::debian_version's spelling of the version, while package_path keeps
  // the version as given for the folder.
  return "pathwell_" + update::debian_version(version) + "_amd64.deb";
}

std::string FakeUpdateSite::package_path(const std::string& version) {
  return "/downloads/assistant/" + version + "/" + package_name(version);
}

std::string FakeUpdateSite::package_url(const std::string& version) {
  return std::string("https://") + build::kSiteHost + package_path(version);
}

nlohmann::ordered_json FakeUpdateSite::manifest(const std::string& version, const std::string& url,
                                                const std::string& signature_file,
                                                const std::optional<std::string>& notes) {
  nlohmann::ordered_json m;
  m["version"] = version;
  // Absent notes become a JSON null rather than a missing key.
  m["notes"] = notes ? nlohmann::ordered_json(*notes) : nlohmann::ordered_json(nullptr);
  m["pub_date"] = "2025-06-01T08:00:00Z";
  // Only the linux-x86_64 platform is announced, and the signature file's bytes go in
  // Base64-encoded.
  m["platforms"]["linux-x86_64"] = {{"url", url}, {"signature", base64(signature_file)}};
  return m;
}

void FakeUpdateSite::publish(const std::string& version, const std::string& package, const std::string& signature_file,
                             const std::optional<std::string>& notes) {
  server_.set("GET", package_path(version),
              Reply{.body = package, .content_type = "application/vnd.debian.binary-package"});
  // The manifest points at package_url, so a client following it comes back to this same server.
  set_manifest_text(manifest(version, package_url(version), signature_file, notes).dump());
}

void FakeUpdateSite::set_manifest_text(std::string text) {
  server_.set("GET", kManifestPath, Reply::json(200, std::move(text)));
}

}  // namespace tessera::testing
