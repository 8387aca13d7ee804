// Digests as the records and checks write them.
#pragma once

#include <string>
#include <string_view>

namespace tessera::util {

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace tessera::util
