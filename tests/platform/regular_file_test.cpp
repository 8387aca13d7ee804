/*
 * Runs read_regular_file over one table of paths with a 16-byte limit; each case names the error
 * the read must give or, with no error, the bytes it must return, where no bytes means nothing is
 * at the path.
 */
#include "tessera/platform/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tessera::platform {
namespace {

namespace fs = std::filesystem;
using tessera::testing::TempDir;
using tessera::testing::write_file;

TEST(RegularFileTest, ReadsOnlyRegularFilesWithinTheLimit) {
  TempDir dir;
  write_file(dir / "exact", std::string(16, 'x'));
  // One byte over the limit of 16 given below, so it fails as TooLarge while the 16-byte file
  // reads whole.
  write_file(dir / "over", std::string(17, 'x'));
  write_file(dir / "empty", "");
  fs::create_directory(dir / "folder");
  // The table expects NotRegular for this link even though its target reads fine, so links are not
  // followed.
  fs::create_symlink(dir / "exact", dir / "link");
  // A FIFO without a writer: an ordinary open would wait for ever.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  struct Case {
    fs::path path;
    std::optional<ReadFileError> error;
    std::optional<std::string> bytes;  // when no error: none = nothing there
  };
  // A path below a regular file reports Open rather than a kind of file, since nothing can be
  // opened there.
  const std::vector<Case> cases = {
      {dir / "exact", std::nullopt, std::string(16, 'x')},
      {dir / "empty", std::nullopt, std::string()},
      {dir / "missing", std::nullopt, std::nullopt},
      {dir / "over", ReadFileError::TooLarge, std::nullopt},
      {dir / "folder", ReadFileError::Directory, std::nullopt},
      {dir / "link", ReadFileError::NotRegular, std::nullopt},
      {dir / "fifo", ReadFileError::NotRegular, std::nullopt},
      {"/dev/zero", ReadFileError::NotRegular, std::nullopt},
      {dir / "exact/below", ReadFileError::Open, std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_regular_file(c.path, 16);
    if (c.error) {
      ASSERT_FALSE(read) << c.path;
      EXPECT_EQ(read.error(), *c.error) << c.path;
    } else {
      ASSERT_TRUE(read) << c.path;
      EXPECT_EQ(*read, c.bytes) << c.path;
    }
  }
}

}  // namespace
}  // namespace tessera::platform
