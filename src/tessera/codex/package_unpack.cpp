/*
 * Installs the Codex command-line tool from a downloaded package. The zstd-decompressed tar stream
 * is unpacked entry by entry into a fresh staging folder below releases, through folder
 * descriptors opened without following links. The required files are then checked, the staging
 * folder is renamed to a new UUID, and current.json is rewritten to name it. Syncs come in a fixed
 * order: files, then their folders, then the releases folder, then the record. The owners of the
 * staging folder and the download file remove them unless the install saved them, and leftovers of
 * ended processes are swept by name.
 */
#include "tessera/codex/package_unpack.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>
#include <nlohmann/json.hpp>

#include "tessera/archive/tar_reader.h"
#include "tessera/archive/zstd_reader.h"
#include "tessera/codex/codex_messages.h"
#include "tessera/platform/atomic_write.h"
#include "tessera/platform/home.h"
#include "tessera/platform/link_guard.h"
#include "tessera/platform/private_folder.h"
#include "tessera/platform/regular_file.h"
#include "tessera/platform/unique_fd.h"
#include "tessera/platform/write_all.h"
#include "tessera/util/ascii.h"
#include "tessera/util/json_text.h"
#include "tessera/util/utf8.h"
#include "tessera/util/uuid.h"

namespace tessera::codex {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

constexpr const char* kNotInstalled = "not-installed";
constexpr std::size_t kCopyPiece = 1 << 20;
constexpr std::size_t kMaxRecordBytes = 64 * 1024;
// Folders nested as deep as an unpacking can make them: every level takes at least one letter and a "/".
constexpr int kMaxFolderDepth = static_cast<int>(kMaxEntryPathBytes / 2);
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

util::Err<std::string> install_error(const char* message) { return util::fail(message); }
util::Err<std::string> unpack_failed_error() { return util::fail(kUnpackFailed); }

bool ensure_sodium() { return sodium_init() >= 0; }

// ".tmp" followed by six random letters or digits: the name of a staging folder or a download.
constexpr std::size_t kTempRandomLength = 6;
std::string temp_name() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = ".tmp";
  // sizeof kAlphabet counts the terminating NUL, hence the - 1: each character is drawn uniformly
  // from the 62 letters and digits.
  for (std::size_t i = 0; i < kTempRandomLength; ++i) name += kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
  return name;
}

enum class PathProblem { NotText, Unsafe };

// The normal parts of an entry path; "." and empty parts are dropped. Both "/" and "\" separate parts,
// as they do where the package format comes from, so "a\..\b" is as unsafe as "a/../b".
util::Result<std::vector<std::string>, PathProblem> entry_parts(std::string_view path) {
  // Invalid UTF-8 or a NUL byte is NotText, reported as an invalid path; too long, absolute or
  // drive-letter paths are Unsafe.
  if (!util::is_valid_utf8(path) || path.find('\0') != std::string_view::npos) return util::Err{PathProblem::NotText};
  if (path.size() > kMaxEntryPathBytes) return util::Err{PathProblem::Unsafe};
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) return util::Err{PathProblem::Unsafe};
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (path.size() >= 2 && letter(path[0]) && path[1] == ':') return util::Err{PathProblem::Unsafe};
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Example: "a/./b//c/" yields a, b, c; the trailing separator leaves an empty last part, and the
  // loop ends once no separator remains.
  while (start <= path.size()) {
    const auto end = path.find_first_of("/\\", start);
    const auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return util::Err{PathProblem::Unsafe};
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

bool is_temp_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".tmp";
  // Exactly ten characters: ".tmpAb3xYz" matches, ".tmp12345" does not.
  if (name.size() != kPrefix.size() + kTempRandomLength || !name.starts_with(kPrefix)) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(), [](char c) { return util::is_ascii_alnum(c); });
}

// A release folder's name: a UUID in the lower-case hyphenated form the installation writes.
bool is_release_name(const std::string& name) {
  // An upper-case UUID normalises to a different string and so is not a release name, which keeps
  // it out of the removal of old releases.
  const auto normal = util::normalize_uuid(name);
  return normal && *normal == name;
}

// Opens (creating where missing) the folders `parts[0..count)` below `root`, never following a link. A
// folder it creates is on the disk, in its parent, before it is used.
std::optional<UniqueFd> open_folders(int root, const std::vector<std::string>& parts, std::size_t count) {
  // The root descriptor is duplicated so the caller keeps its own, and `current` can be replaced
  // level by level.
  UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = parts[i].c_str();
    int fd = ::openat(current.get(), name, kFolderFlags);
    if (fd < 0 && errno == ENOENT) {
      // The parent is synced right after the creation so the new folder's name survives a crash;
      // EEXIST is accepted and the existing folder is opened as it stands.
      if (::mkdirat(current.get(), name, 0700) == 0) {
        if (::fsync(current.get()) != 0) return std::nullopt;
      } else if (errno != EEXIST) {
        return std::nullopt;
      }
      fd = ::openat(current.get(), name, kFolderFlags);
    }
    // A link at any level fails here through O_NOFOLLOW rather than being followed.
    if (fd < 0) return std::nullopt;
    current.reset(fd);
  }
  return current;
}

// The folder that the latest files were created in, synced once files go to another folder or the
// unpacking ends, so that their names are on the disk as well as their contents.
class FolderToSync {
 public:
  // `folder` just received a file.
  bool received(UniqueFd folder) {
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0) return false;
    // Identity is compared by device and inode, because the same folder arrives through a new
    // descriptor each time; only a different folder triggers the sync of the one held.
    if (fd_ && st.st_dev == dev_ && st.st_ino == ino_) return true;
    if (!sync()) return false;
    fd_ = std::move(folder);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return true;
  }
  bool sync() {
    if (!fd_) return true;
    const bool synced = ::fsync(fd_.get()) == 0;
    fd_.reset();
    return synced;
  }

 private:
  UniqueFd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

util::Status unpack_into(archive::ByteSource& tar_stream, int staging) {
  archive::TarReader tar(tar_stream);
  std::uint64_t total = 0;
  FolderToSync written;
  for (std::size_t index = 0;; ++index) {
    auto next = tar.next();
    // A successful read with no entry is the end of the archive. Checking it before the count lets
    // exactly kMaxPackageEntries entries (indexes 0 to 512) succeed.
    if (next && !*next) {
      if (!written.sync()) return unpack_failed_error();
      return {};
    }
    if (index >= kMaxPackageEntries) return util::fail(kTooManyEntries);
    if (!next) return util::fail(kDamagedEntry);
    const archive::TarEntry& entry = **next;

    auto parts = entry_parts(entry.path);
    if (!parts) return util::fail(parts.error() == PathProblem::NotText ? kInvalidPath : kUnsafePath);

    if (entry.kind == archive::TarEntryKind::Directory) {
      if (!open_folders(staging, *parts, parts->size())) return util::fail(kCannotCreateFolder);
      continue;
    }
    if (entry.kind != archive::TarEntryKind::Regular) return util::fail(kUnsupportedType);

    // Checked before adding: with total at 2^64 - 10, a 20-byte entry fails here instead of
    // wrapping.
    if (entry.size > std::numeric_limits<std::uint64_t>::max() - total) return util::fail(kSizeOverflow);
    total += entry.size;
    // The running total covers all files, so the limit of 2^30 bytes bounds the whole unpacking,
    // not each file.
    if (total > kMaxUnpackedBytes) return util::fail(kUnpackedTooLarge);

    // An empty path, or one made only of "." and separators, names no file.
    if (parts->empty()) return util::fail(kInvalidPath);
    auto folder = open_folders(staging, *parts, parts->size() - 1);
    if (!folder) return util::fail(kCannotCreateFolder);
    // A file path written like a folder ("bin/") names no file that could be created.
    const char last = entry.path.back();
    if (last == '/' || last == '\\') return util::fail(kCannotCreateFile);

    // Any execute bit counts: 0755 and 0010 give 0700, 0644 gives 0600; the archive's other bits
    // are dropped.
    const mode_t mode = (entry.mode & 0111) ? 0700 : 0600;
    // O_EXCL refuses a second entry with the same path, and O_NOFOLLOW a link in its place.
    UniqueFd file(
        ::openat(folder->get(), parts->back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file) return util::fail(kCannotCreateFile);
    for (;;) {
      auto piece = tar.read_data(kCopyPiece);
      if (!piece) return unpack_failed_error();
      if (piece->empty()) break;
      if (!platform::write_all(file.get(), *piece)) return unpack_failed_error();
    }
    // Closing is checked too, since a write error can surface only at close.
    if (::fsync(file.get()) != 0 || !file.close()) return unpack_failed_error();
    if (!written.received(std::move(*folder))) return unpack_failed_error();
  }
}

// Removes the entries of the releases folder open as `releases` that `leftover` picks, each with
// everything in it; a link is removed itself, never followed.
template <class Pick>
void remove_entries(int releases, Pick leftover) {
  for (const std::string& name : platform::folder_entries(releases)) {
    if (leftover(name)) platform::remove_entry_tree(releases, name, kMaxFolderDepth);
  }
}

// The id that current.json in `codex` names, lower-case hyphenated; none without a usable record.
std::optional<std::string> current_release_id(const fs::path& codex) {
  const fs::path record = codex / "current.json";
  if (!platform::check_no_reparse_points(record)) return std::nullopt;
  auto bytes = platform::read_regular_file(record, kMaxRecordBytes);
  if (!bytes || !*bytes) return std::nullopt;
  // Parsed without exceptions; unparsable text is not an object and gives no id, and neither does
  // an id that is not a UUID.
  const auto json = nlohmann::json::parse(**bytes, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto it = json.find("id");
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return util::normalize_uuid(it->get_ref<const std::string&>());
}

// The staging folder of one installation; removed with its contents unless it was saved.
class StagingFolder {
 public:
  static std::optional<StagingFolder> create_in(const fs::path& releases) {
    if (!ensure_sodium()) return std::nullopt;
    // Up to 16 random names; only a clash (EEXIST) is retried, and any other mkdir failure ends
    // the attempt.
    for (int attempt = 0; attempt < 16; ++attempt) {
      fs::path path = releases / temp_name();
      if (::mkdir(path.c_str(), 0700) == 0) {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        StagingFolder folder(std::move(path), std::move(fd));
        // If the new folder cannot be opened, returning destroys `folder`, whose destructor
        // removes the folder just made.
        if (!folder.fd_) return std::nullopt;
        return folder;
      }
      if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
  }
  StagingFolder(StagingFolder&&) noexcept = default;
  StagingFolder& operator=(StagingFolder&&) = delete;
  ~StagingFolder() {
    fd_.reset();
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove_all(path_, ignored);
    }
  }
  const fs::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  void saved() { path_.clear(); }

 private:
  StagingFolder(fs::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  fs::path path_;
  UniqueFd fd_;
};

bool is_regular_below(int folder, std::string_view relative) {
  struct stat st {};
  return ::fstatat(folder, std::string(relative).c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

fs::path codex_folder(const fs::path& profile) { return profile / platform::kAssistantFolderName / "codex"; }
fs::path releases_folder(const fs::path& profile) { return codex_folder(profile) / "releases"; }

// The moved-from owner is left with fd -1 and an empty path, so its destructor neither closes nor
// unlinks anything.
TempDownload::TempDownload(TempDownload&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
  other.path_.clear();
}

TempDownload& TempDownload::operator=(TempDownload&& other) noexcept {
  if (this != &other) {
    // This owner's own file is closed and unlinked before it takes over the other's.
    reset();
    path_ = std::move(other.path_);
    other.path_.clear();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TempDownload::~TempDownload() { reset(); }

void TempDownload::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

util::Result<TempDownload> TempDownload::create_in(const fs::path& folder) {
  if (!ensure_sodium()) return util::fail("");
  // Same scheme as the staging folder: 16 random names, retried only on EEXIST; O_EXCL with
  // O_NOFOLLOW never opens an existing file or link.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path path = folder / temp_name();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TempDownload(std::move(path), fd);
    if (errno != EEXIST) return util::fail("");
  }
  return util::fail("");
}

util::Status unpack_codex_package(archive::ByteSource& tar_stream, const fs::path& staging) {
  // O_NOFOLLOW refuses a link at the staging path itself; everything below it is created through
  // this descriptor.
  UniqueFd folder(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return util::fail(kCannotCreateFolder);
  return unpack_into(tar_stream, folder.get());
}

util::Result<std::string> install_codex_package(TempDownload download, const fs::path& releases, const fs::path& codex,
                                                const std::string& version) {
  const int fd = ::open(download.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return install_error(kCannotReadDownload);
  auto reader = archive::ZstdFileReader::open(fd);
  if (!reader) return install_error(kDecoderUnavailable);

  // The releases folder is opened before staging, so the sync after the rename and the final
  // removal both act on this one folder.
  UniqueFd releases_fd(::open(releases.c_str(), kFolderFlags));
  if (!releases_fd) return install_error(kCannotCreateStaging);
  auto staging = StagingFolder::create_in(releases);
  if (!staging) return install_error(kCannotCreateStaging);
  if (auto unpacked = unpack_into(**reader, staging->fd()); !unpacked) return util::fail(unpacked.error());
  reader->reset();

  // A folder, or an absent name, at any required path refuses the package.
  for (const auto required : kRequiredPackageFiles) {
    if (!is_regular_below(staging->fd(), required)) return install_error(kIncompatiblePackage);
  }

  const auto id = util::new_uuid_v4();
  if (!id) return install_error(kCannotSaveRelease);
  const fs::path release = releases / *id;
  if (auto guard = platform::check_no_reparse_points(release); !guard) return util::fail(guard.error());
  if (::rename(staging->path().c_str(), release.c_str()) != 0) return install_error(kCannotSaveRelease);
  // From here on the release exists. saved() keeps the owner from removing it, and a later failure
  // leaves the folder in place.
  staging->saved();
  // The release's name is on the disk before current.json names it.
  if (::fsync(releases_fd.get()) != 0) return install_error(kCannotSaveRelease);

  const fs::path record = codex / "current.json";
  if (auto guard = platform::check_no_reparse_points(record); !guard) return util::fail(guard.error());
  // Read before the record is rewritten, so the removal that follows the write spares the release
  // that was current until now. With no previous id, `name != previous` compares against an empty
  // optional and is always true.
  const auto previous = current_release_id(codex);
  nlohmann::ordered_json current;
  current["id"] = *id;
  current["version"] = version;
  const std::string text = util::dump_json_replacing(current);
  if (!platform::write_file_atomically(record, text)) return install_error(kCannotSwitchRelease);

  // The releases before the previous one go; what the previous one started may still run.
  remove_entries(releases_fd.get(),
                 [&](const std::string& name) { return is_release_name(name) && name != *id && name != previous; });
  return version;
}

void remove_install_leftovers(const fs::path& releases) {
  if (!platform::check_no_reparse_points(releases)) return;
  UniqueFd folder(::open(releases.c_str(), kFolderFlags));
  if (!folder) return;
  remove_entries(folder.get(), [](const std::string& name) { return is_temp_name(name); });
}

fs::path installed_codex_exe_path(const fs::path& profile) {
  const fs::path codex = codex_folder(profile);
  // Release folders are named by UUID, so "not-installed" gives a path that no installation
  // creates.
  return codex / "releases" / current_release_id(codex).value_or(kNotInstalled) / "bin" / "codex";
}

}  // namespace tessera::codex
