/*
 * Walks and removes folders through descriptors. Each step opens the next component relative to
 * the previous descriptor with O_NOFOLLOW and O_DIRECTORY, so a link or a non-folder below the
 * base stops the walk. remove_entry_tree lists a folder through folder_entries, recurses on each
 * child and then removes the folder itself.
 */
#include "tessera/platform/private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace tessera::platform {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

std::optional<UniqueFd> open_private_folder(const std::filesystem::path& base, const std::filesystem::path& relative,
                                            bool create) {
  UniqueFd current(::open(base.c_str(), kFolderFlags));
  if (!current) return std::nullopt;
  for (const auto& part : relative) {
    const std::string name = part.string();
    // An absolute `relative` yields "/" as its first part and is refused, as are "." and "..".
    if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
    int fd = ::openat(current.get(), name.c_str(), kFolderFlags);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST is accepted, because the folder may have been made between the failed open and
      // mkdirat; it is then opened again.
      if (::mkdirat(current.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
      fd = ::openat(current.get(), name.c_str(), kFolderFlags);
    }
    if (fd < 0) return std::nullopt;
    // reset closes the previous folder's descriptor.
    current.reset(fd);
  }
  return current;
}

std::vector<std::string> folder_entries(int folder) {
  std::vector<std::string> names;
  // fdopendir takes over the descriptor it gets and closedir closes it, so a duplicate is used and
  // the caller's `folder` stays open.
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return names;
  }
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

bool remove_entry_tree(int parent, const std::string& name, int max_depth) {
  // Without AT_REMOVEDIR this removes anything but a folder, links included; a folder fails with
  // EISDIR or EPERM.
  if (::unlinkat(parent, name.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  if (max_depth <= 0) return false;
  // A folder: O_NOFOLLOW makes sure that what is entered is the folder itself, not a link put there.
  UniqueFd folder(::openat(parent, name.c_str(), kFolderFlags));
  // A folder that vanished meanwhile counts as removed.
  if (!folder) return errno == ENOENT;
  bool all = true;
  for (const std::string& child : folder_entries(folder.get())) {
    // Recursing before `&& all` makes sure that every child is tried even after one has failed.
    all = remove_entry_tree(folder.get(), child, max_depth - 1) && all;
  }
  // The folder is closed before it is removed.
  folder.reset();
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return all;
  return false;
}

}  // namespace tessera::platform
