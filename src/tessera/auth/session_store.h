// The remembered sign-in: two small files in the assistant's folder of the user's home. The status file
// (`Marker`) says whether automatic sign-in is on and which protected record is current; the protected
// record (`Cipher`) holds the `Envelope` with the `SavedSession`, sealed with the user's data protection.
// No token is ever written to disk in plain text, and nothing falls back to plain storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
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

inline constexpr const char* kStoreFolderName = ".kovo-assistant";
inline constexpr const char* kStoreUnavailable = "安全登录存储暂不可用";

// One signed-in session as remembered; also the form in which a fresh token answer travels.
struct SavedSession {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_at = 0;  // Unix seconds; 0 = unknown
  std::string proxy;             // empty = no proxy
  std::string api_origin;

  bool operator==(const SavedSession&) const = default;
};

struct StorePaths {
  std::string scope;  // 64 lower-case hexadecimal characters
  std::filesystem::path status_path;
  std::filesystem::path cipher_path;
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

// Where the remembered sign-in of this home folder and relay origin lies. Creates nothing.
Result<StorePaths> store_paths(const std::filesystem::path& home, std::string_view origin);

// The checks every session passes before it is stored or used.
Status validate_saved_session(const SavedSession& session, std::string_view origin);

// Compact writers (no white space, keys in record order, none written as null). They fail only on text
// that is not UTF-8.
Result<std::string> serialize_marker(const Marker& marker);
Result<std::string> serialize_cipher(const Cipher& cipher);
Result<std::string> serialize_saved_session(const SavedSession& session);
// The Envelope carries tokens, so it is built in a buffer that is wiped when released.
Result<platform::SecureBytes> serialize_envelope(const Envelope& envelope);

// Strict readers: one JSON object with exactly the record's keys, each once and of its type. A refusal's
// text names the record ("struct Marker", ...) and is never shown to the user.
Result<Marker> deserialize_marker(std::string_view bytes);
Result<Cipher> deserialize_cipher(std::string_view bytes);
Result<Envelope> deserialize_envelope(std::string_view bytes);
Result<SavedSession> deserialize_saved_session(std::string_view bytes);

// The generation of an enabled Marker when it is a well-formed UUID (32 digits, 8-4-4-4-12, in braces, or
// after "urn:uuid:"), unchanged; none otherwise.
std::optional<std::string> marker_generation(const std::optional<std::string>& generation);

// The three store operations. Each holds the store's lock from start to end; the lock is the innermost of
// the program (taken under the session lock or the refresh lock, never the other way round).
Status save_remembered_session(const std::filesystem::path& home, std::string_view origin,
                               const SavedSession& session);
// None when nothing is remembered.
Result<std::optional<SavedSession>> load_remembered_session(const std::filesystem::path& home,
                                                            std::string_view origin);
// A clearing that did not fully succeed: which half was still done, and the store's text for it.
struct ClearFailure {
  enum class Done {
    Nothing,
    Disabled,  // automatic sign-in is off, but the protected record could not be removed
    Removed,   // the protected record is gone, but the status file could not be written
  };
  Done done = Done::Nothing;
  std::string message;
};

// Disables automatic sign-in and removes the protected record; when either half fails, the other is
// still done.
Result<void, ClearFailure> clear_remembered_session(const std::filesystem::path& home, std::string_view origin);

#ifdef PATHWELL_TESTING
// While alive, the store's lock behaves as if a holder had ended abnormally.
class BrokenStoreLockForTest {
 public:
  BrokenStoreLockForTest();
  ~BrokenStoreLockForTest();
  BrokenStoreLockForTest(const BrokenStoreLockForTest&) = delete;
  BrokenStoreLockForTest& operator=(const BrokenStoreLockForTest&) = delete;
};
#endif

}  // namespace tessera::auth
