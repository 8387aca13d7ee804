// Reading a file that must be a plain regular file, under a hard size bound. Never follows a link in the
// last component and never blocks on a FIFO or opens a device.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "tessera/util/result.h"

namespace tessera::platform {

enum class ReadFileError {
  Open,        // the entry cannot be examined or opened (other than "does not exist")
  Stat,        // the opened file's type and size cannot be read
  Directory,   // a folder stands at the path
  NotRegular,  // a symbolic link, FIFO, socket or device stands at the path
  TooLarge,    // the file's size exceeds the limit
  Read,        // reading failed
  Grew,        // more than the limit was read: the file grew after its size was checked
};

// The file's bytes, none when nothing exists at the path, or why it was not read. Reads at most
// max_bytes + 1 bytes.
util::Result<std::optional<std::string>, ReadFileError> read_regular_file(const std::filesystem::path& path,
                                                                          std::size_t max_bytes);

}  // namespace tessera::platform
