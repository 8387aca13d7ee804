// Digests as the records and checks write them.
#pragma once

#include <sodium.h>

#include <string>
#include <string_view>

namespace tessera::util {

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The same digest over bytes that arrive in pieces.
class Sha256Hasher {
 public:
  Sha256Hasher();

  void add(std::string_view piece);
  // The digest of every piece added since the start or the last `hex_digest`, after which the hasher
  // starts over.
  std::string hex_digest();

 private:
  crypto_hash_sha256_state state_{};
};

}  // namespace tessera::util
