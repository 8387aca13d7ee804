// The version a Debian package declares for itself, read from its bytes with libarchive: the ar archive's
// "debian-binary" member ("2.x"), then its control member "control.tar" (plain, or compressed with gzip,
// xz or zstd: every form dpkg-deb writes) and in it the file "control", whose "Version" field is the
// answer. Everything is read in memory under fixed bounds (member sizes, the unpacked control archive,
// its entries); nothing is unpacked to disk, and no outside program is ever started to decompress.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessera::update {

// Bounds for a control member: an honest one is a few kilobytes with a dozen entries.
inline constexpr std::size_t kMaxControlMemberBytes = 1 << 20;
inline constexpr std::size_t kMaxControlTarBytes = 4 << 20;
inline constexpr std::size_t kMaxControlFileBytes = 256 * 1024;
inline constexpr std::size_t kMaxControlEntries = 256;

// The control file's "Version", trimmed; none when the bytes are not such a package, or the field is
// missing or empty.
std::optional<std::string> deb_package_version(std::string_view package);

}  // namespace tessera::update
