#include "tessera/platform/link_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tessera::platform {
namespace {

namespace fs = std::filesystem;
using tessera::testing::TempDir;
using tessera::testing::write_file;

// The texts the user reads, spelled out: a changed text fails these tests.
constexpr const char* kPathHasReparsePoint = "配置路径含重解析点，助手未修改文件";
constexpr const char* kPathHasSymlink = "配置路径含符号链接，请先自行核对，助手未修改文件";

TEST(LinkGuardTest, WalksEveryPrefixOfThePathText) {
  TempDir dir;
  fs::create_directories(dir / "real/sub");
  write_file(dir / "real/sub/file", "x");
  fs::create_directory_symlink(dir / "real", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  write_file(dir / "real/plain", "x");
  ASSERT_EQ(::mkfifo((dir / "real/fifo").c_str(), 0600), 0);

  struct Case {
    fs::path path;
    const char* failure;  // null: passes
  };
  const std::vector<Case> cases = {
      {dir / "real/sub/file", nullptr},
      {dir / "real/sub/not-yet/config.toml", nullptr},  // missing entries are passed over
      {"relative/path/that/does/not/exist", nullptr},
      {dir / "link", kPathHasSymlink},
      {dir / "link/sub/file", kPathHasSymlink},  // below a link at any level
      {dir / "dangling", kPathHasSymlink},
      {dir / "link/../real/sub/file", kPathHasSymlink},  // the text is examined, ".." is not resolved
      {dir.path().string() + "/link/", kPathHasSymlink},
      {dir / "real/fifo", kPathHasReparsePoint},
      {dir / "real/fifo/below", kPathHasReparsePoint},
      {"/dev/null", kPathHasReparsePoint},
  };
  for (const auto& c : cases) {
    auto checked = check_no_reparse_points(c.path);
    if (c.failure == nullptr) {
      EXPECT_TRUE(checked) << c.path << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.path;
      EXPECT_EQ(checked.error(), c.failure) << c.path;
    }
  }
}

}  // namespace
}  // namespace tessera::platform
