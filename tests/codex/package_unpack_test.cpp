// Unpacking and activation of Codex packages: the hostile archives the unpacker must refuse without
// leaving anything behind, the limits at their edges, and the record of the current release.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "support/package_builder.h"
#include "support/temp_dir.h"
#include "tessera/archive/zstd_reader.h"
#include "tessera/codex/package_unpack.h"
#include "tessera/util/uuid.h"

namespace fs = std::filesystem;
using namespace tessera;
using namespace tessera::codex;
using tessera::testing::TarBuilder;
using tessera::testing::TarHeader;

namespace {

// Default version for Sandbox::install; InstallsAPackageAndRecordsTheRelease expects it in the
// record after the second install.
constexpr const char* kTag = "rust-v0.162.1";

// A profile folder with an empty releases folder, and a way to install a package into it.
struct Sandbox {
  // profile is root/home, and the constructor creates its releases folder, so tree() snapshots
  // taken before an install already include that folder.
  tessera::testing::TempDir root;
  fs::path profile = root.path() / "home";

  Sandbox() { fs::create_directories(releases()); }
  fs::path releases() const { return releases_folder(profile); }
  fs::path codex() const { return codex_folder(profile); }

  // The download file is created inside the releases folder and filled through its descriptor.
  // Ownership then moves to install_codex_package. A failed or short write returns a test error
  // instead of installing partial bytes.
  util::Result<std::string> install(const std::string& compressed, const std::string& version = kTag) const {
    auto download = TempDownload::create_in(releases());
    if (!download) return util::fail("test: no download file");
    if (::write(download->fd(), compressed.data(), compressed.size()) != static_cast<ssize_t>(compressed.size())) {
      return util::fail("test: short write");
    }
    return install_codex_package(std::move(*download), releases(), codex(), version);
  }

  // Every path below the sandbox, links not followed.
  std::set<std::string> tree() const {
    // Paths are relative to the root, so equal sets before and after an install show nothing was
    // added or removed, including download and staging files.
    std::set<std::string> paths;
    for (auto it = fs::recursive_directory_iterator(root.path()); it != fs::recursive_directory_iterator(); ++it) {
      paths.insert(fs::relative(it->path(), root.path()).string());
    }
    return paths;
  }

  // Direct children of the releases folder, one for each installed release.
  std::vector<fs::path> release_folders() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(releases())) found.push_back(e.path());
    return found;
  }
};

// Whether `relative` names an entry below `root`, walked one part at a time so that paths longer than the
// system's limit can be checked too.
bool exists_below(const fs::path& root, const std::string& relative) {
  // Each folder part is opened with openat relative to the previous descriptor, so no path handed
  // to the kernel is longer than one part. O_NOFOLLOW refuses linked folders, and the last part is
  // checked with fstatat without following links. If any openat fails, dir becomes -1, the loop
  // ends with found false, and nothing is closed twice.
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  std::size_t start = 0;
  bool found = dir >= 0;
  while (found) {
    const auto slash = relative.find('/', start);
    const std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) {
      struct stat st {};
      found = ::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      break;
    }
    const int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    ::close(dir);
    dir = next;
    found = dir >= 0;
    start = slash + 1;
  }
  if (dir >= 0) ::close(dir);
  return found;
}

// A path of exactly 4096 bytes in names of up to 255 bytes: below the staging folder it passes the
// system's path length limit.
std::string deepest_path() {
  // 15 names of 255 bytes plus slashes make 3840 bytes. Adding 200 'p's and a slash gives 4041,
  // and 55 'f's complete the 4096.
  std::string path;
  for (int i = 0; i < 15; ++i) path += std::string(255, static_cast<char>('a' + i)) + "/";
  path += std::string(200, 'p') + "/";
  path += std::string(4096 - path.size(), 'f');
  return path;
}

// A package with the required files, then `extra` appended before the end of the archive.
std::string package_with(const TarBuilder& extra) {
  // Cuts the last 1024 bytes, the end-of-archive blocks, so the extra entries follow the package's
  // own files; finish() writes a new end.
  std::string tar = tessera::testing::codex_package_tar();
  tar.resize(tar.size() - 1024);
  return tar + extra.finish();
}

// A regular file holding the single byte "x".
TarBuilder file_entry(const std::string& path) {
  TarBuilder t;
  t.file(path, "x");
  return t;
}

// An entry with the given tar type flag, plus a link target for link types.
TarBuilder special_entry(const std::string& path, char type, const std::string& link = "") {
  TarBuilder t;
  t.special(path, type, link);
  return t;
}

// A compressed stream and the exact error install must return for it.
struct HostileCase {
  const char* name;
  std::string compressed;
  const char* message;
};

// The sandbox root comes from the test's probe sandbox, so the absolute-path case points at a real
// location outside every box, checked once the loop ends. add compresses a tar; add_raw takes a
// stream that is already built: truncated, not zstd, or run-length.
std::vector<HostileCase> hostile_cases(const fs::path& sandbox_root) {
  using tessera::testing::zstd_compress;
  const std::string outside = (sandbox_root / "escaped").string();
  std::vector<HostileCase> cases;
  const auto add = [&](const char* name, const std::string& tar, const char* message) {
    cases.push_back({name, zstd_compress(tar), message});
  };
  const auto add_raw = [&](const char* name, std::string compressed, const char* message) {
    cases.push_back({name, std::move(compressed), message});
  };

  // Parent references arrive through a plain name, a pax path, a GNU long name and a ustar prefix.
  // There are also backslash, drive and share forms, and a path of 4097 bytes, one past the 4096
  // that AcceptsWhatTheLimitsAllow accepts.
  constexpr auto kUnsafe = "安装包包含不安全路径";
  add("parent", package_with(file_entry("../escaped")), kUnsafe);
  add("parent deeper", package_with(file_entry("bin/../../../escaped")), kUnsafe);
  add("parent folder", package_with(TarBuilder().dir("../escaped/")), kUnsafe);
  add("absolute", package_with(file_entry(outside)), kUnsafe);
  add("backslash root", package_with(file_entry("\\escaped")), kUnsafe);
  add("backslash parent", package_with(file_entry("bin\\..\\..\\escaped")), kUnsafe);
  add("drive", package_with(file_entry("C:escaped")), kUnsafe);
  add("drive with separator", package_with(file_entry("c:\\escaped")), kUnsafe);
  add("drive with slash", package_with(file_entry("C:/escaped")), kUnsafe);
  add("share", package_with(file_entry("\\\\server\\share\\escaped")), kUnsafe);
  add("parent through pax path", package_with(TarBuilder().pax({{"path", "../escaped"}}).file("harmless", "x")),
      kUnsafe);
  add("parent through long name", package_with(TarBuilder().long_name("../escaped").file("harmless", "x")), kUnsafe);
  add("parent through ustar prefix",
      package_with(TarBuilder().header(TarHeader("escaped").with_size(1).with_prefix("..")).data("x")), kUnsafe);
  add("path of 4097 bytes", package_with(TarBuilder().long_name(std::string(4096, 'a') + "b").file("x", "x")), kUnsafe);

  constexpr auto kType = "安装包包含不支持的链接或文件类型";
  // Every link and special type is refused with one message, even a symbolic link pointing inside
  // the package. In the second case, a file written through the link would land outside.
  add("symbolic link inside", package_with(special_entry("bin/codex-link", '2', "codex")), kType);
  add("symbolic link outside, then a file through it",
      package_with(TarBuilder().special("bin/out", '2', outside).file("bin/out/escaped", "x")), kType);
  add("hard link", package_with(special_entry("bin/codex-hard", '1', "bin/codex")), kType);
  add("character device", package_with(special_entry("bin/tty", '3')), kType);
  add("block device", package_with(special_entry("bin/disk", '4')), kType);
  add("FIFO", package_with(special_entry("bin/pipe", '6')), kType);
  add("contiguous file",
      package_with(TarBuilder().header(TarHeader("bin/contiguous").with_type('7').with_size(1)).data("x")), kType);
  add("pax global header", package_with(TarBuilder().pax({{"comment", "global"}}, 'g')), kType);
  add("GNU sparse file", package_with(special_entry("bin/sparse", 'S')), kType);
  add("pax sparse file",
      package_with(TarBuilder().pax({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}}).file("bin/sparse", "x")),
      kType);
  add("volume label", package_with(special_entry("label", 'V')), kType);

  // The limit is 1 GiB. One file over by a byte fails, and so do 100 + (2^30 − 99) = 2^30 + 1
  // bytes spread over two files.
  add("file over 1 GiB", package_with(TarBuilder().header(TarHeader("bin/huge").with_size((1ull << 30) + 1))),
      "安装包解压大小超限");
  add("files adding up to 1 GiB and a byte",
      package_with(TarBuilder().file("a", std::string(100, 'a')).header(TarHeader("b").with_size((1ull << 30) - 99))),
      "安装包解压大小超限");
  // A folder's size, even near 2^64, must not move the reader past an entry hidden in its "data".
  add("folder with a pax size near 2^64 hiding an entry",
      package_with(
          TarBuilder().pax({{"size", "18446744073709551615"}}).dir("bin/hidden/").file("bin/hidden-file", "x")),
      "安装包文件损坏");
  // A folder must declare no data, whether the size comes from its header or from a pax record.
  add("folder declaring data",
      package_with(TarBuilder().header(TarHeader("bin/data/").with_type('5').with_size(1)).data("x")),
      "安装包文件损坏");
  // A pax size of 2^64 − 1 on a file makes the running sum overflow 64 bits, which has its own
  // message distinct from the size limit's.
  add("sizes overflowing", package_with(TarBuilder().pax({{"size", "18446744073709551615"}}).header(TarHeader("b"))),
      "安装包大小异常");
  {
    TarBuilder many;
    // The package's own 8 entries plus 506 folders make 514, one more than the 513 allowed.
    for (int i = 0; i < 514 - 8; ++i) many.dir("bin/");  // the same folder again costs no disk work
    add("514 entries", package_with(many), "安装包文件数量异常");
  }

  // The stream ends in the middle of a file's contents, then in the middle of a header.
  {
    // 200000 pseudo-random bytes compress poorly, so cutting the stream at three quarters ends it
    // inside the file's contents. The second case cuts the uncompressed tar at 768 bytes and
    // compresses the result.
    const std::string tar =
        package_with(TarBuilder().file("bin/big", tessera::testing::pseudo_random_bytes(200000, 7)));
    const std::string compressed = zstd_compress(tar);
    add_raw("stream truncated in a file", compressed.substr(0, compressed.size() * 3 / 4), "程序文件解压失败");
    const std::string cut = tessera::testing::codex_package_tar().substr(0, 512 + 256);
    add("archive truncated in a header", cut, "安装包文件损坏");
  }
  // A bad header checksum, a GNU long name with no entry after it, and bytes that are not a zstd
  // frame all count as a damaged package.
  add("bad header checksum", package_with(TarBuilder().header(TarHeader("x").with_bad_checksum())), "安装包文件损坏");
  add("long name with nothing after it", package_with(TarBuilder().long_name("orphan")), "安装包文件损坏");
  add_raw("not zstd at all", std::string(4096, 'Q'), "安装包文件损坏");
  // A few KiB that decode to 8 GiB: the header's size is refused before anything is written.
  // 8 GiB of zeros as a folder's data: refused at its header, not decoded and skipped uncounted.
  add_raw("folder declaring 8 GiB",
          tessera::testing::zstd_rle_stream(
              [] {
                std::string tar = tessera::testing::codex_package_tar();
                tar.resize(tar.size() - 1024);
                return tar + TarBuilder().header(TarHeader("bin/big/").with_type('5').with_size(8ull << 30)).bytes();
              }(),
              '\0', (8ull << 30) + 1024),
          "安装包文件损坏");
  // The declared 4 GiB is over the limit at the header, so none of the 8 GiB of zeros are decoded;
  // DecodesNoMoreThanItNeeds counts this.
  add_raw("zstd bomb",
          tessera::testing::zstd_rle_stream(TarBuilder().header(TarHeader("bin/codex").with_size(4ull << 30)).bytes(),
                                            '\0', 8ull << 30),
          "安装包解压大小超限");

  // A file deeper than the system's path length limit, then a refused entry: the staging folder still goes.
  add("deep folders, then a link",
      package_with(TarBuilder().long_name(deepest_path()).file("x", "x").special("l", '2', "x")), kType);
  // A string built with an explicit length of 7 keeps its NUL byte. "./" reduces to an empty name.
  add("path not UTF-8", package_with(file_entry("bin/\xff\xfe")), "安装包路径无效");
  add("path with NUL from pax", package_with(TarBuilder().pax({{"path", std::string("bin/a\0b", 7)}}).file("x", "x")),
      "安装包路径无效");
  add("file with no name", package_with(file_entry("./")), "安装包路径无效");
  // These clash with the package's own files: bin/codex written again, a file named like the bin
  // folder, and a folder beneath the bin/codex file.
  add("same file twice", package_with(file_entry("bin/codex")), "程序文件重复或无法写入");
  add("file where a folder is", package_with(file_entry("bin")), "程序文件重复或无法写入");
  add("folder where a file is", package_with(file_entry("bin/codex/inner")), "无法创建程序目录");
  // Built from the file list without package_with, so only the named file is missing, or replaced
  // by a folder, and the structure check refuses the package.
  add(
      "required file missing",
      [] {
        TarBuilder t;
        for (const auto& f : tessera::testing::codex_package_files()) {
          if (f.path != "codex-path/rg") t.file(f.path, f.contents, f.mode);
        }
        return t.finish();
      }(),
      "官方安装包结构不兼容，未切换现有版本");
  add(
      "required file is a folder",
      [] {
        TarBuilder t;
        for (const auto& f : tessera::testing::codex_package_files()) {
          if (f.path == "codex-path/rg") {
            t.dir("codex-path/rg/");
          } else {
            t.file(f.path, f.contents, f.mode);
          }
        }
        return t.finish();
      }(),
      "官方安装包结构不兼容，未切换现有版本");
  return cases;
}

TEST(PackageUnpack, RefusesHostileArchivesAndLeavesNothingBehind) {
  // probe serves only as the target of the absolute-path case. Each case gets a fresh Sandbox, and
  // an unchanged tree shows that both the staging folder and the download were removed.
  Sandbox probe;
  for (auto& c : hostile_cases(probe.root.path())) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    const auto before = box.tree();
    auto result = box.install(c.compressed);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.message);
    EXPECT_EQ(box.tree(), before) << "files left behind";
    EXPECT_FALSE(fs::exists(box.codex() / "current.json"));
  }
  // The absolute target of the table's first sandbox was never written either.
  EXPECT_FALSE(fs::exists(probe.root.path() / "escaped"));
}

TEST(PackageUnpack, InstallsAPackageAndRecordsTheRelease) {
  Sandbox box;
  // A first install of another version shows that a second install switches the record while
  // leaving the first release in place.
  auto first = box.install(tessera::testing::codex_package("0.161.0"), "rust-v0.161.0");
  ASSERT_TRUE(first.ok()) << first.error();
  const fs::path first_exe = installed_codex_exe_path(box.profile);
  ASSERT_TRUE(fs::is_regular_file(first_exe));

  auto second = box.install(tessera::testing::codex_package());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, kTag);

  const std::string record = tessera::testing::read_file(box.codex() / "current.json");
  // ordered_json only extracts the id. The string comparison then requires exactly id followed by
  // version, with no whitespace.
  const auto json = nlohmann::ordered_json::parse(record);
  const std::string id = json.at("id");
  EXPECT_EQ(record, R"({"id":")" + id + R"(","version":"rust-v0.162.1"})");
  // The id is already in normalized form and carries the version digit 4 at index 14, so it is a
  // random (version 4) UUID.
  EXPECT_EQ(util::normalize_uuid(id), id);
  EXPECT_EQ(id[14], '4');

  const fs::path release = box.releases() / id;
  // Each release lives in a folder named by its id. The copied files must be regular files, not
  // links, with mode 0700 when the package marks them owner-executable and 0600 otherwise.
  EXPECT_EQ(installed_codex_exe_path(box.profile), release / "bin" / "codex");
  for (const auto& f : tessera::testing::codex_package_files()) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(tessera::testing::read_file(release / f.path), f.contents);
    struct stat st {};
    ASSERT_EQ(::lstat((release / f.path).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, (f.mode & 0100) ? 0700u : 0600u);
  }
  // The earlier release stays on disk, unreferenced; no staging folder or download is left.
  EXPECT_TRUE(fs::is_regular_file(first_exe));
  // Exactly two entries, the two releases, so no download or staging file remains in the releases
  // folder.
  EXPECT_EQ(box.release_folders().size(), 2u);
}

TEST(PackageUnpack, AcceptsWhatTheLimitsAllow) {
  using tessera::testing::zstd_compress;
  struct Case {
    const char* name;
    TarBuilder extra;
    std::vector<std::string> expected_files;
  };
  std::vector<Case> cases;
  {
    TarBuilder many;
    // Eight package entries plus 505 folders make exactly 513. The index 513 − 9 = 504 is the last
    // loop pass, so "last/" is the final entry and its presence shows the 513th was unpacked.
    for (int i = 0; i < 513 - 8; ++i) many.dir(i == 513 - 9 ? "last/" : "bin/");  // "last/" is entry 512
    cases.push_back({"513 entries", many, {"last"}});
  }
  {
    TarBuilder deep;
    deep.long_name(deepest_path()).file("unused", "deep");
    cases.push_back({"path of 4096 bytes", deep, {deepest_path()}});
  }
  // "." parts are dropped. A pax path overrides the header's name, and a fractional mtime is
  // accepted. A ustar prefix is joined to the name with '/'. A GNU long name replaces the next
  // header's name.
  cases.push_back({"dot parts", file_entry("./extra/./file"), {"extra/file"}});
  cases.push_back({"same folder twice", TarBuilder().dir("bin/").dir("./bin"), {"bin/codex"}});
  cases.push_back({"pax path",
                   TarBuilder().pax({{"path", "extra/from-pax"}, {"mtime", "1.5"}}).file("x", "1"),
                   {"extra/from-pax"}});
  cases.push_back({"ustar prefix",
                   TarBuilder().header(TarHeader("file").with_size(1).with_prefix("extra/prefix")).data("1"),
                   {"extra/prefix/file"}});
  cases.push_back({"GNU long name",
                   TarBuilder().long_name("extra/" + std::string(150, 'n')).file("x", "1"),
                   {"extra/" + std::string(150, 'n')}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    auto result = box.install(zstd_compress(package_with(c.extra)));
    ASSERT_TRUE(result.ok()) << result.error();
    const fs::path exe = installed_codex_exe_path(box.profile);
    // The executable lies at release/bin/codex, so its grandparent is the release folder. The
    // 4096-byte path exceeds what one call can take from there, which is why exists_below is used.
    const fs::path release = exe.parent_path().parent_path();
    for (const auto& f : c.expected_files) EXPECT_TRUE(exists_below(release, f)) << f;
  }
}

// Sizes that reach the limit exactly pass the check: the stream then ends inside the contents, which is a
// different failure than the limit's.
TEST(PackageUnpack, SizeLimitIsInclusive) {
  using tessera::testing::zstd_compress;
  Sandbox box;
  // A lone header declaring exactly 2^30 bytes passes the limit and fails only when its missing
  // contents are read. No package files are present in this tar.
  auto exact = box.install(zstd_compress(TarBuilder().header(TarHeader("big").with_size(1ull << 30)).finish()));
  ASSERT_FALSE(exact.ok());
  EXPECT_EQ(exact.error(), "程序文件解压失败");
  // The package's own files count towards the sum.
  std::uint64_t own = 0;
  for (const auto& f : tessera::testing::codex_package_files()) own += f.contents.size();
  // own + (2^30 − own) is exactly the limit and passes the check; one byte more fails it.
  auto sum =
      box.install(zstd_compress(package_with(TarBuilder().header(TarHeader("big").with_size((1ull << 30) - own)))));
  EXPECT_EQ(sum.error(), "程序文件解压失败");
  auto over =
      box.install(zstd_compress(package_with(TarBuilder().header(TarHeader("big").with_size((1ull << 30) - own + 1)))));
  EXPECT_EQ(over.error(), "安装包解压大小超限");
  // No failed install here left a release folder behind.
  EXPECT_TRUE(box.release_folders().empty());
}

// Counts what the unpacker takes from the decoder.
class CountingSource final : public archive::ByteSource {
 public:
  explicit CountingSource(archive::ByteSource& inner) : inner_(inner) {}
  // Only successful reads add to taken; errors pass through unchanged.
  util::Result<std::size_t, archive::SourceError> read(char* out, std::size_t size) override {
    auto got = inner_.read(out, size);
    if (got) taken += *got;
    return got;
  }
  std::uint64_t taken = 0;

 private:
  archive::ByteSource& inner_;
};

// Streams that decode to many GiB from a few KiB: the unpacker stops decoding as soon as the archive
// tells it to (a size over the limit, the end of the archive), long before the stream ends.
TEST(PackageUnpack, DecodesNoMoreThanItNeeds) {
  using tessera::testing::zstd_rle_stream;
  struct Case {
    const char* name;
    std::string stream;
    const char* message;  // none = success
  };
  // Each stream is a few KiB that decode to 8 or 64 GiB. Zeros after the package's end marker must
  // succeed, because reading stops at the end of the archive. 'A' bytes fail at the first header.
  const Case cases[] = {
      {"file declared over the limit",
       zstd_rle_stream(TarBuilder().header(TarHeader("bin/codex").with_size(4ull << 30)).bytes(), '\0', 8ull << 30),
       "安装包解压大小超限"},
      {"zeros after the end of the archive", zstd_rle_stream(tessera::testing::codex_package_tar(), '\0', 64ull << 30),
       nullptr},
      {"garbage where a header belongs", zstd_rle_stream("", 'A', 64ull << 30), "安装包文件损坏"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(c.stream.size(), 3u << 20);
    tessera::testing::TempDir dir;
    tessera::testing::write_file(dir / "package", c.stream);
    fs::create_directory(dir / "staging");
    // unpack_codex_package is called directly on the reader wrapped in the counter. Taking under 1
    // MiB shows decoding stopped early.
    auto reader = archive::ZstdFileReader::open(::open((dir / "package").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(reader.ok());
    CountingSource counting(**reader);
    auto result = unpack_codex_package(counting, dir / "staging");
    if (c.message) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.message);
    } else {
      EXPECT_TRUE(result.ok()) << result.error();
    }
    EXPECT_LT(counting.taken, 1u << 20);
  }
}

TEST(PackageUnpack, InstalledPathFollowsTheRecord) {
  Sandbox box;
  // Uppercase, braced, urn:uuid: and undashed ids all resolve to the lowercase dashed folder.
  // Records that are missing, unparsable, lack an id, or hold a non-string, traversal, short,
  // non-hex or array value all give the path under a "not-installed" folder.
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const auto exe = [&](const std::string& folder) { return box.releases() / folder / "bin" / "codex"; };
  struct Case {
    std::optional<std::string> record;  // none = no file
    std::string folder;
  };
  const std::vector<Case> cases = {
      {R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","version":"x"})", id},
      {R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E"})", id},
      {R"({"id":"{0f8fad5b-d9cb-469f-a165-70867728950e}"})", id},
      {R"({"id":"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"})", id},
      {R"({"id":"0f8fad5bd9cb469fa16570867728950e"})", id},
      {std::nullopt, "not-installed"},
      {"not json", "not-installed"},
      {R"({"version":"x"})", "not-installed"},
      {R"({"id":42})", "not-installed"},
      {R"({"id":"../../../../etc"})", "not-installed"},
      {R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950"})", "not-installed"},
      {R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950g"})", "not-installed"},
      {R"(["0f8fad5b-d9cb-469f-a165-70867728950e"])", "not-installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.value_or("(none)"));
    fs::remove(box.codex() / "current.json");
    if (c.record) tessera::testing::write_file(box.codex() / "current.json", *c.record);
    EXPECT_EQ(installed_codex_exe_path(box.profile), exe(c.folder));
  }
  // A record reached through a link is not read.
  tessera::testing::write_file(box.root / "elsewhere.json", R"({"id":")" + id + "\"}");
  fs::remove(box.codex() / "current.json");
  fs::create_symlink(box.root / "elsewhere.json", box.codex() / "current.json");
  EXPECT_EQ(installed_codex_exe_path(box.profile), exe("not-installed"));
}

}  // namespace
