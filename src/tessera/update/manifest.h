// The update manifest on the maker's web site and the rule an installer address must pass.
//
// The manifest: {"version", "notes", "pub_date", "platforms": {"linux-x86_64": {"url", "signature"}}}.
// "signature" is the standard Base64 text of the whole minisign signature file of the package.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tessera/net/url.h"
#include "tessera/update/hand_over.h"
#include "tessera/util/result.h"

namespace tessera::update {

// The platform entry this build installs.
inline constexpr const char* kManifestPlatform = "linux-x86_64";
// What an installer address's file name ends with.
inline constexpr std::string_view kInstallerSuffix = kPackageSuffix;
inline constexpr std::string_view kDownloadsPrefix = "/downloads/assistant/";
// An honest manifest is a few hundred bytes; these bound one that is not.
inline constexpr std::size_t kManifestMaxBytes = 1024 * 1024;
inline constexpr std::size_t kManifestMaxDepth = 16;

// The manifest's entry for this platform.
struct PlatformEntry {
  net::Url url;           // the installer address
  std::string signature;  // as the manifest gives it; decoded only when the package is verified
};

struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<PlatformEntry> entry;  // none: the release has no build for this platform
};

// Reads a manifest strictly (one JSON value, no repeated key, no byte-order mark, nesting bounded).
// "version" must be a text, "notes" and "pub_date" a text or null when present, "platforms" an object, and
// its entry for this platform, when there is one, an object with an address and a signature text; other
// members are ignored. The error is for diagnostics.
util::Result<UpdateManifest> parse_update_manifest(std::string_view text);

// "https://<the maker's site>/downloads/assistant/latest.json", parsed; none if the built-in text were
// not an address.
std::optional<net::Url> update_manifest_endpoint();

// Whether an installer address may be downloaded for the announced version: https on port 443 of the
// maker's site, no user information, query or fragment, a version of ASCII letters, digits, "+", "-" and
// ".", and a path "/downloads/assistant/<version>/<file name>" whose file name ends with "_amd64.deb".
bool is_trusted_installer_url(const net::Url& url, std::string_view version);

}  // namespace tessera::update
