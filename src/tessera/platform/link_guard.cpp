#include "tessera/platform/link_guard.h"

#include <sys/stat.h>

namespace tessera::platform {

util::Status check_no_reparse_points(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  while (true) {
    struct stat st {};
    if (!current.empty() && ::lstat(current.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return util::fail(kPathHasSymlink);
      // Special files are what the other kind of reparse point stands for here: none of them is a
      // folder or a file the assistant could use.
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
