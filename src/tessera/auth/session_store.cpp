/*
 * Keeps the remembered sign-in of one home folder and relay origin in two files: a status file
 * (the marker) that names a random generation, and a cipher file holding a base64 text of the
 * envelope, sealed with the keyring's key, that carries the same generation. store_paths derives
 * both file names from a SHA-256 scope of the canonical home path and the origin, and the same
 * scope is the seal's associated data, so a record only opens for the profile and origin it was
 * sealed for. Every public operation holds the store lock for its whole run and re-derives the
 * paths. Save disables the marker, writes the cipher, then enables the marker; load reads the
 * marker, then the cipher, and requires the two generations to match; clear attempts both halves
 * independently. Each file access first checks the path for reparse points.
 */
#include "tessera/auth/session_store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <span>
#include <variant>

#include "tessera/auth/auth_messages.h"
#include "tessera/net/relay.h"
#include "tessera/platform/atomic_write.h"
#include "tessera/platform/data_protection.h"
#include "tessera/platform/home.h"
#include "tessera/platform/link_guard.h"
#include "tessera/platform/regular_file.h"
#include "tessera/platform/unique_fd.h"
#include "tessera/util/digest.h"
#include "tessera/util/guarded.h"
#include "tessera/util/uuid.h"

namespace tessera::auth {

namespace fs = std::filesystem;
using platform::SecureBytes;

namespace {

// Takes part in the scope hash only: a version tag and an environment word, each ended by a NUL byte.
constexpr std::string_view kScopePrefix{"store-1\0linux\0", 14};
// The view's length counts both embedded NULs; a plain literal constructor would stop at the first
// one.
static_assert(kScopePrefix.size() == 14);

// ---------------------------------------------------------------------------------------------------
// The store's lock.

util::Guarded<std::monostate> g_store_lock;
// Every operation locks through this pointer, which lets the test hook swap in a broken lock.
util::Guarded<std::monostate>* g_active_store_lock = &g_store_lock;

// ---------------------------------------------------------------------------------------------------
// Sealing with the keyring's key.

// Seals (`protect`) or opens a record with the per-user master key kept in the desktop keyring
// (platform::protect_data: XChaCha20-Poly1305, `entropy` as associated data). The name is that of the
// Windows call this stands in for.
util::Result<SecureBytes> dpapi_transform(std::span<const unsigned char> input, std::string_view entropy,
                                          bool protect) {
  // Input larger than the cipher file cap is refused before sealing, and so is associated data of
  // 2^32 bytes or more.
  if (input.size() > MAX_CIPHER_FILE_BYTES || entropy.size() >= (std::uint64_t{1} << 32)) {
    return util::fail(kProtectionTooLarge);
  }
  auto output = protect ? platform::protect_data(input, entropy) : platform::unprotect_data(input, entropy);
  // Any failure of the platform call gives the one message, and output over the cap is refused as
  // well, so nothing larger is returned.
  if (!output || output->size() > MAX_CIPHER_FILE_BYTES) return util::fail(kProtectionUnavailable);
  return std::move(*output);
}

// ---------------------------------------------------------------------------------------------------
// Files.

util::Result<std::optional<std::string>> read_store_file(const fs::path& path, std::size_t limit) {
  if (auto checked = platform::check_no_reparse_points(path); !checked) return util::fail(checked.error());
  auto read = platform::read_regular_file(path, limit);
  if (!read) {
    switch (read.error()) {
      case platform::ReadFileError::Open:
      case platform::ReadFileError::Directory:  // an open for reading refuses a folder
        return util::fail(kFileUnreadable);
      case platform::ReadFileError::Stat:
        return util::fail(kFileUncheckable);
      case platform::ReadFileError::NotRegular:
      case platform::ReadFileError::TooLarge:
        return util::fail(kFileAbnormal);
      case platform::ReadFileError::Read:
        return util::fail(kFileReadFailed);
      // Growth during the read is reported only after the path is checked again, so a changed path
      // takes precedence over kFileGrew.
      case platform::ReadFileError::Grew:
        break;
    }
  }
  // The path is checked again: a link put in place while reading must not be believed.
  if (auto checked = platform::check_no_reparse_points(path); !checked) return util::fail(checked.error());
  if (!read) return util::fail(kFileGrew);
  return std::move(*read);
}

// A marker without a generation is the disabled state; its enabled flag mirrors whether a
// generation is present.
util::Status write_marker(const StorePaths& paths, const std::optional<std::string>& generation) {
  if (auto checked = platform::check_no_reparse_points(paths.status_path); !checked) return util::fail(checked.error());
  Marker marker{STORE_SCHEMA_VERSION, paths.scope, generation.has_value(), generation};
  auto bytes = serialize_marker(marker);
  if (!bytes) return util::fail(kMarkerEncodeFailed);
  if (!platform::write_file_atomically(paths.status_path, *bytes)) return util::fail(kMarkerWriteFailed);
  return {};
}

util::Status write_cipher_record(const StorePaths& paths, std::span<const unsigned char> plaintext) {
  if (auto checked = platform::check_no_reparse_points(paths.cipher_path); !checked) return util::fail(checked.error());
  auto blob = dpapi_transform(plaintext, paths.scope, true);
  if (!blob) return util::fail(blob.error());  // the blob buffer wipes itself on every path from here
  // The encoded length includes a terminating NUL, which is dropped two lines below.
  std::string encoded(sodium_base64_ENCODED_LEN(blob->size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), blob->data(), blob->size(), sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(encoded.size() - 1);  // the terminating NUL
  auto bytes = serialize_cipher(Cipher{STORE_SCHEMA_VERSION, std::move(encoded)});
  if (!bytes) return util::fail(kCipherEncodeFailed);
  // Base64 makes the text about 4/3 of the blob's size, so a blob within the cap can still give a
  // file over it: a 3,000-byte blob becomes 4,000 characters, plus the JSON around them.
  if (bytes->size() > MAX_CIPHER_FILE_BYTES) return util::fail(kCipherTooLarge);
  if (!platform::write_file_atomically(paths.cipher_path, *bytes)) return util::fail(kCipherWriteFailed);
  return {};
}

util::Result<std::optional<SecureBytes>> read_cipher_record(const StorePaths& paths) {
  auto bytes = read_store_file(paths.cipher_path, MAX_CIPHER_FILE_BYTES);
  if (!bytes) return util::fail(bytes.error());
  if (!*bytes) return std::optional<SecureBytes>{};
  auto cipher = deserialize_cipher(**bytes);
  if (!cipher) return util::fail(kCipherDamaged);
  if (cipher->schema_version != STORE_SCHEMA_VERSION) return util::fail(kCipherVersion);

  const std::string& text = cipher->ciphertext;
  // Every 4 characters decode to at most 3 bytes, and 3 more give slack: 4,000 characters allow
  // 3,003 bytes.
  SecureBytes blob(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // No characters are skipped, and the parse must end exactly at the end of the text; anything
  // left over makes the record damaged rather than ignored.
  if (sodium_base642bin(blob.data(), blob.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return util::fail(kCipherDamaged);
  }
  blob.resize(length);
  // Opened with the scope as associated data, so a blob sealed under another scope fails here.
  auto plaintext = dpapi_transform(blob, paths.scope, false);
  if (!plaintext) return util::fail(plaintext.error());
  return std::optional<SecureBytes>(std::move(*plaintext));
}

util::Status remove_cipher_record(const StorePaths& paths) {
  if (auto checked = platform::check_no_reparse_points(paths.cipher_path); !checked) return util::fail(checked.error());
  // A file that is already gone counts as removed, so clearing twice succeeds.
  if (::unlink(paths.cipher_path.c_str()) != 0 && errno != ENOENT) return util::fail(kCipherRemoveFailed);
  return {};
}

}  // namespace

util::Result<StorePaths> store_paths(const fs::path& home, std::string_view origin) {
  // Only the configured relay origin is accepted; any other origin is refused before any file is
  // touched.
  if (origin != net::api_origin()) return util::fail(kOriginRefused);
  if (!home.is_absolute()) return util::fail(kHomeNotAbsolute);
  if (auto checked = platform::check_no_reparse_points(home); !checked) return util::fail(checked.error());

  // The canonical folder names the profile whatever form of its path the caller had.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(home.c_str(), nullptr), &std::free);
  if (!real) return util::fail(kHomeUnverifiable);
  // Opening with O_DIRECTORY confirms that the resolved path is a directory; the descriptor closes
  // on return.
  platform::UniqueFd folder(::open(real.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return util::fail(kHomeUnverifiable);
  const fs::path canonical(real.get());

  // The hashed text is the prefix, the canonical path, a NUL, then the origin; the NUL keeps the
  // path and origin from running together.
  std::string hashed(kScopePrefix);
  hashed += canonical.native();
  hashed.push_back('\0');
  hashed += origin;
  StorePaths paths;
  paths.scope = util::sha256_hex(hashed);

  const fs::path store_folder = canonical / platform::kAssistantFolderName;
  if (auto checked = platform::check_no_reparse_points(store_folder); !checked) return util::fail(checked.error());
  // Both file names contain the scope, so each profile and origin has its own pair.
  paths.status_path = store_folder / ("session-" + paths.scope + ".status.json");
  if (auto checked = platform::check_no_reparse_points(paths.status_path); !checked) return util::fail(checked.error());
  paths.cipher_path = store_folder / ("session-" + paths.scope + ".dpapi.json");
  return paths;
}

util::Status save_remembered_session(const fs::path& home, std::string_view origin, const SavedSession& session) {
  auto lock = g_active_store_lock->lock();
  if (!lock) return util::fail(kStoreUnavailable);
  auto paths = store_paths(home, origin);
  if (!paths) return util::fail(paths.error());
  // A validation failure is returned unchanged, and nothing on disk is touched yet.
  if (auto valid = validate_saved_session(session, origin); !valid) return valid;

  // A fresh UUID for each save ties the marker to this envelope only.
  const auto generation = util::new_uuid_v4();
  if (!generation) return util::fail(kEnvelopeEncodeFailed);
  auto envelope = serialize_envelope(Envelope{STORE_SCHEMA_VERSION, *generation, session});
  if (!envelope) return util::fail(kEnvelopeEncodeFailed);
  // Checked before the marker is disabled, so an oversized session leaves the existing store as it
  // was.
  if (envelope->size() > MAX_ENVELOPE_BYTES) return util::fail(kEnvelopeOverLimit);

  // Disabled first: while the record changes, and after any failure, the status file never points to a
  // record that is not the one this save wrote.
  if (auto disabled = write_marker(*paths, std::nullopt); !disabled) {
    (void)remove_cipher_record(*paths);
    return util::fail(disabled.error() + kSaveDisableSuffix);
  }
  // A failed cipher write leaves the marker disabled, so a later load reports nothing remembered.
  if (auto written = write_cipher_record(*paths, *envelope); !written) return written;
  // If enabling fails, the new cipher stays on disk behind a disabled marker, and load returns
  // none.
  if (!write_marker(*paths, *generation)) return util::fail(kSaveEnableFailed);
  return {};
}

util::Result<std::optional<SavedSession>> load_remembered_session(const fs::path& home, std::string_view origin) {
  auto lock = g_active_store_lock->lock();
  if (!lock) return util::fail(kStoreUnavailable);
  auto paths = store_paths(home, origin);
  if (!paths) return util::fail(paths.error());

  auto marker_bytes = read_store_file(paths->status_path, MAX_MARKER_FILE_BYTES);
  if (!marker_bytes) return util::fail(marker_bytes.error());
  // No status file means nothing is remembered, which is not an error.
  if (!*marker_bytes) return std::optional<SavedSession>{};
  auto marker = deserialize_marker(**marker_bytes);
  if (!marker) return util::fail(kMarkerDamaged);
  // A marker of another schema or scope is an error, not an empty result.
  if (marker->schema_version != STORE_SCHEMA_VERSION || marker->scope != paths->scope)
    return util::fail(kMarkerMismatch);
  if (!marker->enabled) return std::optional<SavedSession>{};
  const auto generation = marker_generation(marker->generation);
  if (!generation) return util::fail(kMarkerDamaged);

  auto plaintext = read_cipher_record(*paths);
  if (!plaintext) return util::fail(plaintext.error());
  // An enabled marker with no cipher file also gives none.
  if (!*plaintext) return std::optional<SavedSession>{};
  if ((*plaintext)->size() > MAX_ENVELOPE_BYTES) return util::fail(kEnvelopeTooLarge);
  auto envelope = deserialize_envelope(platform::as_text(**plaintext));
  if (!envelope) return util::fail(kEnvelopeDamaged);
  // A cipher whose generation differs from the marker's was not written by the save the marker
  // enabled, and it is refused.
  if (envelope->schema_version != STORE_SCHEMA_VERSION || envelope->generation != *generation) {
    return util::fail(kRecordChanged);
  }
  // The session is validated again on load, with the same check that save uses.
  if (auto valid = validate_saved_session(envelope->session, origin); !valid) return util::fail(valid.error());
  return std::optional<SavedSession>(std::move(envelope->session));
}

util::Result<void, ClearFailure> clear_remembered_session(const fs::path& home, std::string_view origin) {
  using Done = ClearFailure::Done;
  const auto failure = [](Done done, std::string message) { return util::Err(ClearFailure{done, std::move(message)}); };
  auto lock = g_active_store_lock->lock();
  if (!lock) return failure(Done::Nothing, kStoreUnavailable);
  auto paths = store_paths(home, origin);
  if (!paths) return failure(Done::Nothing, std::move(paths).error());
  // Both halves run whatever the other's result: a disabled marker with a failed removal gives
  // Done::Disabled, and a failed marker with a removed file gives Done::Removed.
  const bool disabled = static_cast<bool>(write_marker(*paths, std::nullopt));
  const bool removed = static_cast<bool>(remove_cipher_record(*paths));
  if (disabled && removed) return {};
  if (disabled) return failure(Done::Disabled, kClearRemoveFailed);
  if (removed) return failure(Done::Removed, kClearMarkerFailed);
  return failure(Done::Nothing, kClearBothFailed);
}

#ifdef PATHWELL_TESTING
namespace {
// The same static lock is marked broken on each call, so every store operation fails with
// kStoreUnavailable while the hook is alive.
util::Guarded<std::monostate>& broken_lock() {
  static util::Guarded<std::monostate> lock;
  lock.mark_broken_for_test();
  return lock;
}
}  // namespace
BrokenStoreLockForTest::BrokenStoreLockForTest() { g_active_store_lock = &broken_lock(); }
// Restores the normal lock rather than the previous pointer, so with nested hooks the first one to
// end already restores it.
BrokenStoreLockForTest::~BrokenStoreLockForTest() { g_active_store_lock = &g_store_lock; }
#endif

}  // namespace tessera::auth
