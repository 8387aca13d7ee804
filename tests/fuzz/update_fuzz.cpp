// The update manifest and minisign: the manifest, the public-key and signature files, and a check of
// package bytes (before a first NUL) against a signature text (after it) with a fixed key.
#include "fuzz_input.h"
#include "tessera/update/manifest.h"
#include "tessera/update/signature.h"

using namespace tessera;
using namespace tessera::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto manifest = parse_update_manifest(text)) {
    (void)is_trusted_installer_url(manifest->url, manifest->version);
  }
  (void)parse_minisign_public_key(text);
  (void)parse_minisign_signature(text);
  (void)decode_base64_text(text);
  // A key pair made for this target only; its secret half was never kept.
  static constexpr std::string_view kKey =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQTZDM0QxQzA0OEZDQUVGNApSV1QwcnZ4SXdOSERwdDFodVBvM2s3VGZuRlZmUHJqWldPb2pnNWNzaUs0cmQ0ZHQvcHJTNzFGNwo=";
  const auto [bytes, signature] = fuzz::split_at(text, '\0');
  (void)verify_update_signature(bytes, signature, kKey);
  return 0;
}
