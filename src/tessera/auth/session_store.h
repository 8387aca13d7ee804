// The remembered sign-in: the two records of store_records.h as two small files in the assistant's folder
// of the user's home, the protected one sealed with the user's data protection. No token is ever written to
// disk in plain text, and nothing falls back to plain storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tessera/auth/auth_messages.h"
#include "tessera/auth/store_records.h"
#include "tessera/util/result.h"

namespace tessera::auth {

struct StorePaths {
  std::string scope;  // 64 lower-case hexadecimal characters
  std::filesystem::path status_path;
  std::filesystem::path cipher_path;
};

// Where the remembered sign-in of this home folder and relay origin lies. Creates nothing.
util::Result<StorePaths> store_paths(const std::filesystem::path& home, std::string_view origin);

// The three store operations. Each holds the store's lock from start to end; the lock is the innermost of
// the program (taken under the session lock or the refresh lock, never the other way round).
util::Status save_remembered_session(const std::filesystem::path& home, std::string_view origin,
                                     const SavedSession& session);
// None when nothing is remembered.
util::Result<std::optional<SavedSession>> load_remembered_session(const std::filesystem::path& home,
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
util::Result<void, ClearFailure> clear_remembered_session(const std::filesystem::path& home, std::string_view origin);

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
