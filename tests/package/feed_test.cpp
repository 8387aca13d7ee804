// The feed written by scripts/release.sh (its folder in PATHWELL_RELEASE_FEED), served by the fake update
// site exactly as written: the check finds the package, the download verifies it, and the installer's
// stand-in receives it. Run by package_test.sh after a release build, not by itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/event_wait.h"
#include "support/fake_update_site.h"
#include "support/temp_dir.h"
#include "tessera/build_config.h"
#include "tessera/update/installation.h"
#include "tessera/update/manifest.h"
#include "tessera/update/update_check.h"

namespace tessera::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ReleaseFeed, ThePublishedPackageReachesTheHandOver) {
  const char* feed = std::getenv("PATHWELL_RELEASE_FEED");
  if (!feed) GTEST_SKIP() << "no release feed given";
  const std::string latest = testing::read_file(fs::path(feed) / "latest.json");
  auto manifest = parse_update_manifest(latest);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version, build::kVersion);
  EXPECT_EQ(manifest->notes, "修复若干问题");
  ASSERT_TRUE(manifest->entry);
  EXPECT_EQ(manifest->entry->url.href(), testing::FakeUpdateSite::package_url(build::kVersion));
  const std::string package =
      testing::read_file(fs::path(feed) / testing::FakeUpdateSite::package_name(build::kVersion));
  ASSERT_FALSE(package.empty());

  testing::FakeUpdateSite site;
  site.set_manifest_text(latest);
  site.server().set("GET", manifest->entry->url.pathname(), testing::Reply{.body = package});

  // The release is the running version; for an older one it is an update, whose signature (made for this
  // version, "pathwell <version>") and package (of this version) pass.
  auto same = check_for_update(net::ProxySetting(), build::kVersion);
  ASSERT_TRUE(same) << same.error();
  EXPECT_FALSE(same->info.available);
  auto check = check_for_update(net::ProxySetting(), "0.0.1");
  ASSERT_TRUE(check) << check.error();
  ASSERT_TRUE(check->pending);
  auto bytes = download_verified_update(net::ProxySetting(), *check->pending);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, package);

  testing::TempDir record;
  testing::TempDir temp_root;
  testing::ScopedEnv record_dir("PATHWELL_RECORD_DIR", record.path().string());
  testing::ScopedEnv installer("PATHWELL_TEST_INSTALLER", PATHWELL_RECORDING_INSTALLER);
  ASSERT_TRUE(hand_over_update(*bytes, *check->pending,
                               HandOverPlan{"/nonexistent", "/usr/bin/pathwell", temp_root.path(), ::getpid()})
                  .ok());
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(record / "args"); }));
  EXPECT_EQ(testing::read_file(record / "package"), package);
}

}  // namespace
}  // namespace tessera::update
