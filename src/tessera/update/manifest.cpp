/*
 * Parses the update manifest text strictly, with bounded nesting depth, into an UpdateManifest. It
 * requires a version text and a platforms object, and takes optional notes and pub_date plus this
 * build's platform entry when one exists. Each check returns a message at the first member of the
 * wrong type. The rest builds the manifest endpoint from the build's site host and checks an
 * installer address against that host and the version's downloads folder.
 */
#include "tessera/update/manifest.h"

#include <algorithm>

#include "tessera/build_config.h"
#include "tessera/util/strict_json.h"

namespace tessera::update {

namespace {

using Json = nlohmann::ordered_json;

// Null when the key is absent; otherwise a pointer into `object`, valid only while `object` lives.
const Json* member(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A member that may be absent or null, or else must be a text.
util::Result<std::optional<std::string>> optional_text(const Json& object, const char* key) {
  const Json* value = member(object, key);
  // Absent and null give the same empty optional, so "notes": null parses exactly like a manifest
  // without notes.
  if (!value || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return util::fail(std::string(key) + " is not a text");
  return std::optional<std::string>(value->get<std::string>());
}

bool is_version_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

util::Result<UpdateManifest> parse_update_manifest(std::string_view text) {
  auto parsed = util::parse_json_strict(text, kManifestMaxDepth);
  if (!parsed) return util::Err(std::move(parsed).error());
  const Json& root = *parsed;
  if (!root.is_object()) return util::fail("the manifest is not an object");

  UpdateManifest manifest;
  const Json* version = member(root, "version");
  if (!version || !version->is_string()) return util::fail("no version text");
  manifest.version = version->get<std::string>();
  auto notes = optional_text(root, "notes");
  if (!notes) return util::Err(std::move(notes).error());
  manifest.notes = std::move(*notes);
  auto pub_date = optional_text(root, "pub_date");
  if (!pub_date) return util::Err(std::move(pub_date).error());
  manifest.pub_date = std::move(*pub_date);

  const Json* platforms = member(root, "platforms");
  if (!platforms || !platforms->is_object()) return util::fail("no platforms object");
  const Json* entry = member(*platforms, kManifestPlatform);
  // Having no entry for this platform is not an error: the manifest is returned with `entry` left
  // unset.
  if (!entry) return manifest;
  if (!entry->is_object()) return util::fail("the platform entry is not an object");
  const Json* url = member(*entry, "url");
  const Json* signature = member(*entry, "signature");
  if (!url || !url->is_string() || !signature || !signature->is_string()) return util::fail("no url or signature text");
  auto address = net::parse_url(url->get_ref<const std::string&>());
  if (!address) return util::fail("the installer address does not parse");
  manifest.entry = PlatformEntry{std::move(*address), signature->get<std::string>()};
  return manifest;
}

std::optional<net::Url> update_manifest_endpoint() {
  return net::parse_url(std::string("https://") + build::kSiteHost + build::kUpdateManifestPath);
}

bool is_trusted_installer_url(const net::Url& url, std::string_view version) {
  const std::string prefix = std::string(kDownloadsPrefix) + std::string(version) + "/";
  // An absent port counts as 443, so an explicit 443 passes and any other port is refused.
  if (url.scheme != "https" || url.host != build::kSiteHost || url.port.value_or(443) != 443) return false;
  if (!url.username.empty() || !url.password.empty() || url.query || url.fragment) return false;
  // Letters, digits, '+', '-' and '.' only, so the version cannot put a '/' into the prefix;
  // "1.2.0" gives kDownloadsPrefix + "1.2.0/".
  if (version.empty() || !std::all_of(version.begin(), version.end(), is_version_char)) return false;
  const std::string path = url.pathname();
  // No '/' after the prefix: one file directly in the version folder, so prefix + "sub/x.deb" is
  // refused.
  if (!path.starts_with(prefix) || path.find('/', prefix.size()) != std::string::npos) return false;
  return path.size() > kInstallerSuffix.size() - 1 && path.ends_with(kInstallerSuffix);
}

}  // namespace tessera::update
