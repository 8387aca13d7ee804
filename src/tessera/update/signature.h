// minisign signatures of update packages, verified with libsodium against the public key built into the
// program. The key text and the manifest's signature text are both standard Base64 of a whole minisign
// file (the key file as `minisign -G` writes it, the signature file as `minisign -S` writes it).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessera/update/update_messages.h"
#include "tessera/util/result.h"

namespace tessera::update {

// Trims white space at both ends, decodes standard padded Base64 (canonical padding, no stray bits) and
// requires UTF-8; fails with kSignatureTextInvalid.
util::Result<std::string> decode_base64_text(std::string_view text);

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class SignatureForm {
  Legacy,     // "Ed": the signature covers the file itself
  Prehashed,  // "ED": the signature covers the file's BLAKE2b-512 hash
};

struct MinisignSignature {
  SignatureForm form = SignatureForm::Prehashed;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// "untrusted comment: …" then the Base64 of "Ed", the key id and the Ed25519 key.
std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view file);
// "untrusted comment: …", the Base64 signature line, "trusted comment: …", the Base64 global signature.
std::optional<MinisignSignature> parse_minisign_signature(std::string_view file);

// minisign's rules: the key ids match, the signature verifies over the bytes (or their hash), and the
// global signature verifies over the signature followed by the trusted comment.
bool verify_minisign(std::string_view bytes, const MinisignPublicKey& key, const MinisignSignature& signature);

// The trusted comment of a package signed for `version`, as scripts/release.sh writes it: "pathwell <version>".
std::string trusted_comment_for(std::string_view version);

// Checks the package against the signature text of the manifest with the built-in update key, and that the
// signature was made for the announced `version`: its trusted comment (covered by the global signature)
// must be exactly trusted_comment_for(version), so that a package signed for another release (an older
// one, a test build) is never taken for this one.
util::Status verify_update_signature(std::string_view bytes, std::string_view signature_text, std::string_view version);
// The same with a key text of the caller's (Base64 of a public-key file).
util::Status verify_update_signature(std::string_view bytes, std::string_view signature_text, std::string_view version,
                                     std::string_view public_key_text);

}  // namespace tessera::update
