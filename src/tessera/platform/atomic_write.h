// Replacing a file's whole content so that a reader, or the file after a crash, shows either the old
// content or the new one, never a part of it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "tessera/util/result.h"

namespace tessera::platform {

struct FileWriteError {
  enum class Kind {
    InvalidPath,  // `text` is kInvalidPath or kInvalidFileName
    Io,           // `text` is the display form of the folder or file concerned
    Replace,      // `text` is replace_failed(temporary file, target)
  };
  Kind kind = Kind::Io;
  std::string text;
  std::error_code error;  // the system error; empty for an invalid path
};

// Who may read the written file.
enum class FileAccess {
  KeepExisting,  // the mode of the file it replaces, else 0600
  OwnerOnly,     // as KeepExisting, but never readable or writable by others (the file holds a secret)
};

// Creates the target's missing folders (0700), writes the bytes to a new temporary file beside the target
// ("{file name}.tmp.{pid}.{nanoseconds}.{counter}", created exclusively, 0600 or the mode of the file it
// replaces), flushes it to the device, renames it over the target and flushes the folder. On failure the
// temporary file is removed and the target is untouched; folders created on the way stay.
util::Result<void, FileWriteError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                         FileAccess access = FileAccess::KeepExisting);
// The same with the given permissions (`mode` & 0777) for the new file, whatever the replaced file had.
util::Result<void, FileWriteError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                         mode_t mode);

// Removes what writes cut short by the end of their process left in `folder`: regular files of this user
// named like the temporary files above whose process is no longer running (they may hold a secret).
// `targets` limits it to the temporary files of those file names; none takes every such file, for a
// folder that only this program writes to.
void remove_stale_temp_files(const std::filesystem::path& folder, std::span<const std::string_view> targets = {});

#ifdef PATHWELL_TESTING
// The steps of a write, in order, at which a test can stop the process to check that a crash never
// leaves a torn target.
// TempNamed comes before each attempt to create a temporary file, with that file's path; the others carry
// the path of the temporary file in use.
enum class WriteStep { TempNamed, TempCreated, ChunkWritten, TempSynced, TempClosed, Renamed, FolderSynced };
using WriteHook = void (*)(WriteStep, const std::filesystem::path& temp);
// Installs a hook called at every step (null removes it). Not synchronised: set it before writing.
void set_write_hook_for_test(WriteHook hook);
#endif

}  // namespace tessera::platform
