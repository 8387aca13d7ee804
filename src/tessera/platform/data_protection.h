// Protecting data for the current user: a per-user 32-byte master key kept in the desktop's Secret Service
// (the keyring), and each blob sealed with XChaCha20-Poly1305 under that key, with the caller's entropy
// bound in as associated data. Nothing is ever prompted for: a keyring that is locked, missing or not
// reachable makes the call fail, and there is no fallback that leaves data unprotected.
#pragma once

#include <span>
#include <string_view>

#include "tessera/platform/secure_memory.h"
#include "tessera/util/result.h"

namespace tessera::platform {

enum class ProtectionError {
  Unavailable,  // no usable keyring, no master key, or the blob does not open with this key and entropy
};

// The keyring entry of the master key: items of this schema carrying this attribute.
inline constexpr const char* kMasterKeyAttribute = "purpose";
inline constexpr const char* kMasterKeyPurpose = "remembered-sign-in";
const char* master_key_schema_name();

// Seals `plaintext` with the master key, creating that key in the default collection on first use.
util::Result<SecureBytes, ProtectionError> protect_data(std::span<const unsigned char> plaintext,
                                                        std::string_view entropy);

// Opens a blob made by protect_data with the same entropy. Never creates a key.
util::Result<SecureBytes, ProtectionError> unprotect_data(std::span<const unsigned char> blob,
                                                          std::string_view entropy);

}  // namespace tessera::platform
