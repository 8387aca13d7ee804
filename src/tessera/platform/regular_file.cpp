/*
 * Reads a whole regular file under a byte limit. lstat refuses anything other than a regular file
 * before it is opened; O_NOFOLLOW and fstat then check the file that was actually opened. The read
 * loop stops one byte past the limit, so growth after the size check is caught. A path with
 * nothing at it gives success with no value; every other failure names a ReadFileError.
 */
#include "tessera/platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "tessera/platform/unique_fd.h"

namespace tessera::platform {

namespace {

util::Err<ReadFileError> refused(ReadFileError e) { return util::Err<ReadFileError>{e}; }

// A folder maps to Directory; a link, FIFO, socket or device maps to NotRegular.
ReadFileError kind_error(mode_t mode) { return S_ISDIR(mode) ? ReadFileError::Directory : ReadFileError::NotRegular; }

}  // namespace

util::Result<std::optional<std::string>, ReadFileError> read_regular_file(const std::filesystem::path& path,
                                                                          std::size_t max_bytes) {
  // Looked at before opening, so that a device node is never opened (opening some has side effects).
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) {
    // A missing file is an empty result, not an error.
    if (errno == ENOENT) return std::optional<std::string>{};
    return refused(ReadFileError::Open);
  }
  if (!S_ISREG(before.st_mode)) return refused(kind_error(before.st_mode));

  // O_NONBLOCK: a FIFO swapped in meanwhile opens at once instead of waiting for a writer, and is then
  // refused by the check below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>{};
    // ELOOP comes from O_NOFOLLOW: the last component was swapped for a link after the lstat.
    if (errno == ELOOP) return refused(ReadFileError::NotRegular);
    if (errno == EISDIR) return refused(ReadFileError::Directory);
    return refused(ReadFileError::Open);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refused(ReadFileError::Stat);
  if (!S_ISREG(st.st_mode)) return refused(kind_error(st.st_mode));
  // For example, a limit of 100 refuses a 101-byte file here.
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) return refused(ReadFileError::TooLarge);

  std::string bytes;
  // The one extra byte lets growth past st_size be read without a resize; a 100-byte file gets a
  // 101-byte buffer.
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t total = 0;
  // Reading limit + 1 bytes proves that the file grew; at SIZE_MAX one cannot be added.
  const std::size_t bound = max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;
  while (total < bound) {
    // Doubling is capped at bound: a file that was empty at fstat grows the buffer from 1 to 2, 4
    // and onward, up to the limit plus one.
    if (total == bytes.size()) bytes.resize(std::min(bound, bytes.size() * 2));
    const ssize_t n = ::read(fd.get(), bytes.data() + total, bytes.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return refused(ReadFileError::Read);
    }
    // End of file.
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  if (total > max_bytes) return refused(ReadFileError::Grew);
  bytes.resize(total);
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace tessera::platform
