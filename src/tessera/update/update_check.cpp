#include "tessera/update/update_check.h"

#include "tessera/net/http_client.h"
#include "tessera/update/manifest.h"
#include "tessera/update/semver.h"

namespace tessera::update {

namespace {

using Json = nlohmann::ordered_json;

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The manifest from the site; none on any failure (no answer, a status other than 2xx, redirects
// included, a body cut short or over the cap, a manifest that does not read).
std::optional<UpdateManifest> fetch_manifest(const net::HttpClient& client, const net::Url& endpoint) {
  net::HttpRequest request;
  request.url = endpoint.href();
  request.timeout = kManifestTimeout;
  request.body_cap = kManifestMaxBytes;
  auto answer = client.send(request);
  if (!answer || !net::is_success(answer->status) || answer->body_error) return std::nullopt;
  auto manifest = parse_update_manifest(answer->body);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

}  // namespace

Json serialize_update_info(const UpdateInfo& info) {
  Json json = Json::object();
  json["currentVersion"] = info.current_version;
  json["available"] = info.available;
  json["version"] = text_or_null(info.version);
  json["notes"] = text_or_null(info.notes);
  return json;
}

util::Result<UpdateCheck> check_for_update(const net::ProxySetting& proxy, std::string_view current_version) {
  auto client = net::build_http_client(proxy);
  if (!client) return util::fail(net::client_error_message(client.error()));
  const std::optional<net::Url> endpoint = update_manifest_endpoint();
  if (!endpoint) return util::fail(kEndpointUnavailable);

  const std::optional<UpdateManifest> manifest = fetch_manifest(*client, *endpoint);
  if (!manifest) return util::fail(kCheckFailed);
  UpdateCheck check;
  check.info.current_version = std::string(current_version);
  // A release without a build for this platform is no update, whatever version it announces.
  if (!manifest->entry) return check;
  if (!parse_semver(manifest->version) || !parse_semver(current_version)) return util::fail(kCheckFailed);
  // Newer as dpkg will see the packages: what is offered here installs as an upgrade.
  if (compare_release_versions(manifest->version, current_version) <= 0) return check;
  const PlatformEntry& entry = *manifest->entry;
  if (!is_trusted_installer_url(entry.url, manifest->version)) return util::fail(kSourceRejected);
  check.info.available = true;
  check.info.version = manifest->version;
  check.info.notes = manifest->notes;
  check.pending = PendingUpdate{manifest->version, manifest->notes, entry.url, entry.signature};
  return check;
}

}  // namespace tessera::update
