// Turning a verified Codex package (a zstd-compressed tar archive) into an installed release of the
// command-line tool, and finding the installed tool again.
//
// Layout below the profile folder:
//   .kovo-assistant/codex/current.json       {"id":"<uuid>","version":"<tag>"}
//   .kovo-assistant/codex/releases/<uuid>/   the current release and the one before it
//   .kovo-assistant/codex/releases/.tmpXXXXXX  staging folders and download files while installing
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tessera/archive/byte_source.h"
#include "tessera/util/result.h"

namespace tessera::codex {

inline constexpr std::size_t kMaxPackageEntries = 513;
inline constexpr std::size_t kMaxEntryPathBytes = 4096;
inline constexpr std::uint64_t kMaxUnpackedBytes = 1ull << 30;

// Files every package must hold, checked in this order.
inline constexpr std::array<std::string_view, 5> kRequiredPackageFiles = {
    "codex-package.json", "bin/codex", "bin/codex-code-mode-host", "codex-path/rg", "codex-resources/bwrap"};

// The folders of an installation below the profile folder.
std::filesystem::path codex_folder(const std::filesystem::path& profile);
std::filesystem::path releases_folder(const std::filesystem::path& profile);

// A file created for one installation, removed from disk when this owner goes away.
class TempDownload {
 public:
  TempDownload() = default;
  TempDownload(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempDownload(TempDownload&& other) noexcept;
  TempDownload& operator=(TempDownload&& other) noexcept;
  TempDownload(const TempDownload&) = delete;
  TempDownload& operator=(const TempDownload&) = delete;
  ~TempDownload();

  // Creates ".tmp" followed by six random letters or digits in `folder`, exclusively, for writing.
  static util::Result<TempDownload> create_in(const std::filesystem::path& folder);

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  void reset();
  std::filesystem::path path_;
  int fd_ = -1;
};

// Unpacks the decompressed tar stream into `staging` (an existing, empty folder). Only folders and
// regular files are accepted; every entry is created relative to the staging folder without following a
// link, so nothing can land outside it. Files get owner-only permissions, with the owner's execute bit
// when the archive marks the file executable. Every file, and every folder an entry was made in, is synced
// to the disk.
util::Status unpack_codex_package(archive::ByteSource& tar_stream, const std::filesystem::path& staging);

// Decompresses and unpacks the download into a staging folder in `releases`, checks the required files,
// renames the staging folder to releases/<new uuid>, syncs the releases folder and records the release in
// `codex/current.json`. Then removes the release folders other than the new one and the one current.json
// named before (a link among them is removed itself). Answers the version. The download file is removed
// when this returns, whatever the outcome, and so is the staging folder when the release was not saved.
util::Result<std::string> install_codex_package(TempDownload download, const std::filesystem::path& releases,
                                                const std::filesystem::path& codex, const std::string& version);

// Removes what installations ended with their process left in `releases`: the entries named like a
// staging folder or a download (".tmp" and six letters or digits), each with everything in it, a link
// removed itself and never followed. Only while no installation runs: the caller holds the installing flag.
void remove_install_leftovers(const std::filesystem::path& releases);

// releases/<id>/bin/codex for the id recorded in current.json, or releases/not-installed/bin/codex when
// there is no usable record. Never fails.
std::filesystem::path installed_codex_exe_path(const std::filesystem::path& profile);

}  // namespace tessera::codex
