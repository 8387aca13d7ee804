/*
 * Tests home_dir against the HOME variable. An absolute HOME is used in canonical form, with
 * links, "." and trailing slashes resolved; a relative, empty or unset HOME falls back to the
 * user's passwd entry. A HOME that is missing or is not a folder fails with the user-facing
 * message. The fixture restores HOME after each test.
 */
#include "tessera/platform/home.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace tessera::platform {
namespace {

namespace fs = std::filesystem;
using tessera::testing::TempDir;

// Restores HOME exactly as it was, including unset, so later tests see the process's original
// value.
class HomeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_ = h;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // An empty value means HOME was unset at SetUp.
  std::optional<std::string> saved_;
};

TEST_F(HomeDirTest, AbsoluteHomeIsUsedInCanonicalForm) {
  TempDir dir;
  fs::create_directories(dir / "real/user");
  fs::create_directory_symlink(dir / "real", dir / "link");
  ::setenv("HOME", (dir.path().string() + "/link/./user/").c_str(), 1);
  auto home = home_dir();
  ASSERT_TRUE(home) << home.error();
  EXPECT_EQ(*home, fs::canonical(dir / "real/user"));
}

TEST_F(HomeDirTest, RelativeOrMissingHomeFallsBackToThePasswdEntry) {
  const struct passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // An empty HOME is treated like a relative one.
  for (const char* value : {"relative/home", ""}) {
    ::setenv("HOME", value, 1);
    auto home = home_dir();
    ASSERT_TRUE(home) << home.error();
    EXPECT_EQ(*home, fs::canonical(entry->pw_dir));
  }
  ::unsetenv("HOME");
  auto home = home_dir();
  ASSERT_TRUE(home) << home.error();
  EXPECT_EQ(*home, fs::canonical(entry->pw_dir));
}

TEST_F(HomeDirTest, HomeThatIsNoFolderFails) {
  TempDir dir;
  tessera::testing::write_file(dir / "file", "x");
  // A missing path and a plain file both fail, with the same message.
  for (const fs::path& p : {dir / "missing", dir / "file"}) {
    ::setenv("HOME", p.c_str(), 1);
    auto home = home_dir();
    ASSERT_FALSE(home) << p;
    EXPECT_EQ(home.error(), "无法定位用户目录");
  }
}

}  // namespace
}  // namespace tessera::platform
