// The pure rules of the update: versions, their Debian form and their order (against dpkg itself), the
// installer address rule, the manifest's shapes, the answer to the page and the temporary folder's mount.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "support/update_signing.h"
#include "tessera/build_config.h"
#include "tessera/net/url.h"
#include "tessera/update/hand_over.h"
#include "tessera/update/manifest.h"
#include "tessera/update/semver.h"
#include "tessera/update/update_check.h"

namespace tessera::update {
namespace {

// --- Versions -------------------------------------------------------------------------------------

TEST(SemVer, ReadsExactlyTheGrammar) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"0.1.8", true},
      {"1.0.0-alpha", true},
      {"1.0.0-alpha.1", true},
      {"1.0.0-0.3.7", true},
      {"1.0.0-x.7.z.92", true},
      {"1.0.0-x-y-z.--", true},
      {"1.0.0+20130313144700", true},
      {"1.0.0-beta+exp.sha.5114f85", true},
      {"1.0.0+21AF26D3----117B344092BD", true},
      {"1.0.0+001", true},  // leading zeros are fine in build metadata
      {"18446744073709551615.0.0", true},
      {"", false},
      {"1", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"v1.2.3", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2.03", false},
      {"1.2.3-", false},
      {"1.2.3-01", false},
      {"1.2.3-a..b", false},
      {"1.2.3-a_b", false},
      {"1.2.3+", false},
      {"1.2.3+a..b", false},
      {" 1.2.3", false},
      {"1.2.3 ", false},
      {"1.2.-3", false},
      {"-1.2.3", false},
      {"18446744073709551616.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_semver(c.text).has_value(), c.valid);
  }
}

// Three producers must agree for every case: debian_version, dpkg's own validation of the result,
// and the CMake script run in script mode with -P, which writes its answer to a file.
TEST(ReleaseVersions, TheDebianFormIsTheOnePackagingWrites) {
  // Each hyphen of the prerelease, including those inside identifiers, becomes a tilde, and build
  // metadata after a plus is dropped. So "1.0.0-x-y.--" gives "1.0.0~x~y.~~" and "1.2.3-rc.1+b7"
  // gives "1.2.3~rc.1". A version with only metadata loses it whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0.1.9", "0.1.9"},
      {"0.1.9-rc.1", "0.1.9~rc.1"},
      {"1.0.0-x-y.--", "1.0.0~x~y.~~"},
      {"1.2.3-rc.1+b7", "1.2.3~rc.1"},
      {"1.0.0+21AF26D3----117B344092BD", "1.0.0"},
  };
  // One folder serves every case; the script writes the same output path each time, and each read
  // follows that case's run.
  testing::TempDir dir;
  for (const auto& [semver, debian] : cases) {
    SCOPED_TRACE(semver);
    EXPECT_EQ(debian_version(semver), debian);
    // What dpkg takes as a version, and what cmake/DebianVersion.cmake gives the package.
    EXPECT_EQ(testing::run_program({"dpkg", "--validate-version", debian}), 0);
    const auto out = dir / "debian-version";
    // ASSERT rather than EXPECT, since after a failed run the file would hold an earlier case's
    // text or nothing at all.
    ASSERT_EQ(testing::run_program(
                  {CMAKE_PROGRAM, "-DVERSION=" + semver, "-DOUT=" + out.string(), "-P", DEBIAN_VERSION_SCRIPT}),
              0);
    EXPECT_EQ(testing::read_file(out), debian);
  }
}

// dpkg's answer for two Debian versions: negative, zero or positive.
int dpkg_order(const std::string& a, const std::string& b) {
  // dpkg --compare-versions exits 0 when the named relation holds. A first run with lt settles the
  // negative answer, and a second with eq tells equal from greater, so a pair costs one or two
  // runs.
  if (testing::run_program({"dpkg", "--compare-versions", a, "lt", b}) == 0) return -1;
  return testing::run_program({"dpkg", "--compare-versions", a, "eq", b}) == 0 ? 0 : 1;
}

// Subtracts the two comparisons as booleans, so any magnitude maps to -1, 0 or 1. For example
// sign(-7) is 0 - 1 = -1, which lets any negative result of compare_release_versions match
// dpkg_order.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(ReleaseVersions, TheCheckOrdersThemAsDpkgDoes) {
  // Each sorts strictly before the next: the semantic-versioning standard's own examples, which dpkg
  // orders alike once written in the Debian form.
  const std::vector<std::string> ascending = {
      "0.1.8",      "0.1.9-rc.1",   "0.1.9-rc.2",    "0.1.9",       "0.1.10",        "0.2.0",
      "1.0.0-1",    "1.0.0-2",      "1.0.0-10",      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",         "1.0.1",
      "1.1.0",      "2.0.0",        "10.0.0",
  };
  // Every ordered pair is checked, each element with itself included. This covers equality and
  // both directions as well as the listed order; for i=0, j=1 ("0.1.8" against "0.1.9-rc.1") the
  // result must be negative and nonzero.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      SCOPED_TRACE(ascending[i] + " vs " + ascending[j]);
      const int c = compare_release_versions(ascending[i], ascending[j]);
      EXPECT_EQ(c < 0, i < j);
      EXPECT_EQ(c == 0, i == j);
    }
  }
  // Build metadata has no part in the order; where the standard and dpkg part (digits inside an
  // identifier, hyphens inside one), dpkg's order is the one the check keeps, since dpkg installs.
  const std::vector<std::string> others = {"0.1.9+build.7", "1.0.0-rc1", "1.0.0-rc2", "1.0.0-rc10",
                                           "1.0.0-x",       "1.0.0-x-y", "1.0.0-x.y", "1.0.0-X"};
  // The extra versions have no place in the listed order, so here dpkg alone is the oracle,
  // applied to the whole combined list.
  std::vector<std::string> all = ascending;
  all.insert(all.end(), others.begin(), others.end());
  for (std::size_t i = 0; i < all.size(); ++i) {
    // j starts at i, which halves the dpkg runs; the reversed call below covers the other
    // direction by expecting the negated answer.
    for (std::size_t j = i; j < all.size(); ++j) {
      SCOPED_TRACE(all[i] + " vs " + all[j]);
      // Both sides pass through debian_version first, so this ties the comparison to the Debian
      // form the package carries rather than to the semantic text.
      const int dpkg = dpkg_order(debian_version(all[i]), debian_version(all[j]));
      EXPECT_EQ(sign(compare_release_versions(all[i], all[j])), dpkg);
      EXPECT_EQ(sign(compare_release_versions(all[j], all[i])), -dpkg);
    }
  }
  // Build metadata is ignored outright: this compares as equal, not merely as dpkg would order the
  // Debian forms.
  EXPECT_EQ(compare_release_versions("0.1.9+build.7", "0.1.9"), 0);
}

// --- The installer address rule -------------------------------------------------------------------

TEST(InstallerAddress, PassesOnlyThePackageOfTheAnnouncedVersionOnTheMakersSite) {
  // The host comes from the build configuration, so every case follows whatever site the build
  // names.
  const std::string site = std::string("https://") + build::kSiteHost;
  // The accepted shape is https on that host, then /downloads/assistant/, a folder equal to the
  // announced version, and a file name ending in _amd64.deb.
  const std::string good = site + "/downloads/assistant/1.2.3/pathwell_1.2.3_amd64.deb";
  struct Case {
    std::string url;
    std::string version;
    bool trusted;
  };
  // Accepted variants show that a written default port 443 and an upper-case scheme count as the
  // same address. They also show that the text before _amd64.deb goes unchecked, even when empty.
  // Each refused case changes one thing: the folder, a path segment, an empty or filled query or
  // fragment, any user information, the scheme, the port, the host, a version outside the grammar,
  // or the file's ending.
  const std::vector<Case> cases = {
      {good, "1.2.3", true},
      {std::string("https://") + build::kSiteHost + ":443/downloads/assistant/1.2.3/pathwell_1.2.3_amd64.deb", "1.2.3",
       true},
      {"HTTPS://" + std::string(build::kSiteHost) + "/downloads/assistant/1.2.3/pathwell_1.2.3_amd64.deb", "1.2.3",
       true},
      {site + "/downloads/assistant/1.2.3/_amd64.deb", "1.2.3", true},
      {site + "/downloads/assistant/1.2.3-rc.1+b7/pathwell_1.2.3-rc.1+b7_amd64.deb", "1.2.3-rc.1+b7", true},
      // Another version's folder, or none.
      {site + "/downloads/assistant/1.2.4/pathwell_1.2.4_amd64.deb", "1.2.3", false},
      {site + "/downloads/assistant/pathwell_1.2.3_amd64.deb", "1.2.3", false},
      {site + "/downloads/1.2.3/pathwell_1.2.3_amd64.deb", "1.2.3", false},
      // Query, fragment, user information.
      {good + "?", "1.2.3", false},
      {good + "?a=1", "1.2.3", false},
      {good + "#", "1.2.3", false},
      {good + "#x", "1.2.3", false},
      {"https://user@" + std::string(build::kSiteHost) + "/downloads/assistant/1.2.3/pathwell_1.2.3_amd64.deb", "1.2.3",
       false},
      {"https://user:pw@" + std::string(build::kSiteHost) + "/downloads/assistant/1.2.3/pathwell_1.2.3_amd64.deb",
       "1.2.3", false},
      {"https://:pw@" + std::string(build::kSiteHost) + "/downloads/assistant/1.2.3/pathwell_1.2.3_amd64.deb", "1.2.3",
       false},
      // Scheme, port, host.
      {"http://" + std::string(build::kSiteHost) + "/downloads/assistant/1.2.3/pathwell_1.2.3_amd64.deb", "1.2.3",
       false},
      {"https://" + std::string(build::kSiteHost) + ":8443/downloads/assistant/1.2.3/pathwell_1.2.3_amd64.deb", "1.2.3",
       false},
      {"https://downloads." + std::string(build::kSiteHost) + "/downloads/assistant/1.2.3/pathwell_1.2.3_amd64.deb",
       "1.2.3", false},
      {"https://" + std::string(build::kSiteHost) + ".evil.example/downloads/assistant/1.2.3/pathwell_1.2.3_amd64.deb",
       "1.2.3", false},
      // The version text itself.
      {site + "/downloads/assistant/1.2_3/pathwell_1.2_3_amd64.deb", "1.2_3", false},
      {site + "/downloads/assistant/1.2%203/pathwell_amd64.deb", "1.2 3", false},
      {site + "/downloads/assistant//pathwell_amd64.deb", "", false},
      // The file name.
      {site + "/downloads/assistant/1.2.3/sub/pathwell_1.2.3_amd64.deb", "1.2.3", false},
      {site + "/downloads/assistant/1.2.3/pathwell_1.2.3.msi", "1.2.3", false},
      {site + "/downloads/assistant/1.2.3/pathwell_1.2.3_windows_x64_setup.exe", "1.2.3", false},
      {site + "/downloads/assistant/1.2.3/pathwell_1.2.3_arm64.deb", "1.2.3", false},
      {site + "/downloads/assistant/1.2.3/pathwell_1.2.3_amd64.deb.minisig", "1.2.3", false},
      {site + "/downloads/assistant/1.2.3/", "1.2.3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " for " + c.version);
    const auto url = net::parse_url(c.url);
    // Every case must parse as an address; a parse failure stops the case instead of passing for a
    // refusal, so each false really comes from the trust rule.
    ASSERT_TRUE(url);
    EXPECT_EQ(is_trusted_installer_url(*url, c.version), c.trusted);
  }
}

// The manifest comes from a fixed path on the same configured host; href() gives the serialized
// address, which is compared whole.
TEST(InstallerAddress, ManifestEndpointIsTheBuiltInAddress) {
  const auto endpoint = update_manifest_endpoint();
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->href(), std::string("https://") + build::kSiteHost + "/downloads/assistant/latest.json");
}

// --- The manifest ---------------------------------------------------------------------------------

constexpr const char* kPackageUrl = "https://kovo.example/downloads/assistant/0.2.0/pathwell_0.2.0_amd64.deb";

// Builds manifest text from top, which must end with a comma when not empty, then a platforms
// object holding only the linux-x86_64 member. For example, an empty top and the entry "null" give
// {"platforms":{"linux-x86_64":null}}.
std::string manifest_with(const std::string& top, const std::string& entry) {
  return "{" + top + R"("platforms":{"linux-x86_64":)" + entry + "}}";
}

TEST(Manifest, ReadsTheReleaseFeedsShape) {
  const std::string entry = std::string(R"({"url":")") + kPackageUrl + R"(","signature":"c2ln"})";
  auto full = parse_update_manifest(
      manifest_with(R"("version":"0.2.0","notes":"修复若干问题","pub_date":"2025-06-01T08:00:00Z",)", entry));
  // The streamed error text explains a refusal in the test output.
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->version, "0.2.0");
  EXPECT_EQ(full->notes, "修复若干问题");
  EXPECT_EQ(full->pub_date, "2025-06-01T08:00:00Z");
  // entry is optional and filled only from the linux-x86_64 member; other platforms' members are
  // read past.
  ASSERT_TRUE(full->entry);
  EXPECT_EQ(full->entry->url.href(), kPackageUrl);
  EXPECT_EQ(full->entry->signature, "c2ln");

  // Notes and date may be null or absent; unknown members and other platforms are ignored.
  auto lean = parse_update_manifest(
      R"({"version":"0.2.0","notes":null,"extra":{"a":[1,2]},"platforms":{"windows-x86_64":{"url":"https://x/y",)"
      R"("signature":"x"},"linux-x86_64":)" +
      entry + "}}");
  ASSERT_TRUE(lean) << lean.error();
  // Null and absent members alike leave the optional fields empty.
  EXPECT_FALSE(lean->notes);
  EXPECT_FALSE(lean->pub_date);

  // A release with builds for other platforms only: read, with no entry for this one.
  for (const std::string platforms : {R"({"windows-x86_64":{"url":"https://x/y","signature":"x"}})", "{}"}) {
    SCOPED_TRACE(platforms);
    // With no linux-x86_64 member, even in an empty platforms object, the manifest still parses
    // with its version. A missing build for this platform is thus told apart from a broken
    // manifest.
    auto other = parse_update_manifest(R"({"version":"0.2.0","platforms":)" + platforms + "}");
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->version, "0.2.0");
    EXPECT_FALSE(other->entry);
  }
}

TEST(Manifest, RefusesEveryOtherShape) {
  const std::string entry = std::string(R"({"url":")") + kPackageUrl + R"(","signature":"c2ln"})";
  const std::string top = R"("version":"0.2.0",)";
  std::string deep = "1";
  // Twenty nested arrays around 1, placed under an unknown member. Nesting is refused even where
  // the content would otherwise be ignored.
  for (int i = 0; i < 20; ++i) deep = "[" + deep + "]";
  // The refusals go beyond plain JSON syntax: a repeated key, a leading byte-order mark, trailing
  // content and deep nesting are all errors. A linux-x86_64 member that is present but null or not
  // an object fails the whole manifest, unlike an absent one.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "<html>"},
      {"empty", ""},
      {"an array", "[" + manifest_with(top, entry) + "]"},
      {"no version", manifest_with("", entry)},
      {"version not a text", manifest_with(R"("version":2,)", entry)},
      {"notes not a text", manifest_with(R"("version":"0.2.0","notes":["a"],)", entry)},
      {"date not a text", manifest_with(R"("version":"0.2.0","pub_date":20250601,)", entry)},
      {"no platforms", R"({"version":"0.2.0"})"},
      {"platforms not an object", R"({"version":"0.2.0","platforms":[]})"},
      {"entry not an object", manifest_with(top, R"("x")")},
      {"entry null", manifest_with(top, "null")},
      {"no address", manifest_with(top, R"({"signature":"c2ln"})")},
      {"address not a text", manifest_with(top, R"({"url":7,"signature":"c2ln"})")},
      {"address that does not parse", manifest_with(top, R"({"url":"not an address","signature":"c2ln"})")},
      {"no signature", manifest_with(top, std::string(R"({"url":")") + kPackageUrl + R"("})")},
      {"signature not a text", manifest_with(top, std::string(R"({"url":")") + kPackageUrl + R"(","signature":null})")},
      {"a key given twice", manifest_with(R"("version":"0.2.0","version":"0.3.0",)", entry)},
      {"byte-order mark", "\xEF\xBB\xBF" + manifest_with(top, entry)},
      {"content after the value", manifest_with(top, entry) + "{}"},
      {"nested too deeply", manifest_with(top + R"("extra":)" + deep + ",", entry)},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    // Only the failure is checked here, not its error text.
    EXPECT_FALSE(parse_update_manifest(text).ok());
  }
}

// --- The answer -----------------------------------------------------------------------------------

TEST(UpdateInfo, KeysInOrderAndNullsForWhatIsNotThere) {
  // Missing version and notes are written as JSON null instead of being left out. The expected
  // text fixes the key order as currentVersion, available, version, notes.
  EXPECT_EQ(serialize_update_info({"0.1.8", false, std::nullopt, std::nullopt}).dump(),
            R"({"currentVersion":"0.1.8","available":false,"version":null,"notes":null})");
  EXPECT_EQ(serialize_update_info({"0.1.8", true, "0.2.0", "说明"}).dump(),
            R"({"currentVersion":"0.1.8","available":true,"version":"0.2.0","notes":"说明"})");
}

// --- The temporary folder's mount ----------------------------------------------------------------

TEST(TemporaryFolderMount, OnlyAFileSystemSeenFromItsTopIsSeenAlikeOutside) {
  // Each line follows the /proc/self/mountinfo layout: mount id, parent id, major:minor, the root
  // within its file system, and the mount point. Options and optional fields follow, then a lone
  // hyphen, then the file-system type, the source and the super options.
  const std::string root = "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n";
  const std::string tmpfs = "60 28 0:40 / /tmp rw,nosuid shared:30 - tmpfs tmpfs rw,mode=1777\n";
  // pam_namespace's per-user /tmp: a folder of the root file system bound there.
  const std::string per_user = "61 28 254:0 /tmp-inst/alice /tmp rw,relatime - ext4 /dev/vda rw\n";
  // For btrfs the root field names the subvolume, not "/". The cases show that a root equal to the
  // subvol= option passes, while a folder below it does not.
  const std::string btrfs =
      "28 1 0:27 /@rootfs / rw,relatime shared:1 - btrfs /dev/sda2 rw,subvolid=256,subvol=/@rootfs\n";
  const std::string btrfs_per_user =
      "61 28 0:27 /@rootfs/tmp-inst/alice /tmp rw - btrfs /dev/sda2 rw,subvolid=256,subvol=/@rootfs\n";
  // The mount is the one the folder's descriptor is on, by its id: where it sits in the table, and which
  // mounts lie on the same path or above it, says nothing.
  const std::vector<std::tuple<const char*, std::string, std::uint64_t, bool>> cases = {
      {"on the root file system", root, 28, true},
      {"a tmpfs of its own", root + tmpfs, 60, true},
      {"a folder bound there", root + per_user, 61, false},
      {"a tmpfs listed after the bound folder it is under", root + per_user + tmpfs, 61, false},
      {"a tmpfs listed before the bound folder it is under", root + tmpfs + per_user, 61, false},
      {"a tmpfs on top of a bound folder, listed first", root + tmpfs + per_user, 60, true},
      // A btrfs subvolume mounted whole is what every process sees; a folder inside one bound is not.
      {"a btrfs subvolume", btrfs, 28, true},
      {"a folder of a btrfs subvolume bound there", btrfs + btrfs_per_user, 61, false},
      {"a btrfs subvolume whose name has a blank, written escaped",
       "28 1 0:27 /@my\\040root / rw - btrfs /dev/sda2 rw,subvol=/@my\\040root\n", 28, true},
      {"a root with a blank, written escaped", root + "61 28 254:0 /\\040 /tmp rw - ext4 /dev/vda rw\n", 61, false},
      // No table to go by.
      {"the id on no line", root + tmpfs, 61, false},
      {"an id that only begins alike", root + "600 28 0:40 / /tmp rw - tmpfs tmpfs rw\n", 60, false},
      {"the id on two lines", root + tmpfs + tmpfs, 60, false},
      {"the id on a line cut short", root + "60 28 0:40 / /tmp rw\n", 60, false},
      {"no mount at all", "", 28, false},
      {"lines that are no mounts", "garbage\n28 1 254:0 / / rw\n", 28, false},
  };
  // Each case gives the table and the id of the mount the folder's descriptor is on. The answer is
  // true only when exactly one well-formed line carries that exact id and its root is the top of
  // its file system. Escapes are read as written: a root of "/\040" is "/ " followed by a blank,
  // so it is refused. A missing or repeated id, an id like 600 sharing a prefix with 60, a line
  // with no hyphen field, or an empty table all give false.
  for (const auto& [what, mountinfo, id, alike] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(seen_alike_outside(mountinfo, id), alike);
  }
}

}  // namespace
}  // namespace tessera::update
