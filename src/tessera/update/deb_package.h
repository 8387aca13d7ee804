// The version a Debian package declares for itself, read from its bytes with libarchive (and liblzma for
// xz and libzstd for zstd, each under a memory limit libarchive does not give it): the ar archive's "debian-binary"
// member ("2.x"), then its control member "control.tar" (plain, or compressed with gzip, xz or zstd: every form
// dpkg-deb writes, decompressed exactly once) and in it the one file "control", whose "Version" field is the answer.
// Everything is read in memory under fixed bounds (member sizes, the unpacked control archive, its entries, the xz
// decoder's memory, the zstd window); nothing is unpacked to disk, and no outside program is ever started to
// decompress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessera::update {

// Bounds for a control member: an honest one is a few kilobytes with a dozen entries.
inline constexpr std::size_t kMaxControlMemberBytes = 1 << 20;
inline constexpr std::size_t kMaxControlTarBytes = 4 << 20;
inline constexpr std::size_t kMaxControlFileBytes = 256 * 1024;
inline constexpr std::size_t kMaxControlEntries = 256;
// What the xz decoder of a control member may take: the dictionary of xz's largest preset (-9, 64 MiB, as
// `dpkg-deb -z9 -Zxz` writes it) and the decoder's own state.
inline constexpr std::uint64_t kMaxXzDecoderMemory = std::uint64_t{65} << 20;
// The largest window a zstd control member may declare: 64 MiB (2^26), so that the decoder, its window and
// its own state, stays within the xz decoder's bound. zstd's own default limit, 2^27, would take 128 MiB.
inline constexpr int kMaxZstdWindowLog = 26;

// The control file's "Version", trimmed; none when the bytes are not such a package, or the field is
// missing or empty.
std::optional<std::string> deb_package_version(std::string_view package);

}  // namespace tessera::update
