// The guard that keeps the assistant from reading or writing through a link: callers run it on a path
// before they touch the file there and stop with its message when it fails.
#pragma once

#include <filesystem>

#include "tessera/util/result.h"

namespace tessera::platform {

// On Linux an lstat walk: examines the path itself and then each shorter prefix of its text up to the root,
// without following links (a ".." component is examined as written, not resolved). A symbolic link anywhere fails with
// kPathHasSymlink; a FIFO, socket or device node fails with
// kPathHasReparsePoint. An entry that does not exist or cannot be examined is passed over,
// so a file that is not there yet passes.
// (The name is that of the Windows check this stands in for.)
util::Status check_no_reparse_points(const std::filesystem::path& path);

}  // namespace tessera::platform
