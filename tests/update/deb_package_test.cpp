// The version a package declares for itself, read from packages dpkg-deb builds and from archives put
// together byte by byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/package_builder.h"
#include "support/update_signing.h"
#include "tessera/update/deb_package.h"

namespace tessera::update {
namespace {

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

}  // namespace
}  // namespace tessera::update
