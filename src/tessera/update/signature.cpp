/*
 * Verifies update packages against minisign signatures whose key and signature files arrive as
 * Base64 text. verify_update_signature chains the steps: decode the key text, parse the key file,
 * decode the signature text, parse the signature file, run verify_minisign, and finally compare
 * the trusted comment with trusted_comment_for(version). Each failing step returns its own message
 * constant. libsodium is initialised once through sodium_ready, before any Base64 decoding or
 * verification touches it.
 */
#include "tessera/update/signature.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "tessera/build_config.h"
#include "tessera/util/strict_json.h"
#include "tessera/util/utf8.h"

namespace tessera::update {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodium_ready() {
  // The function-local static runs sodium_init once, even across threads. If that call fails,
  // every later decode and verification fails as well.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Strict standard Base64; none for anything else, white space included.
std::optional<std::vector<std::uint8_t>> base64_bytes(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // Each 4 Base64 characters give at most 3 bytes, plus slack. A 64-byte global signature is 88
  // characters, so it gets a 69-byte buffer and ends up resized to 64.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // A null ignore set means white space stops the decoder. The end-pointer check then rejects any
  // text left undecoded.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The file's lines without their line feeds (and a carriage return before one, as minisign trims it).
// A final line feed ends the last line; nothing but empty lines may follow the expected ones.
std::optional<std::vector<std::string_view>> lines(std::string_view file, std::size_t expected) {
  std::vector<std::string_view> out;
  while (!file.empty()) {
    const std::size_t lf = file.find('\n');
    std::string_view line = file.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    file.remove_prefix(lf + 1);
  }
  while (out.size() > expected && out.back().empty()) out.pop_back();
  if (out.size() != expected) return std::nullopt;
  return out;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, const std::vector<std::uint8_t>& from, std::size_t offset) {
  // The caller must guarantee offset + N <= from.size(). The size checks before each call ensure
  // it.
  std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(offset), N, to.begin());
}

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

util::Result<std::string> decode_base64_text(std::string_view text) {
  // The decoded file must be valid UTF-8 before its lines are split. Any failure here, trimming
  // and Base64 included, reports kSignatureTextInvalid.
  const auto bytes = base64_bytes(util::trim_unicode_space(text));
  if (!bytes) return util::fail(kSignatureTextInvalid);
  std::string decoded(bytes->begin(), bytes->end());
  if (!util::is_valid_utf8(decoded)) return util::fail(kSignatureTextInvalid);
  return decoded;
}

std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view file) {
  const auto parts = lines(file, 2);
  if (!parts || !(*parts)[0].starts_with(kUntrustedPrefix)) return std::nullopt;
  const auto key = base64_bytes((*parts)[1]);
  // 42 bytes is the "Ed" tag (2), the key id (8) and the Ed25519 key (32).
  if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd') return std::nullopt;
  MinisignPublicKey out;
  copy_into(out.key_id, *key, 2);
  copy_into(out.key, *key, 10);
  return out;
}

std::optional<MinisignSignature> parse_minisign_signature(std::string_view file) {
  const auto parts = lines(file, 4);
  if (!parts || !(*parts)[0].starts_with(kUntrustedPrefix) || !(*parts)[2].starts_with(kTrustedPrefix)) {
    return std::nullopt;
  }
  const auto signature = base64_bytes((*parts)[1]);
  const auto global = base64_bytes((*parts)[3]);
  // 74 bytes is the algorithm tag (2), the key id (8) and the signature (64). The global signature
  // alone is 64 bytes.
  if (!signature || signature->size() != 74 || !global || global->size() != 64) return std::nullopt;
  MinisignSignature out;
  if ((*signature)[0] != 'E') return std::nullopt;
  if ((*signature)[1] == 'd') {
    out.form = SignatureForm::Legacy;
  } else if ((*signature)[1] == 'D') {
    out.form = SignatureForm::Prehashed;
  } else {
    return std::nullopt;
  }
  copy_into(out.key_id, *signature, 2);
  copy_into(out.signature, *signature, 10);
  // Taken verbatim after the prefix. lines has already removed a trailing carriage return.
  out.trusted_comment = std::string((*parts)[2].substr(kTrustedPrefix.size()));
  copy_into(out.global_signature, *global, 0);
  return out;
}

bool verify_minisign(std::string_view bytes, const MinisignPublicKey& key, const MinisignSignature& signature) {
  if (!sodium_ready() || signature.key_id != key.key_id) return false;
  if (signature.form == SignatureForm::Prehashed) {
    // crypto_generichash with BYTES_MAX output and no key is the BLAKE2b-512 hash that the
    // Prehashed form signs.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    if (crypto_generichash(hash.data(), hash.size(), bytes_of(bytes), bytes.size(), nullptr, 0) != 0 ||
        crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data()) != 0) {
      return false;
    }
  } else if (crypto_sign_verify_detached(signature.signature.data(), bytes_of(bytes), bytes.size(), key.key.data()) !=
             0) {
    return false;
  }
  // The signature bytes followed by the trusted comment: the global signature binds the comment to
  // this signature, so the comment cannot be swapped.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  return crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(), global_message.size(),
                                     key.key.data()) == 0;
}

std::string trusted_comment_for(std::string_view version) {
  return std::string(build::kProjectName) + " " + std::string(version);
}

util::Status verify_update_signature(std::string_view bytes, std::string_view signature_text,
                                     std::string_view version) {
  return verify_update_signature(bytes, signature_text, version, build::kUpdatePublicKey);
}

util::Status verify_update_signature(std::string_view bytes, std::string_view signature_text, std::string_view version,
                                     std::string_view public_key_text) {
  // The key is decoded and parsed before the signature text is touched. A bad key therefore
  // reports its error even when the signature text is also bad.
  auto key_file = decode_base64_text(public_key_text);
  if (!key_file) return util::Err(std::move(key_file).error());
  const auto key = parse_minisign_public_key(*key_file);
  if (!key) return util::fail(kPublicKeyUnavailable);
  auto signature_file = decode_base64_text(signature_text);
  if (!signature_file) return util::Err(std::move(signature_file).error());
  const auto signature = parse_minisign_signature(*signature_file);
  if (!signature) return util::fail(kSignatureInvalid);
  if (!verify_minisign(bytes, *key, *signature)) return util::fail(kVerificationFailed);
  // Compared only after verify_minisign has checked the global signature, so the comment being
  // compared is one the key holder signed.
  if (signature->trusted_comment != trusted_comment_for(version)) return util::fail(kVerificationFailed);
  return {};
}

}  // namespace tessera::update
