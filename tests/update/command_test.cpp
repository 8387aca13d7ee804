// The installation command around the hand-over: PackageKit asked for on the system bus (a private bus
// here) and the temporary folder checked before anything else happens, and everything the command took
// kept once it has handed over. The
// recording installer stands in for the helper (PATHWELL_TEST_INSTALLER).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/bus_service.h"
#include "support/fake_packagekit.h"
#include "support/fake_server.h"
#include "support/fake_update_site.h"
#include "support/private_mounts.h"
#include "support/skipped_rows.h"
#include "support/temp_dir.h"
#include "support/update_signing.h"
#include "tessera/app/app_state.h"
#include "tessera/auth/auth.h"
#include "tessera/command/app_handle.h"
#include "tessera/update/installation.h"
#include "tessera/update/update_command_bodies.h"

namespace tessera::update {
namespace {

namespace fs = std::filesystem;
using testing::FakeUpdateSite;
using testing::ScopedEnv;

const std::string kVersion = "0.2.0";

// The application without windows; notes the status it was asked to end with.
class EndingApp final : public command::AppHandle {
 public:
  void run_on_main(std::function<void()> task) override { task(); }
  util::Status open_url(const std::string&) override { return {}; }
  void exit(int status) override { ended_with = status; }
  std::optional<int> ended_with;
};

class InstallCommand : public ::testing::Test {
 protected:
  InstallCommand() {
    const std::string package = testing::debian_package(kVersion, "the new version");
    site_.publish(kVersion, package, testing::release_signature(package, kVersion));
    auto session = state_.auth.session->lock();
    (*session)->access_token = "access";
    (*session)->generation = 3;
  }

  command::CommandContext context() { return state_.context(window_); }
  command::CommandResult check() { return run_check_update(context(), {}); }
  command::CommandResult install() { return run_install_update(context(), {}); }

  bool signed_in_as_before() {
    auto session = state_.auth.session->lock();
    return (*session)->access_token == "access" && (*session)->generation == 3;
  }
  bool staging_left() const {
    for (const auto& entry : fs::directory_iterator(temp_.path())) {
      if (entry.path().filename().string().starts_with(kHandOverFolderPrefix)) return true;
    }
    return false;
  }

  FakeUpdateSite site_;
  testing::TempDir temp_;
  testing::TempDir record_;
  ScopedEnv tmpdir_{"TMPDIR", temp_.path().string()};
  ScopedEnv record_dir_{"PATHWELL_RECORD_DIR", record_.path().string()};
  ScopedEnv installer_{"PATHWELL_TEST_INSTALLER", PATHWELL_RECORDING_INSTALLER};
  std::shared_ptr<EndingApp> app_ = std::make_shared<EndingApp>();
  app::AppState state_{app_};
  command::WindowInfo window_{"main", "pathwell://localhost/index.html"};
};

TEST_F(InstallCommand, AfterTheHandOverEverythingStaysTakenUntilTheProcessEnds) {
  // PackageKit is not running, but the system bus can start it.
  testing::PrivateBus system_bus({kPackageKitService});
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", system_bus.address());
  ASSERT_TRUE(check()) << check().error();
  auto installed = install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(app_->ended_with, 0);
  EXPECT_TRUE(fs::exists(record_ / "args"));

  // Nothing can start between the hand-over and the process's end: no apply or restore writes Codex's
  // files, no token is refreshed, no other update operation runs.
  EXPECT_FALSE(state_.shared.config_lock.try_lock_for_test());
  EXPECT_FALSE(auth::try_hold_refresh_lock(state_.auth));
  EXPECT_FALSE(state_.update.update_lock.try_take());
  EXPECT_TRUE(state_.update.updating.load());
  EXPECT_EQ(check().error(), "更新操作繁忙，请稍候");
}

TEST_F(InstallCommand, WithoutPackageKitTheCommandFailsAndLeavesEverythingAsItWas) {
  ASSERT_TRUE(check()) << check().error();
  testing::PrivateBus empty({"org.freedesktop.hostname1"});
  testing::SilentBus silent;
  const std::vector<std::pair<const char*, std::string>> buses = {
      {"a system bus without it", empty.address()},
      {"no system bus at all", "unix:path=/nonexistent/pathwell-no-bus"},
      // Answered within the bound of the question, the connection included.
      {"a system bus that takes the connection and never answers", silent.address()},
  };
  for (const auto& [what, address] : buses) {
    SCOPED_TRACE(what);
    ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", address);
    auto refused = install();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "安装更新失败，当前版本仍可使用；可从官网下载新版");
  }
  // Nothing downloaded, written or started; the session, the locks and the update as they were.
  EXPECT_EQ(site_.server().count("GET", FakeUpdateSite::package_path(kVersion)), 0u);
  EXPECT_FALSE(staging_left());
  EXPECT_FALSE(fs::exists(record_ / "args"));
  EXPECT_FALSE(app_->ended_with);
  EXPECT_TRUE(signed_in_as_before());
  EXPECT_TRUE(state_.shared.config_lock.try_lock_for_test());
  EXPECT_TRUE(auth::try_hold_refresh_lock(state_.auth));
  EXPECT_FALSE(state_.update.updating.load());

  // Where PackageKit runs, the same update goes through.
  testing::PrivateBus running;
  testing::FakePackageKit packagekit(running.address(), testing::FakePackageKit::Outcome::Installed);
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", running.address());
  EXPECT_TRUE(install());
  EXPECT_EQ(app_->ended_with, 0);
}

TEST_F(InstallCommand, ATemporaryFolderAnotherUserCouldChangeIsRefusedBeforeAnythingIsTouched) {
  testing::PrivateBus running;
  testing::FakePackageKit packagekit(running.address(), testing::FakePackageKit::Outcome::Installed);
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", running.address());
  ASSERT_TRUE(check()) << check().error();
  // The temporary folder is <case>/shared/tmp, each its owner's alone but for the one folder a case changes:
  // the temporary folder itself (0), its parent (1) or the folder above that (2).
  struct Case {
    const char* what;
    int level;
    fs::perms mode;
    bool other_owner;
  };
  const auto open_to_read = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;
  const std::vector<Case> cases = {
      {"the folder writable by everyone", 0, fs::perms::all, false},
      {"the folder writable by its group", 0, fs::perms::owner_all | fs::perms::group_all, false},
      {"its parent writable by everyone, not sticky", 1, fs::perms::all, false},
      {"its parent writable by its group and another user's", 1, open_to_read | fs::perms::group_write, true},
      {"its parent another user's", 1, open_to_read, true},
      {"a folder further up writable by everyone", 2, fs::perms::all, false},
  };
  const auto places = [&](const std::string& name) {
    const fs::path temp = temp_ / name / "shared" / "tmp";
    fs::create_directories(temp);
    for (const fs::path& folder : {temp.parent_path().parent_path(), temp.parent_path(), temp}) {
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    }
    return temp;
  };
  std::vector<fs::path> temps;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.other_owner && ::getuid() != 0) {
      testing::skipped_rows(c.what, "only root can give a folder to another user");
      continue;
    }
    const fs::path temp = places("case" + std::to_string(temps.size()));
    temps.push_back(temp);
    fs::path changed = temp;
    for (int up = 0; up < c.level; ++up) changed = changed.parent_path();
    if (c.other_owner) {
      ASSERT_EQ(::chown(changed.c_str(), 65534, 65534), 0);
    }
    fs::permissions(changed, c.mode, fs::perm_options::replace);
    ScopedEnv tmpdir("TMPDIR", temp.string());
    auto refused = install();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "安装更新失败，当前版本仍可使用；可从官网下载新版");
  }
  // Nothing downloaded, written or started; the session, the locks and the update as they were.
  EXPECT_EQ(site_.server().count("GET", FakeUpdateSite::package_path(kVersion)), 0u);
  for (const fs::path& temp : temps) EXPECT_TRUE(fs::is_empty(temp)) << temp;
  EXPECT_FALSE(fs::exists(record_ / "args"));
  EXPECT_FALSE(app_->ended_with);
  EXPECT_TRUE(signed_in_as_before());
  EXPECT_TRUE(auth::try_hold_refresh_lock(state_.auth));
  EXPECT_FALSE(state_.update.updating.load());

  // Others may write into a sticky parent, as into /tmp, but not take or swap what is this user's.
  const fs::path sound = places("sound");
  fs::permissions(sound.parent_path(), fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
  ScopedEnv tmpdir("TMPDIR", sound.string());
  EXPECT_TRUE(install());
  EXPECT_EQ(app_->ended_with, 0);
  EXPECT_TRUE(fs::exists(record_ / "args"));
}

TEST_F(InstallCommand, ATemporaryFolderOnAFolderBoundThereIsRefusedBeforeTheDownload) {
  testing::PrivateBus running;
  testing::FakePackageKit packagekit(running.address(), testing::FakePackageKit::Outcome::Installed);
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", running.address());
  ASSERT_TRUE(check()) << check().error();
  if (!testing::enter_private_mounts()) {
    GTEST_SKIP() << "skipped: mounting needs root and a mount namespace of the test's own";
  }
  // A per-user temporary folder as pam_namespace or a service's PrivateTmp make one: a folder inside a file
  // system, bind-mounted where the temporary folder is, in the user's mount namespace alone; also where a
  // tmpfs is mounted on the same path, beneath it or hidden by it. PackageKit would find another folder
  // at that path.
  std::vector<fs::path> inners;
  for (const auto shape : {testing::TemporaryMount::BoundFolder, testing::TemporaryMount::BindMovedOntoTmpfs,
                           testing::TemporaryMount::TmpfsHiddenByBindAbove}) {
    SCOPED_TRACE(inners.size());
    const fs::path base = temp_ / ("shape" + std::to_string(inners.size()));
    inners.push_back(base / "instances" / "user");
    testing::MountStack mounts;
    ScopedEnv tmpdir("TMPDIR", testing::mount_temporary_folder(shape, base, mounts).string());
    auto refused = install();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "安装更新失败，当前版本仍可使用；可从官网下载新版");
  }
  // Nothing downloaded, written or started; the session and the locks as they were.
  EXPECT_EQ(site_.server().count("GET", FakeUpdateSite::package_path(kVersion)), 0u);
  for (const fs::path& inner : inners) {
    EXPECT_EQ(std::distance(fs::directory_iterator(inner), fs::directory_iterator()), 1) << inner;  // its tmp
  }
  EXPECT_FALSE(fs::exists(record_ / "args"));
  EXPECT_FALSE(app_->ended_with);
  EXPECT_TRUE(signed_in_as_before());
  EXPECT_TRUE(auth::try_hold_refresh_lock(state_.auth));
  EXPECT_FALSE(state_.update.updating.load());

  // A file system mounted whole there, as a tmpfs on /tmp is, is the same for every process.
  testing::MountStack mounts;
  ScopedEnv tmpdir("TMPDIR",
                   testing::mount_temporary_folder(testing::TemporaryMount::Tmpfs, temp_ / "whole", mounts).string());
  EXPECT_TRUE(install());
  EXPECT_EQ(app_->ended_with, 0);
  EXPECT_TRUE(fs::exists(record_ / "args"));
}

TEST_F(InstallCommand, TheSystemsOwnTemporaryFolderIsTaken) {
  testing::PrivateBus running;
  testing::FakePackageKit packagekit(running.address(), testing::FakePackageKit::Outcome::Installed);
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", running.address());
  ASSERT_TRUE(check()) << check().error();
  ScopedEnv tmpdir("TMPDIR", std::nullopt);
  auto installed = install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(app_->ended_with, 0);
  // The hand-over folder the stand-in was given, in /tmp; it stays the helper's, so the test removes it.
  std::string package = testing::read_file(record_ / "input");
  ASSERT_TRUE(package.ends_with('\n'));
  package.pop_back();
  EXPECT_TRUE(package.starts_with("/tmp/pathwell-update-")) << package;
  fs::remove_all(fs::path(package).parent_path());
}

}  // namespace
}  // namespace tessera::update
