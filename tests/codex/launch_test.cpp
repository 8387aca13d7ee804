// The desktop app is found through XDG desktop entries and started through GIO.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/event_wait.h"
#include "support/temp_dir.h"
#include "tessera/codex/launch.h"
#include "tessera/platform/desktop_entries.h"

namespace fs = std::filesystem;
using tessera::testing::TempDir;
using tessera::testing::write_file;

namespace {

// Points the XDG data folders at a temporary tree for one test and puts the old values back after it.
class DesktopEntries : public ::testing::Test {
 protected:
  // Each variable's old value is saved before it is overwritten, with nullopt meaning it was
  // unset, so TearDown can unset it again rather than set it to an empty string. The middle
  // XDG_DATA_DIRS item, "relative/ignored", is a relative path: SearchesTheUserAndSystemFolders
  // expects it to be skipped, leaving exactly three folders.
  void SetUp() override {
    for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS"}) {
      const char* old = std::getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    }
    ::setenv("XDG_DATA_HOME", (root_ / "user").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", ((root_ / "system").string() + ":relative/ignored:" + (root_ / "more").string()).c_str(),
             1);
    // The recorder script writes "started" into the file named by its first argument. Every
    // entry's Exec passes marker() as that argument, so the marker file appears only when an
    // entry's program has actually run. owner_all makes the script executable.
    recorder_ = root_ / "codex-desktop.sh";
    write_file(recorder_, "#!/bin/sh\necho started > \"$1\"\n");
    fs::permissions(recorder_, fs::perms::owner_all);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

  // Writes <root>/<where>/applications/<relative>, creating any subfolders. Type=Application is
  // added only when extra has no Type= key, so a case such as Type=Link replaces the type instead
  // of adding a second Type key.
  void entry(const std::string& where, const std::string& relative, const std::string& extra) {
    const fs::path path = root_ / where / "applications" / relative;
    fs::create_directories(path.parent_path());
    const std::string type = extra.find("Type=") == std::string::npos ? "Type=Application\n" : "";
    write_file(path, "[Desktop Entry]\n" + type + "Name=Codex\nExec=" + recorder_.string() + " " + marker().string() +
                         "\n" + extra);
  }
  fs::path marker() const { return root_ / "started"; }
  // Polls through eventually because launching may return before the started program has written
  // the marker.
  bool started() const {
    return tessera::testing::eventually([&] { return fs::exists(marker()); });
  }

  TempDir root_;
  fs::path recorder_;
  // Name and old value for each variable SetUp changed; TearDown restores them in this list's
  // order.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(DesktopEntries, SearchesTheUserAndSystemFolders) {
  const auto folders = tessera::platform::desktop_entry_folders();
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0], root_ / "user" / "applications");
  EXPECT_EQ(folders[1], root_ / "system" / "applications");
  EXPECT_EQ(folders[2], root_ / "more" / "applications");
}

TEST_F(DesktopEntries, FindsOnlyUsableCodexEntries) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, std::string, std::string>> entries;  // folder, file, extra keys
    bool found;
  };
  const std::vector<Case> cases = {
      {"nothing installed", {}, false},
      {"user entry", {{"user", "OpenAI.Codex.desktop", ""}}, true},
      {"system entry with a longer id", {{"more", "OpenAI.CodexDesktop.desktop", ""}}, true},
      {"id in another letter case", {{"system", "openai.codex.desktop", ""}}, true},
      {"entry in a subfolder", {{"system", "openai.codex/app.desktop", ""}}, true},
      {"other apps only", {{"user", "org.example.Codex.desktop", ""}, {"system", "OpenAI-Codex.desktop", ""}}, false},
      {"not a desktop file", {{"user", "OpenAI.Codex.txt", ""}}, false},
      {"hidden", {{"user", "OpenAI.Codex.desktop", "Hidden=true\n"}}, false},
      {"program for TryExec missing", {{"user", "OpenAI.Codex.desktop", "TryExec=/nonexistent/codex\n"}}, false},
      {"not an application", {{"user", "OpenAI.Codex.desktop", "Type=Link\nURL=https://example.com/\n"}}, false},
      {"user entry hides the system one",
       {{"user", "OpenAI.Codex.desktop", "Hidden=true\n"}, {"system", "OpenAI.Codex.desktop", ""}},
       false},
      {"a hidden entry does not hide another id",
       {{"user", "OpenAI.Codex.desktop", "Hidden=true\n"}, {"system", "OpenAI.Codex.Beta.desktop", ""}},
       true},
  };
  // All three folders are cleared before each case so entries from an earlier case cannot change
  // the result. probe_runtime and find_codex_desktop_entry must agree on every case. The last two
  // cases show that a hidden user entry masks a system entry with the same file id but not one
  // with a different id.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "user");
    fs::remove_all(root_ / "system");
    fs::remove_all(root_ / "more");
    for (const auto& [folder, file, extra] : c.entries) entry(folder, file, extra);
    EXPECT_EQ(tessera::codex::probe_runtime().desktop_installed, c.found);
    EXPECT_EQ(tessera::codex::find_codex_desktop_entry().has_value(), c.found);
  }
}

TEST_F(DesktopEntries, LaunchStartsTheEntrysProgram) {
  // With no entry the launch fails. Once an entry exists it succeeds, and the marker shows its
  // Exec line ran. After the recorder is deleted, the same entry is treated as not installed and
  // gives the identical message.
  auto missing = tessera::codex::launch_desktop_app();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "未找到官方桌面应用，请先安装");

  entry("system", "OpenAI.Codex.desktop", "");
  ASSERT_TRUE(tessera::codex::launch_desktop_app().ok());
  EXPECT_TRUE(started());

  // An entry whose program is gone is no installed app.
  fs::remove(recorder_);
  auto broken = tessera::codex::launch_desktop_app();
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "未找到官方桌面应用，请先安装");
}

}  // namespace
