/*
 * Computes SHA-256 digests with libsodium and writes them as hexadecimal text, either in one call
 * over all the bytes or piece by piece through a Sha256Hasher, which resets itself after each
 * digest.
 */
#include "tessera/util/digest.h"

namespace tessera::util {
namespace {

std::string hex_of(const unsigned char (&digest)[crypto_hash_sha256_BYTES]) {
  // Two hex digits per digest byte, plus one byte for the terminator that sodium_bin2hex writes.
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex_of(digest);
}

Sha256Hasher::Sha256Hasher() { crypto_hash_sha256_init(&state_); }

void Sha256Hasher::add(std::string_view piece) {
  crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

std::string Sha256Hasher::hex_digest() {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state_, digest);
  // libsodium's final step does not leave the state ready for more input, so it is initialised
  // again here before any later add.
  crypto_hash_sha256_init(&state_);
  return hex_of(digest);
}

}  // namespace tessera::util
