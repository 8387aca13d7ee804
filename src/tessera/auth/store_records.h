// The records of the remembered sign-in as they are written: the status file (`Marker`) says whether
// automatic sign-in is on and which protected record is current; the protected record (`Cipher`) holds the
// `Envelope` with the `SavedSession`, sealed by the store. Compact writers and strict readers, and the
// checks every session passes before it is stored or used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessera/platform/secure_memory.h"
#include "tessera/util/result.h"

namespace tessera::auth {

inline constexpr std::uint8_t STORE_SCHEMA_VERSION = 1;
inline constexpr std::size_t MAX_MARKER_FILE_BYTES = 4096;
inline constexpr std::size_t MAX_CIPHER_FILE_BYTES = 98304;
inline constexpr std::size_t MAX_ENVELOPE_BYTES = 65536;
inline constexpr std::size_t MAX_STORED_TOKEN_BYTES = 65536;
inline constexpr std::size_t MAX_PROXY_TEXT_BYTES = 4096;

// One signed-in session as remembered; also the form in which a fresh token answer travels.
struct SavedSession {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_at = 0;  // Unix seconds; 0 = unknown
  std::string proxy;             // empty = no proxy
  std::string api_origin;

  bool operator==(const SavedSession&) const = default;
};

struct Marker {
  std::uint8_t schema_version = STORE_SCHEMA_VERSION;
  std::string scope;
  bool enabled = false;
  std::optional<std::string> generation;
};

struct Cipher {
  std::uint8_t schema_version = STORE_SCHEMA_VERSION;
  std::string ciphertext;  // standard padded Base64
};

struct Envelope {
  std::uint8_t schema_version = STORE_SCHEMA_VERSION;
  std::string generation;
  SavedSession session;
};

// The checks every session passes before it is stored or used.
util::Status validate_saved_session(const SavedSession& session, std::string_view origin);

// Compact writers (no white space, keys in record order, none written as null). They fail only on text
// that is not UTF-8.
util::Result<std::string> serialize_marker(const Marker& marker);
util::Result<std::string> serialize_cipher(const Cipher& cipher);
util::Result<std::string> serialize_saved_session(const SavedSession& session);
// The Envelope carries tokens, so it is built in a buffer that is wiped when released.
util::Result<platform::SecureBytes> serialize_envelope(const Envelope& envelope);

// Strict readers: one JSON object with exactly the record's keys, each once and of its type. A refusal's
// text names the record ("struct Marker", ...) and is never shown to the user.
util::Result<Marker> deserialize_marker(std::string_view bytes);
util::Result<Cipher> deserialize_cipher(std::string_view bytes);
util::Result<Envelope> deserialize_envelope(std::string_view bytes);
util::Result<SavedSession> deserialize_saved_session(std::string_view bytes);

// The generation of an enabled Marker when it is a well-formed UUID (32 digits, 8-4-4-4-12, in braces, or
// after "urn:uuid:"), unchanged; none otherwise.
std::optional<std::string> marker_generation(const std::optional<std::string>& generation);

}  // namespace tessera::auth
