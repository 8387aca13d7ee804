#include "tessera/platform/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "tessera/platform/path_text.h"
#include "tessera/platform/platform_messages.h"
#include "tessera/platform/unique_fd.h"

namespace tessera::platform {

namespace {

constexpr int kNameAttempts = 16;
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr mode_t kNewFileMode = 0600;
constexpr mode_t kNewFolderMode = 0700;
constexpr std::string_view kTempInfix = ".tmp.";

// One counter for the whole process, so that concurrent writes never try the same name.
std::atomic<std::uint64_t> g_temp_counter{0};

#ifdef PATHWELL_TESTING
WriteHook g_hook = nullptr;
#define WRITE_STEP(name, temp)                 \
  do {                                         \
    if (g_hook) g_hook(WriteStep::name, temp); \
  } while (0)
#else
#define WRITE_STEP(name, temp) \
  do {                         \
  } while (0)
#endif

std::error_code last_error() { return {errno, std::generic_category()}; }

util::Err<FileWriteError> io_failure(const std::filesystem::path& path, std::error_code error) {
  return util::Err<FileWriteError>{{FileWriteError::Kind::Io, display_path(path), error}};
}

util::Err<FileWriteError> invalid(const char* text) {
  return util::Err<FileWriteError>{{FileWriteError::Kind::InvalidPath, text, {}}};
}

bool is_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `folder` and every missing folder above it, each 0700.
util::Result<void, FileWriteError> create_folders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = folder; !p.empty() && !is_folder(p);) {
    missing.push_back(p);
    std::filesystem::path parent = p.parent_path();
    if (parent == p) break;
    p = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kNewFolderMode) == 0) continue;
    const std::error_code error = last_error();
    if (error.value() == EEXIST && is_folder(*it)) continue;  // made by someone else meanwhile, or "x/.."
    return io_failure(*it, error.value() == EEXIST ? std::error_code(ENOTDIR, std::generic_category()) : error);
  }
  return {};
}

std::uint64_t nanoseconds_since_epoch() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// The mode the new file gets: the permissions of the regular file it replaces, else 0600.
mode_t mode_for(const std::filesystem::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 0777;
  return kNewFileMode;
}

bool write_all(int fd, std::string_view bytes, [[maybe_unused]] const std::filesystem::path& temp) {
  while (!bytes.empty()) {
    const std::size_t chunk = std::min(bytes.size(), kChunkBytes);
    const ssize_t n = ::write(fd, bytes.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    WRITE_STEP(ChunkWritten, temp);
  }
  return true;
}

struct TempSibling {
  std::filesystem::path path;
};

// First half: a new file beside the target holding all the bytes, flushed and closed.
util::Result<TempSibling, FileWriteError> create_temp_sibling(const std::filesystem::path& folder,
                                                              const std::filesystem::path& target,
                                                              std::string_view bytes, mode_t mode) {
  const std::string prefix = display_path(target.filename()) + std::string(kTempInfix) + std::to_string(::getpid()) +
                             "." + std::to_string(nanoseconds_since_epoch()) + ".";

  UniqueFd fd;
  std::filesystem::path temp;
  std::error_code exists_error;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    temp = folder / (prefix + std::to_string(g_temp_counter.fetch_add(1)));
    WRITE_STEP(TempNamed, temp);
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode));
    if (fd) break;
    const std::error_code error = last_error();
    if (error.value() != EEXIST) return io_failure(temp, error);
    exists_error = error;
  }
  if (!fd) return io_failure(temp, exists_error);
  WRITE_STEP(TempCreated, temp);

  const auto discard = [&](std::error_code error) {
    fd.reset();  // closed first: the error of a failed close would only hide the real one
    ::unlink(temp.c_str());
    return io_failure(temp, error);
  };
  // The umask must not take bits away from a replaced file's mode.
  if (::fchmod(fd.get(), mode) != 0) return discard(last_error());
  if (!write_all(fd.get(), bytes, temp)) return discard(last_error());
  // Flushed before the rename: otherwise a power loss could leave the new name on empty data.
  if (::fsync(fd.get()) != 0) return discard(last_error());
  WRITE_STEP(TempSynced, temp);
  if (!fd.close()) {
    const std::error_code error = last_error();
    ::unlink(temp.c_str());
    return io_failure(temp, error);
  }
  WRITE_STEP(TempClosed, temp);
  return TempSibling{std::move(temp)};
}

// rename(2) replaces an existing target atomically and puts a new one in place alike, so the
// not-found and retry paths that other platforms need have no counterpart here.
util::Result<void, std::error_code> replace_target_file(const std::filesystem::path& temp,
                                                        const std::filesystem::path& target) {
  if (::rename(temp.c_str(), target.c_str()) != 0) return util::Err<std::error_code>{last_error()};
  return {};
}

// Second half: the temporary file takes the target's place, and the folder entry is made durable.
util::Result<void, FileWriteError> atomic_write_commit(const TempSibling& temp, const std::filesystem::path& folder,
                                                       const std::filesystem::path& target) {
  auto replaced = replace_target_file(temp.path, target);
  if (!replaced) {
    ::unlink(temp.path.c_str());
    return util::Err<FileWriteError>{{FileWriteError::Kind::Replace,
                                      replace_failed(display_path(temp.path), display_path(target)), replaced.error()}};
  }
  WRITE_STEP(Renamed, temp.path);
  // The new content is in place; a folder that cannot be flushed does not undo that, so this is best effort.
  UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  WRITE_STEP(FolderSynced, temp.path);
  return {};
}

util::Result<void, FileWriteError> write_with_mode(const std::filesystem::path& target, std::string_view bytes,
                                                   std::optional<mode_t> given, FileAccess access) {
  // A root or an empty path has no folder to hold a temporary file.
  if (target.empty() || target.relative_path().empty()) return invalid(kInvalidPath);
  const std::filesystem::path folder = target.parent_path();
  if (!folder.empty()) {
    auto created = create_folders(folder);
    if (!created) return created;
  }
  const std::filesystem::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return invalid(kInvalidFileName);

  mode_t mode = given ? (*given & 0777) : mode_for(target);
  if (access == FileAccess::OwnerOnly) mode &= 0700;
  auto temp = create_temp_sibling(folder, target, bytes, mode);
  if (!temp) return util::Err<FileWriteError>{std::move(temp).error()};
  return atomic_write_commit(*temp, folder, target);
}

// The writing process of a temporary file named "{target}.tmp.{pid}.{digits}.{digits}" with a target in
// `targets` (any target when none), or nothing for any other name.
std::optional<pid_t> temp_file_writer(std::string_view name, std::span<const std::string_view> targets) {
  std::string_view fields[3];
  for (int i = 2; i >= 0; --i) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    fields[i] = name.substr(dot + 1);
    name = name.substr(0, dot);
    const bool digits = !fields[i].empty() &&
                        std::all_of(fields[i].begin(), fields[i].end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return std::nullopt;
  }
  if (!name.ends_with(kTempInfix.substr(0, kTempInfix.size() - 1))) return std::nullopt;
  const std::string_view target = name.substr(0, name.size() - (kTempInfix.size() - 1));
  if (target.empty()) return std::nullopt;
  if (!targets.empty() && std::find(targets.begin(), targets.end(), target) == targets.end()) return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), pid);
  if (error != std::errc() || end != fields[0].data() + fields[0].size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

util::Result<void, FileWriteError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                         FileAccess access) {
  return write_with_mode(target, bytes, std::nullopt, access);
}

util::Result<void, FileWriteError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                         mode_t mode) {
  return write_with_mode(target, bytes, mode, FileAccess::KeepExisting);
}

void remove_stale_temp_files(const std::filesystem::path& folder, std::span<const std::string_view> targets) {
  UniqueFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) return;
  DIR* dir = ::fdopendir(dir_fd.get());
  if (!dir) return;
  (void)dir_fd.release();  // closedir closes it
  const uid_t me = ::getuid();
  while (const dirent* entry = ::readdir(dir)) {
    const auto writer = temp_file_writer(entry->d_name, targets);
    // A write of a running process is still under way (the id may be a new process's: it waits a start).
    if (!writer || ::kill(*writer, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
    ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

#ifdef PATHWELL_TESTING
void set_write_hook_for_test(WriteHook hook) { g_hook = hook; }
#endif

}  // namespace tessera::platform
