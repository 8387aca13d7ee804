#include "tessera/update/hand_over.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "tessera/build_config.h"

namespace tessera::update {

namespace fs = std::filesystem;

namespace {

// The installed layout, as cmake/Packaging.cmake installs it: <prefix>/bin/<program> and
// <prefix>/libexec/<program>/<helper>.
constexpr const char* kBinFolder = "bin";
constexpr const char* kLibexecFolder = "libexec";

}  // namespace

fs::path helper_for_program(const fs::path& program) {
  const fs::path folder = program.parent_path();
  if (folder.filename() == kBinFolder) {
    fs::path installed = folder.parent_path() / kLibexecFolder / build::kProjectName / kUpdateHelperName;
    struct stat st {};
    if (::lstat(installed.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return installed;
  }
  return folder / kUpdateHelperName;
}

fs::path program_for_helper(const fs::path& helper) {
  const fs::path folder = helper.parent_path();
  if (folder.filename() == build::kProjectName && folder.parent_path().filename() == kLibexecFolder) {
    return folder.parent_path().parent_path() / kBinFolder / build::kProjectName;
  }
  return folder / build::kProjectName;
}

namespace {

constexpr int kWalkFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Whether the folder open as `fd` is one that no other user could change: owned by the caller or by root,
// and writable by group or others only when sticky. (An access list that lets others write shows in the
// group bits, its mask.)
bool only_its_owner_changes(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const bool owned = st.st_uid == ::getuid() || st.st_uid == 0;
  const bool shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return owned && (!shared || (st.st_mode & S_ISVTX) != 0);
}

// Whether a name is that of a hand-over folder: the prefix and at least one more character, no "/".
bool is_hand_over_folder_name(std::string_view name) {
  return name.size() > kHandOverFolderPrefix.size() && name.starts_with(kHandOverFolderPrefix) &&
         name.find('/') == std::string_view::npos;
}

}  // namespace

std::optional<fs::path> temporary_folder() {
  std::error_code error;
  const fs::path named = fs::temp_directory_path(error);
  if (error) return std::nullopt;
  fs::path resolved = fs::canonical(named, error);
  if (error || !resolved.is_absolute() || !fs::is_directory(resolved, error)) return std::nullopt;
  return resolved;
}

int open_temporary_folder(const fs::path& folder) {
  if (!folder.is_absolute()) return -1;
  int current = ::open("/", kWalkFlags);
  if (current < 0) return -1;
  if (!only_its_owner_changes(current)) {
    ::close(current);
    return -1;
  }
  for (const fs::path& part : folder.relative_path()) {
    const std::string name = part.string();
    // temporary_folder()'s form has none of these; a trailing "/" gives an empty last part.
    if (name.empty() || name == "." || name == "..") {
      ::close(current);
      return -1;
    }
    const int next = ::openat(current, name.c_str(), kWalkFlags);
    ::close(current);
    if (next < 0) return -1;
    if (!only_its_owner_changes(next)) {
      ::close(next);
      return -1;
    }
    current = next;
  }
  return current;
}

int open_hand_over_folder(int parent, std::string_view name) {
  if (!is_hand_over_folder_name(name)) return -1;
  const std::string entry(name);
  const int fd = ::openat(parent, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 07777) != 0700) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace tessera::update
