// The version a Debian package declares for itself, read from its bytes: the ar archive's
// "debian-binary" member ("2.0"), then its control member (a tar stream, plain or gzip-compressed as
// CPack and dpkg-deb -Zgzip write it) and in it the file "control", whose "Version" field is the answer.
// Everything is read in memory under fixed bounds; nothing is unpacked to disk.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessera::update {

// Bounds for a control member: an honest one is a few kilobytes.
inline constexpr std::size_t kMaxControlMemberBytes = 1 << 20;
inline constexpr std::size_t kMaxControlTarBytes = 4 << 20;
inline constexpr std::size_t kMaxControlFileBytes = 256 * 1024;

// The control file's "Version", trimmed; none when the bytes are not such a package, its control member
// is compressed another way, or the field is missing or empty.
std::optional<std::string> deb_package_version(std::string_view package);

}  // namespace tessera::update
