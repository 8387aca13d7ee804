// The version a package declares for itself, read from packages dpkg-deb builds and from archives put
// together byte by byte.
#define ZSTD_STATIC_LINKING_ONLY  // for the decoder's size estimate
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/package_builder.h"
#include "support/temp_dir.h"
#include "support/update_signing.h"
#include "tessera/update/deb_package.h"

namespace tessera::update {
namespace {

namespace fs = std::filesystem;

// An ar archive of these members, as dpkg-deb writes one (names padded, sizes in decimal, odd sizes padded).
std::string ar_archive(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "!<arch>\n";
  for (const auto& [name, data] : members) {
    char header[61];
    std::snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name.c_str(), "0", "0", "0", "100644",
                  data.size());
    out.append(header, 60);
    out += data;
    if (data.size() % 2) out += '\n';
  }
  return out;
}

// A package whose control member is the plain tar of this control file.
std::string package_with_control(const std::string& control, char type = '0') {
  testing::TarBuilder tar;
  tar.dir("./");
  if (type == '0') {
    tar.file("./md5sums", "");
    tar.file("./control", control);
  } else {
    tar.special("./control", type, "elsewhere");
  }
  return ar_archive({{"debian-binary", "2.0\n"}, {"control.tar", tar.finish()}, {"data.tar", ""}});
}

TEST(DebPackageVersion, ReadsTheVersionOfPackagesAsDpkgDebBuildsThem) {
  // Every compression dpkg-deb writes (xz is its default and debhelper's, gzip CPack's).
  for (const std::string version : {"0.2.0", "0.1.9~rc.1", "1.0.0-rc.1+build.7", "2:1.4~beta-3"}) {
    for (const char* compression : {"gzip", "xz", "zstd", "none"}) {
      SCOPED_TRACE(version + " " + compression);
      EXPECT_EQ(deb_package_version(testing::debian_package(version, "payload", compression)), version);
    }
  }
}

TEST(DebPackageVersion, ReadsTheFieldAsDebianWritesIt) {
  const std::string head = "Package: pathwell\n";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {head + "Version: 0.2.0\nArchitecture: amd64\n", "0.2.0"},
      {head + "version:0.2.0  \n", "0.2.0"},  // any case, blanks around
      {head + "VERSION:\t0.2.0\r\n", "0.2.0"},
      {head + "Description: x\n Version: 9.9.9\nVersion: 0.2.0\n", "0.2.0"},  // not a continuation line
      {head + "Architecture: amd64\n", std::nullopt},
      {head + "Version:\n", std::nullopt},
      {head + "Version: 0.2.0\n more\n", std::nullopt},  // a value over more than one line
      {head + "\nVersion: 0.2.0\n", std::nullopt},       // after the paragraph
      {head + "Versions: 0.2.0\n", std::nullopt},
  };
  for (const auto& [control, version] : cases) {
    SCOPED_TRACE(control);
    EXPECT_EQ(deb_package_version(package_with_control(control)), version);
  }
}

// The control member of a package (the second member of its ar archive).
std::string control_member_of(const std::string& package) {
  const std::size_t header = 8 + 60 + 4;
  const std::size_t size = std::stoul(package.substr(header + 48, 10));
  return package.substr(header + 60, size);
}

std::string with_control_member(const std::string& name, const std::string& member) {
  return ar_archive({{"debian-binary", "2.0\n"}, {name, member}, {"data.tar", ""}});
}

TEST(DebPackageVersion, WhatIsNoSuchPackageHasNoVersion) {
  const std::string good = testing::debian_package("0.2.0", "payload");
  const std::string control_tar = [] {
    testing::TarBuilder tar;
    tar.file("./control", "Version: 0.2.0\n");
    return tar.finish();
  }();
  std::vector<std::pair<const char*, std::string>> cases = {
      {"nothing", ""},
      {"a web page", "<html>"},
      {"the magic alone", "!<arch>\n"},
      {"no format member first",
       ar_archive({{"control.tar", control_tar}, {"debian-binary", "2.0\n"}, {"data.tar", ""}})},
      {"format 3", ar_archive({{"debian-binary", "3.0\n"}, {"control.tar", control_tar}})},
      {"no control member", ar_archive({{"debian-binary", "2.0\n"}, {"data.tar", control_tar}})},
      {"a size that runs past the end", good.substr(0, 8 + 48) + "9999999999" + good.substr(8 + 58)},
      {"a size that is no number", good.substr(0, 8 + 48) + "12x       " + good.substr(8 + 58)},
      {"a header without its end mark", good.substr(0, 8 + 58) + "xx" + good.substr(8 + 60)},
      {"a control file that is a link", package_with_control("", '2')},
      {"a control file over the bound",
       package_with_control("Version: 0.2.0\n" + std::string(kMaxControlFileBytes, 'x'))},
      {"a damaged gzip stream", good.substr(0, 200) + std::string(100, '\x55') + good.substr(300)},
      // Hostile control members: each stops at its bound, and no name chooses a decompressor by itself.
      {"a compression the name does not say", with_control_member("control.tar.zst", control_member_of(good))},
      {"a compression dpkg-deb does not write", with_control_member("control.tar.bz2", control_member_of(good))},
  };
  // Cut anywhere before the end of the control member (its size field is the second header's).
  const std::size_t control_end = 8 + 60 + 4 + 60 + std::stoul(good.substr(8 + 60 + 4 + 48, 10));
  ASSERT_LT(control_end, good.size());
  for (std::size_t cut = 0; cut < control_end; cut += 7) cases.emplace_back("cut short", good.substr(0, cut));
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(deb_package_version(bytes), std::nullopt);
  }
}

TEST(DebPackageVersion, AControlArchiveIsReadUpToItsBoundsAndNoFurther) {
  // The control file first, then zeros: the archive unpacks to this many bytes in all.
  const auto unpacking_to = [](std::uint64_t size) {
    testing::TarBuilder tar;
    tar.file("./control", "Version: 0.2.0\n");
    return with_control_member("control.tar.zst",
                               testing::zstd_rle_stream(tar.bytes(), '\0', size - tar.bytes().size()));
  };
  // The control file after this many other entries.
  const auto after_entries = [](std::size_t count) {
    testing::TarBuilder tar;
    for (std::size_t i = 0; i < count; ++i) tar.file("./entry" + std::to_string(i), "");
    tar.file("./control", "Version: 0.2.0\n");
    return with_control_member("control.tar", tar.finish());
  };
  const std::vector<std::tuple<const char*, std::string, bool>> cases = {
      {"unpacked to the bound", unpacking_to(kMaxControlTarBytes), true},
      {"unpacked past the bound (a few bytes for 64 MiB)", unpacking_to(std::uint64_t{64} << 20), false},
      {"the last entry the bound allows", after_entries(kMaxControlEntries - 1), true},
      {"one entry more", after_entries(kMaxControlEntries), false},
  };
  for (const auto& [what, package, read] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(deb_package_version(package), read ? std::optional<std::string>("0.2.0") : std::nullopt);
  }
}

// --- One compression, one control file, a bounded decoder ------------------------------------------

// A control archive with these entries, each a file holding a control paragraph.
std::string control_tar_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  testing::TarBuilder tar;
  tar.dir("./");
  for (const auto& [name, version] : entries) tar.file(name, "Package: pathwell\nVersion: " + version + "\n");
  return tar.finish();
}

// `bytes` compressed `times` over by the program that writes `suffix` ("gz", "xz", "zst"), as it writes
// them by default.
std::string compressed(std::string bytes, const std::string& suffix, int times = 1) {
  testing::TempDir dir;
  const fs::path plain = dir / "member";
  const std::vector<std::string> program = suffix == "gz"   ? std::vector<std::string>{"gzip", "-n", "-f"}
                                           : suffix == "xz" ? std::vector<std::string>{"xz", "-f"}
                                                            : std::vector<std::string>{"zstd", "-q", "-f", "--rm"};
  for (int i = 0; i < times; ++i) {
    testing::write_file(plain, bytes);
    std::vector<std::string> argv = program;
    argv.push_back(plain.string());
    if (testing::run_program(argv) != 0) throw std::runtime_error(program[0] + " failed");
    bytes = testing::read_file(plain.string() + "." + suffix);
  }
  return bytes;
}

TEST(DebPackageVersion, TheControlMemberIsDecompressedExactlyOnce) {
  const std::string tar = control_tar_of({{"./control", "0.2.0"}});
  const std::vector<std::tuple<const char*, std::string, int, bool>> cases = {
      // member name's compression, how often the tar was compressed, whether the version is read
      {"control.tar.gz", "gz", 1, true},  {"control.tar.xz", "xz", 1, true},  {"control.tar.zst", "zst", 1, true},
      {"control.tar.gz", "gz", 2, false}, {"control.tar.xz", "xz", 2, false}, {"control.tar.zst", "zst", 2, false},
      {"control.tar.gz", "gz", 3, false},
  };
  for (const auto& [name, suffix, times, read] : cases) {
    SCOPED_TRACE(std::string(name) + " compressed " + std::to_string(times) + " times");
    EXPECT_EQ(deb_package_version(with_control_member(name, compressed(tar, suffix, times))),
              read ? std::optional<std::string>("0.2.0") : std::nullopt);
  }
  // And nothing after the one xz stream dpkg-deb writes.
  const std::string stream = compressed(tar, "xz");
  EXPECT_EQ(deb_package_version(with_control_member("control.tar.xz", stream + stream)), std::nullopt);
}

TEST(DebPackageVersion, AControlArchiveWithMoreThanOneControlFileHasNoVersion) {
  const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::optional<std::string>>> cases = {
      {{{"./control", "0.2.0"}}, "0.2.0"},
      {{{"control", "0.2.0"}}, "0.2.0"},
      // Other files beside it, one of them called control in a folder of its own.
      {{{"./control.orig", "9.9.9"}, {"./control", "0.2.0"}, {"./sub/control", "9.9.9"}}, "0.2.0"},
      // Each pair lands on one file when unpacked: the last one is dpkg's.
      {{{"./control", "0.2.0"}, {"./control", "9.9.9"}}, std::nullopt},
      {{{"./control", "0.2.0"}, {"control", "9.9.9"}}, std::nullopt},
      {{{"control", "0.2.0"}, {".//./control", "9.9.9"}}, std::nullopt},
      {{{"./control", "0.2.0"}, {"/control", "9.9.9"}}, std::nullopt},
      // A way out of the folder is no name dpkg-deb writes.
      {{{"./control", "0.2.0"}, {"./sub/../control", "9.9.9"}}, std::nullopt},
      {{{"../control", "0.2.0"}}, std::nullopt},
  };
  for (const auto& [entries, version] : cases) {
    std::string names;
    for (const auto& entry : entries) names += entry.first + " ";
    SCOPED_TRACE(names);
    EXPECT_EQ(deb_package_version(with_control_member("control.tar", control_tar_of(entries))), version);
  }
}

// The standard CRC-32 of xz's headers.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// An xz stream whose (first) block declares the LZMA2 dictionary that `props` encodes (xz's format: 2 or 3
// times a power of two), its header's check written again. The data needs no more than the small dictionary
// it was made with, so it decodes the same whatever the declared size.
std::string with_dictionary(std::string xz, unsigned char props) {
  constexpr std::size_t kBlock = 12;  // after the stream header
  const std::size_t size = (static_cast<unsigned char>(xz.at(kBlock)) + 1u) * 4u;
  const unsigned flags = static_cast<unsigned char>(xz.at(kBlock + 1));
  std::size_t at = kBlock + 2;
  const auto skip_number = [&] {
    while (static_cast<unsigned char>(xz.at(at++)) & 0x80) {
    }
  };
  if (flags & 0x40) skip_number();  // compressed size
  if (flags & 0x80) skip_number();  // uncompressed size
  if ((flags & 0x03) != 0 || xz.at(at) != 0x21 || xz.at(at + 1) != 0x01)
    throw std::runtime_error("not one LZMA2 filter");
  xz.at(at + 2) = static_cast<char>(props);
  const std::uint32_t crc = crc32(std::string_view(xz).substr(kBlock, size - 4));
  for (int i = 0; i < 4; ++i) xz.at(kBlock + size - 4 + i) = static_cast<char>((crc >> (8 * i)) & 0xFF);
  return xz;
}

// The largest address space this process has taken so far, in KiB (VmPeak): memory taken and never
// touched counts too.
std::uint64_t peak_address_space_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmPeak:")) return std::stoull(line.substr(7));
  }
  return 0;
}

TEST(DebPackageVersion, AnXzDictionaryOverTheBoundIsRefusedBeforeItIsTaken) {
  const std::string stream = compressed(control_tar_of({{"./control", "0.2.0"}}), "xz");
  const auto package = [&](unsigned char props) {
    return with_control_member("control.tar.xz", with_dictionary(stream, props));
  };
  // 1.5 GiB first, while the peak is this process's before any dictionary: the decoder never takes it.
  const std::uint64_t before = peak_address_space_kib();
  EXPECT_EQ(deb_package_version(package(37)), std::nullopt);
  EXPECT_LT(peak_address_space_kib() - before, std::uint64_t{256} << 10);

  const std::vector<std::tuple<const char*, unsigned char, std::optional<std::string>>> cases = {
      {"64 MiB, xz -9's", 28, "0.2.0"},
      {"96 MiB", 29, std::nullopt},
      {"1.5 GiB", 37, std::nullopt},
      {"4 GiB, the largest xz can say", 40, std::nullopt},
  };
  for (const auto& [what, props, version] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(deb_package_version(package(props)), version);
  }
}

// `bytes` as zstd writes a stream whose length it does not know beforehand (`zstd < file`): one frame with
// the window of its default level, 2 MiB, declared in its header.
std::string zstd_stream(std::string_view bytes) {
  const std::unique_ptr<ZSTD_CCtx, std::size_t (*)(ZSTD_CCtx*)> encoder(ZSTD_createCCtx(), ZSTD_freeCCtx);
  std::string out(ZSTD_compressBound(bytes.size()) + 64, '\0');
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
  // Given piece by piece, the length is not known when the header is written.
  if (ZSTD_isError(ZSTD_compressStream2(encoder.get(), &output, &input, ZSTD_e_continue)) ||
      ZSTD_compressStream2(encoder.get(), &output, &input, ZSTD_e_end) != 0) {
    throw std::runtime_error("zstd compression failed");
  }
  out.resize(output.pos);
  return out;
}

// A zstd frame of `bytes` that declares the window its descriptor byte encodes (zstd's format: 2^(10 +
// the upper five bits), plus eighths of that in the lower three). The frame is made of raw blocks, which
// need no window, so it decodes the same whatever it declares.
std::string zstd_frame_declaring(std::string_view bytes, unsigned char window_descriptor) {
  std::string frame = testing::zstd_rle_stream(bytes, '\0', 0);
  frame.at(5) = static_cast<char>(window_descriptor);
  return frame;
}

TEST(DebPackageVersion, AZstdWindowOverTheBoundIsRefusedBeforeItIsTaken) {
  const std::string tar = control_tar_of({{"./control", "0.2.0"}});
  const auto package = [&](const std::string& member) { return with_control_member("control.tar.zst", member); };
  // 128 MiB first, while the peak is this process's before any window: the decoder never takes it.
  const std::uint64_t before = peak_address_space_kib();
  EXPECT_EQ(deb_package_version(package(zstd_frame_declaring(tar, 0x88))), std::nullopt);
  EXPECT_LT(peak_address_space_kib() - before, std::uint64_t{64} << 10);

  const std::string stream = zstd_stream(tar);
  ASSERT_EQ(static_cast<unsigned char>(stream.at(5)), 0x58) << "not a frame declaring zstd's default window";
  const std::vector<std::tuple<const char*, std::string, std::optional<std::string>>> cases = {
      {"2 MiB, zstd's default", stream, "0.2.0"},
      {"2 MiB, as declared by raw blocks", zstd_frame_declaring(tar, 0x58), "0.2.0"},
      {"64 MiB, the bound", zstd_frame_declaring(tar, 0x80), "0.2.0"},
      {"72 MiB", zstd_frame_declaring(tar, 0x81), std::nullopt},
      {"128 MiB (2^27, zstd's own limit)", zstd_frame_declaring(tar, 0x88), std::nullopt},
      {"2 GiB", zstd_frame_declaring(tar, 0xA8), std::nullopt},
      // One frame of data and nothing after it, as dpkg-deb writes.
      {"two frames", stream + stream, std::nullopt},
      {"a frame and more bytes", stream + "x", std::nullopt},
      {"a skippable frame first", std::string("\x50\x2a\x4d\x18\x01\x00\x00\x00x", 9) + stream, std::nullopt},
      {"a skippable frame alone", std::string("\x50\x2a\x4d\x18\x01\x00\x00\x00x", 9), std::nullopt},
      {"the frame cut short", stream.substr(0, stream.size() - 1), std::nullopt},
  };
  for (const auto& [what, member, version] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(deb_package_version(package(member)), version);
  }
  // The bound keeps the decoder within the xz decoder's memory.
  EXPECT_LE(ZSTD_estimateDStreamSize(std::size_t{1} << kMaxZstdWindowLog), kMaxXzDecoderMemory);
}

}  // namespace
}  // namespace tessera::update
