#include "tessera/update/hand_over.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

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

namespace {

// mountinfo's file: every mount this process sees, one a line. More than this is no mount table.
constexpr const char* kMountInfo = "/proc/self/mountinfo";
constexpr std::size_t kMaxMountInfoBytes = 16 << 20;

// A field of mountinfo with its escapes (\ooo, for a blank, a tab, a line feed or a backslash) undone.
std::string unescaped(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto digit = [&](std::size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
    if (field[i] == '\\' && digit(i + 1) && digit(i + 2) && digit(i + 3)) {
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The number a field of mountinfo gives, when it is one (decimal digits alone).
std::optional<std::uint64_t> number(std::string_view field) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (field.empty() || error != std::errc{} || end != field.data() + field.size()) return std::nullopt;
  return value;
}

// The id of the mount the descriptor is on, as mountinfo's first field gives it; none when the kernel
// does not tell it (before Linux 5.8).
std::optional<std::uint64_t> mount_id(int fd) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &st) != 0) return std::nullopt;
  if ((st.stx_mask & STATX_MNT_ID) == 0) return std::nullopt;
  return st.stx_mnt_id;
}

}  // namespace

bool seen_alike_outside(std::string_view mountinfo, std::uint64_t mount_id) {
  bool found = false;
  bool whole = false;
  for (const std::string_view line : split(mountinfo, '\n')) {
    // id parent major:minor root mount-point options [optional fields...] - type source super-options
    const std::vector<std::string_view> fields = split(line, ' ');
    if (number(fields[0]) != mount_id) continue;
    // Listed twice: no table to go by.
    if (found) return false;
    found = true;
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 3 >= fields.size()) return false;
    const std::string root = unescaped(fields[3]);
    whole = root == "/";
    if (!whole && fields[dash + 1] == "btrfs") {
      for (const std::string_view option : split(fields[dash + 3], ',')) {
        if (option.starts_with("subvol=") && unescaped(option.substr(7)) == root) whole = true;
      }
    }
  }
  return found && whole;
}

bool seen_alike_outside(int folder) {
  const std::optional<std::uint64_t> id = mount_id(folder);
  if (!id) return false;
  std::ifstream file(kMountInfo, std::ios::binary);
  if (!file) return false;
  std::string text;
  char piece[16 * 1024];
  while (file.read(piece, sizeof piece) || file.gcount() > 0) {
    if (text.size() + static_cast<std::size_t>(file.gcount()) > kMaxMountInfoBytes) return false;
    text.append(piece, static_cast<std::size_t>(file.gcount()));
  }
  return file.eof() && seen_alike_outside(text, *id);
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
