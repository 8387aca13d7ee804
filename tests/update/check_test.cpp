// The update check over real sockets: the maker's site is a TLS fake reached at the built-in address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_update_site.h"
#include "support/proxies.h"
#include "support/update_signing.h"
#include "tessera/build_config.h"
#include "tessera/update/manifest.h"
#include "tessera/update/update_check.h"

namespace tessera::update {
namespace {

using testing::FakeUpdateSite;
using testing::Reply;

// The texts the user reads, spelled out: a changed text fails these tests.
constexpr const char* kCheckFailed = "无法检查更新，请检查网络或稍后重试";

// The running version every check compares against: "0.1.9-rc.1" counts as newer than it, while
// "0.1.8-rc.1" counts as older.
constexpr const char* kRunning = "0.1.8";
const std::string kSignatureFile = "untrusted comment: x\nRUQ=\ntrusted comment: y\nAA==\n";  // checked only later

// Against a running 0.1.8, a published 0.2.0 yields two results: the serialized info, and a
// pending record holding what the installation step needs later.
TEST(UpdateCheck, ANewerVersionIsAnsweredAndKeptForTheInstallation) {
  FakeUpdateSite site;
  site.publish("0.2.0", "package bytes", kSignatureFile, "修复若干问题");
  auto check = check_for_update(net::ProxySetting(), kRunning);
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ(serialize_update_info(check->info).dump(),
            R"({"currentVersion":"0.1.8","available":true,"version":"0.2.0","notes":"修复若干问题"})");
  // pending is present only when an update is available, as the next test checks case by case.
  ASSERT_TRUE(check->pending);
  EXPECT_EQ(check->pending->version, "0.2.0");
  EXPECT_EQ(check->pending->notes, "修复若干问题");
  EXPECT_EQ(check->pending->installer_url.href(), FakeUpdateSite::package_url("0.2.0"));
  // The pending signature is the base64 of the whole signature file text, passed on as it came.
  EXPECT_EQ(check->pending->signature, testing::base64(kSignatureFile));

  // One plain GET of the manifest; the package is not fetched by the check.
  const auto seen = site.server().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, FakeUpdateSite::kManifestPath);
  // The request carries the build's user agent and no Authorization header, so the check sends no
  // credentials.
  EXPECT_EQ(seen[0].header("User-Agent"), build::kUserAgent);
  EXPECT_FALSE(seen[0].header("Authorization"));
}

TEST(UpdateCheck, OnlyAVersionOfHigherPrecedenceIsAnUpdate) {
  struct Case {
    const char* announced;
    bool available;
  };
  const Case cases[] = {
      {"0.1.8", false},     {"0.1.8+build.7", false}, {"0.1.7", false}, {"0.1.8-rc.1", false}, {"0.0.99", false},
      {"0.1.9-rc.1", true}, {"0.1.9", true},          {"0.1.10", true}, {"1.0.0", true},
  };
  // One site serves every case; each publish replaces the manifest before the next check reads it.
  FakeUpdateSite site;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced);
    site.publish(c.announced, "package bytes", kSignatureFile, "notes");
    auto check = check_for_update(net::ProxySetting(), kRunning);
    ASSERT_TRUE(check) << check.error();
    EXPECT_EQ(check->info.available, c.available);
    EXPECT_EQ(check->pending.has_value(), c.available);
    // When nothing newer is found, version and notes are serialized as null rather than omitted.
    if (!c.available) {
      EXPECT_EQ(serialize_update_info(check->info).dump(),
                R"({"currentVersion":"0.1.8","available":false,"version":null,"notes":null})");
    }
  }
}

// The installer address must stay on https and the build's own host, with no query, not even an
// empty "?". It must lie in the announced version's folder and name this platform's .deb. Each
// address breaks at least one of these.
TEST(UpdateCheck, ANewerVersionWhoseInstallerAddressFailsTheRuleIsRefused) {
  const std::string site_origin = std::string("https://") + build::kSiteHost;
  const std::vector<std::string> addresses = {
      site_origin + "/downloads/assistant/0.1.9/pathwell_0.1.9_amd64.deb",  // another version's folder
      "http://" + std::string(build::kSiteHost) + "/downloads/assistant/0.2.0/pathwell_0.2.0_amd64.deb",
      site_origin + "/downloads/assistant/0.2.0/pathwell_0.2.0_amd64.deb?",
      "https://cdn." + std::string(build::kSiteHost) + "/downloads/assistant/0.2.0/pathwell_0.2.0_amd64.deb",
      site_origin + "/downloads/assistant/0.2.0/pathwell_0.2.0_windows_x64_setup.exe",
  };
  FakeUpdateSite site;
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    // set_manifest_text bypasses publish, so the manifest can name any installer address.
    site.set_manifest_text(FakeUpdateSite::manifest("0.2.0", address, kSignatureFile).dump());
    auto check = check_for_update(net::ProxySetting(), kRunning);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), "更新包来源校验失败，已停止更新");
  }
  // The rule is for an update that was found: the same address with no newer version is no failure.
  site.set_manifest_text(FakeUpdateSite::manifest("0.1.8", addresses[1], kSignatureFile).dump());
  EXPECT_TRUE(check_for_update(net::ProxySetting(), kRunning).ok());
}

// Every way of failing to get or read the manifest ends in the same message, kCheckFailed, so the
// user is not told which case it was.
TEST(UpdateCheck, AManifestThatCannotBeHadOrReadFailsTheCheck) {
  FakeUpdateSite site;
  const std::string good =
      FakeUpdateSite::manifest("0.2.0", FakeUpdateSite::package_url("0.2.0"), kSignatureFile).dump();
  // The redirect target serves a good manifest, yet the check fails, and the final count shows the
  // target was never requested: redirects are not followed.
  Reply moved = Reply::text(302, "");
  moved.headers = {{"Location", "/downloads/assistant/elsewhere.json"}};
  site.server().set("GET", "/downloads/assistant/elsewhere.json", Reply::json(200, good));
  auto malformed_entry = FakeUpdateSite::manifest("0.2.0", FakeUpdateSite::package_url("0.2.0"), kSignatureFile);
  // Only this platform's entry loses its signature; the rest of the manifest stays valid.
  malformed_entry["platforms"]["linux-x86_64"].erase("signature");
  // A "v" prefix is no semantic version, so parsing fails instead of the check finding no update.
  auto v_prefixed = FakeUpdateSite::manifest("v0.2.0", FakeUpdateSite::package_url("v0.2.0"), kSignatureFile);

  const std::vector<std::pair<const char*, Reply>> cases = {
      {"redirected", moved},
      {"not found", Reply::text(404, "not found")},
      {"server error", Reply::json(500, good)},
      {"not JSON", Reply::text(200, "<html>maintenance</html>")},
      {"an entry for this platform without a signature", Reply::json(200, malformed_entry.dump())},
      {"version that is no semantic version", Reply::json(200, v_prefixed.dump())},
  };
  for (const auto& [what, reply] : cases) {
    SCOPED_TRACE(what);
    site.server().set("GET", FakeUpdateSite::kManifestPath, reply);
    auto check = check_for_update(net::ProxySetting(), kRunning);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), kCheckFailed);
  }
  EXPECT_EQ(site.server().count("GET", "/downloads/assistant/elsewhere.json"), 0u);
}

// A manifest without a linux-x86_64 entry is no update and no error. Its version is not parsed
// either: "v9" passes here, though a v-prefixed version fails the check when this platform has an
// entry.
TEST(UpdateCheck, AReleaseWithoutABuildForThisPlatformIsNoUpdate) {
  FakeUpdateSite site;
  auto windows_only = FakeUpdateSite::manifest("0.2.0", FakeUpdateSite::package_url("0.2.0"), kSignatureFile);
  // The platforms object is replaced by one holding only a windows-x86_64 entry, copied from the
  // linux one.
  windows_only["platforms"] = {{"windows-x86_64", windows_only["platforms"]["linux-x86_64"]}};
  // Whatever version it announces: newer, older, or none that reads as a version at all.
  for (const char* version : {"0.2.0", "0.1.7", "v9"}) {
    SCOPED_TRACE(version);
    windows_only["version"] = version;
    site.set_manifest_text(windows_only.dump());
    auto check = check_for_update(net::ProxySetting(), kRunning);
    ASSERT_TRUE(check) << check.error();
    EXPECT_FALSE(check->pending);
    EXPECT_EQ(serialize_update_info(check->info).dump(),
              R"({"currentVersion":"0.1.8","available":false,"version":null,"notes":null})");
  }
}

// The manifest is read within 1 MiB: exactly that much passes, one byte more or an endless body fails
// without being held.
TEST(UpdateCheck, TheManifestIsReadWithinOneMebibyte) {
  FakeUpdateSite site;
  const std::string good =
      FakeUpdateSite::manifest("0.2.0", FakeUpdateSite::package_url("0.2.0"), kSignatureFile).dump();
  // Pads the valid manifest with trailing spaces to exactly `size` bytes. JSON allows trailing
  // whitespace, so only the size decides the outcome. `size` must be at least good.size().
  const auto padded = [&](std::size_t size) { return good + std::string(size - good.size(), ' '); };
  struct Case {
    const char* what;
    Reply reply;
    bool passes;
  };
  // Bodies with a declared length and chunked bodies are both bounded. The endless body generates
  // 2^40 spaces as it is sent, so it can only fail promptly if the reader stops at the limit.
  const std::vector<Case> cases = {
      {"exactly 1 MiB", Reply::json(200, padded(kManifestMaxBytes)), true},
      {"exactly 1 MiB, chunked", Reply{.body = padded(kManifestMaxBytes), .chunked = true}, true},
      {"one byte more", Reply::json(200, padded(kManifestMaxBytes + 1)), false},
      {"one byte more, chunked", Reply{.body = padded(kManifestMaxBytes + 1), .chunked = true}, false},
      {"endless",
       Reply{.chunked = true,
             .generated =
                 testing::GeneratedBody{std::size_t{1} << 40,
                                        [](std::size_t, char* out, std::size_t n) { std::fill_n(out, n, ' '); }}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    site.server().set("GET", FakeUpdateSite::kManifestPath, c.reply);
    auto check = check_for_update(net::ProxySetting(), kRunning);
    EXPECT_EQ(check.ok(), c.passes);
    if (!c.passes) {
      EXPECT_EQ(check.error(), kCheckFailed);
    }
  }
}

// Proxy texts are validated before any connection: each refused form gets its own message, and the
// site sees no request at all.
TEST(UpdateCheck, TheProxyTextIsValidatedAndThenCarriesTheFetch) {
  FakeUpdateSite site;
  site.publish("0.2.0", "package bytes", kSignatureFile);
  const std::vector<std::pair<std::string, const char*>> refused = {
      {"127.0.0.1:7890", "代理格式应为http://地址:端口或socks5://地址:端口"},
      {"http://user:pw@127.0.0.1:7890", "代理格式无效；请使用不含用户名密码的HTTP或SOCKS5代理"},
      {"socks4://127.0.0.1:1080", "代理格式无效；请使用不含用户名密码的HTTP或SOCKS5代理"},
  };
  for (const auto& [proxy, message] : refused) {
    SCOPED_TRACE(proxy);
    auto check = check_for_update(net::ProxySetting(proxy), kRunning);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), message);
  }
  EXPECT_EQ(site.server().total_count(), 0u);

  // Blanks alone mean no proxy.
  ASSERT_TRUE(check_for_update(net::ProxySetting(" \t\u3000"), kRunning).ok());
  EXPECT_EQ(site.server().requests().back().remote_addr, "127.0.0.1");

  // Each proxy listens on its own loopback address, so the remote address the site records shows
  // which proxy carried the request.
  testing::ProxyProcess tinyproxy(testing::ProxyProcess::Kind::Tinyproxy, "127.0.0.2");
  testing::ProxyProcess microsocks(testing::ProxyProcess::Kind::Microsocks, "127.0.0.3");
  for (const auto& [proxy, from] : {std::pair{tinyproxy.address("http"), "127.0.0.2"},
                                    std::pair{" " + microsocks.address("socks5h") + " ", "127.0.0.3"}}) {
    SCOPED_TRACE(proxy);
    auto check = check_for_update(net::ProxySetting(proxy), kRunning);
    ASSERT_TRUE(check) << check.error();
    EXPECT_TRUE(check->info.available);
    EXPECT_EQ(site.server().requests().back().remote_addr, from);
  }
  // A proxy that is not there: the check fails as any unreachable manifest does.
  auto dead =
      check_for_update(net::ProxySetting("http://127.0.0.1:" + std::to_string(testing::unused_port())), kRunning);
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error(), kCheckFailed);
}

}  // namespace
}  // namespace tessera::update
