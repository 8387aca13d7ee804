#include "tessera/platform/link_guard.h"

#include <sys/stat.h>

#include "tessera/platform/platform_messages.h"

namespace tessera::platform {

util::Status check_no_reparse_points(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  while (true) {
    struct stat st {};
    if (!current.empty() && ::lstat(current.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return util::fail(kPathHasSymlink);
      // A FIFO, socket or device node is no folder or file the assistant could use: refused with the
      // second message.
      if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        return util::fail(kPathHasReparsePoint);
      }
    }
    std::filesystem::path parent = current.parent_path();
    if (parent == current || parent.empty()) break;
    current = std::move(parent);
  }
  return {};
}

}  // namespace tessera::platform
