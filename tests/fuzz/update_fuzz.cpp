// The update manifest, minisign and the package: the manifest, the public-key and signature files, a check
// of package bytes (before a first NUL) against a signature text (after it) with a fixed key, and the
// version a Debian package declares.
#include "fuzz_input.h"
#include "tessera/update/deb_package.h"
#include "tessera/update/manifest.h"
#include "tessera/update/signature.h"

using namespace tessera;
using namespace tessera::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto manifest = parse_update_manifest(text); manifest && manifest->entry) {
    (void)is_trusted_installer_url(manifest->entry->url, manifest->version);
  }
  if (const auto version = deb_package_version(text)) {
    fuzz::require(!version->empty() && version->find('\n') == std::string::npos, "a version of one line");
  }
  (void)parse_minisign_public_key(text);
  (void)parse_minisign_signature(text);
  (void)decode_base64_text(text);
  // A key pair made for this target only; its secret half was never kept.
  static constexpr std::string_view kKey =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQTZDM0QxQzA0OEZDQUVGNApSV1QwcnZ4SXdOSERwdDFodVBvM2s3VGZuRlZm"
      "UHJqWldPb2pnNWNzaUs0cmQ0ZHQvcHJTNzFGNwo=";
  const auto [bytes, signature] = fuzz::split_at(text, '\0');
  (void)verify_update_signature(bytes, signature, "0.2.0", kKey);
  return 0;
}
