/*
 * Builds the program's fixed configuration from build-time constants and offers helpers for the
 * content security policy. `assemble` fills one `AppConfig` record, and `app_config` keeps that
 * record for the whole run. `script_hash_source` turns a script's bytes into a policy source, and
 * `policy_with_script_hashes` appends such sources to the policy's `script-src` directive.
 */
#include "tessera/app/app_config.h"

#include <cstdio>

#include <sodium.h>

#include "tessera/build_config.h"

namespace tessera::app {

namespace {

SemanticVersion parse_version(const char* text) {
  SemanticVersion v;
  // Fields that do not parse keep their zero defaults, so "1.2" gives 1.2.0 and a text without
  // leading digits gives 0.0.0.
  std::sscanf(text, "%u.%u.%u", &v.major, &v.minor, &v.patch);
  return v;
}

AppConfig assemble() {
  AppConfig c;
  c.product_name = build::kProductName;
  c.version_text = build::kVersion;
  c.version = parse_version(build::kVersion);
  c.description = build::kDescription;
  c.project_name = build::kProjectName;
  c.identifier = build::kAppId;

  WindowConfig& w = c.main_window;
  w.label = build::kMainWindowLabel;
  w.page = "index.html";
  w.title = build::kProductName;
  w.width = build::kWindowWidth;
  w.height = build::kWindowHeight;
  w.min_width = build::kWindowMinWidth;
  w.min_height = build::kWindowMinHeight;

  c.content_security_policy = build::kContentSecurityPolicy;
  // The updater gets exactly one endpoint, the manifest address built from the site host.
  c.updater.endpoints = {update_manifest_address()};
  c.updater.pubkey = build::kUpdatePublicKey;
  c.updater.install_mode = build::kUpdateInstallMode;
  c.packaging_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                       "icons/icon.ico"};
  return c;
}

}  // namespace

const AppConfig& app_config() {
  // A function-local static is built on the first call only, and C++ makes concurrent first calls
  // wait for that one build.
  static const AppConfig config = assemble();
  return config;
}

std::string update_manifest_address() {
  return std::string("https://") + build::kSiteHost + build::kUpdateManifestPath;
}

std::string script_hash_source(const void* data, std::size_t size) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, static_cast<const unsigned char*>(data), size);
  // The length counts the terminating NUL: a 32-byte digest takes 44 Base64 characters plus one.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

std::string policy_with_script_hashes(const std::string& policy, const std::vector<std::string>& script_hashes) {
  if (script_hashes.empty()) return policy;
  std::string extra;
  for (const std::string& h : script_hashes) extra += " " + h;
  const std::string directive = "script-src ";
  // Only the first occurrence of "script-src " is extended; a policy without it is returned
  // unchanged.
  std::size_t at = policy.find(directive);
  if (at == std::string::npos) return policy;
  std::size_t end = policy.find(';', at);
  if (end == std::string::npos) end = policy.size();
  std::string out = policy;
  // Inserting before the ';' keeps existing sources, e.g. "script-src 'self'; img-src x" with hash
  // H becomes "script-src 'self' H; img-src x".
  out.insert(end, extra);
  return out;
}

}  // namespace tessera::app
