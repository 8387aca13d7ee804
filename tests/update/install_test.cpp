// The installation's download, verification and hand-over over real sockets, against the fake update
// site serving packages signed by the real minisign tool.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/event_wait.h"
#include "support/fake_update_site.h"
#include "support/proxies.h"
#include "support/temp_dir.h"
#include "support/update_signing.h"
#include "tessera/build_config.h"
#include "tessera/update/installation.h"
#include "tessera/update/signature.h"
#include "tessera/update/update_check.h"

namespace tessera::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeUpdateSite;
using testing::Reply;

// The texts the user reads, spelled out: a changed text fails these tests.
constexpr const char* kInstallFailed = "安装更新失败，当前版本仍可使用；可从官网下载新版";
constexpr const char* kVerificationFailed = "更新包签名验证失败，已保留当前版本";

const std::string kVersion = "0.2.0";

// The release of kVersion: a Debian package of that version with about 300 kB in it.
std::string package_bytes(const std::string& version = kVersion) {
  std::string payload;
  for (int i = 0; i < 300000; ++i) payload += static_cast<char>((i * 131) % 251);
  return testing::debian_package(version, payload);
}

PendingUpdate pending_for(const std::string& signature_file, const std::string& version = kVersion) {
  return PendingUpdate{version, "notes", *net::parse_url(FakeUpdateSite::package_url(version)),
                       testing::base64(signature_file)};
}

std::string download_failure(const PendingUpdate& pending, const std::string& proxy = "") {
  auto result = download_verified_update(net::ProxySetting(proxy), pending);
  return result ? std::string("(downloaded)") : result.error();
}

// --- Download and verification ---------------------------------------------------------------------

TEST(UpdateDownload, BothSignatureFormsOfTheRightKeyGiveTheBytesServed) {
  FakeUpdateSite site;
  const std::string package = package_bytes();
  for (auto form : {testing::MinisignForm::Prehashed, testing::MinisignForm::Legacy}) {
    SCOPED_TRACE(form == testing::MinisignForm::Prehashed ? "prehashed" : "legacy");
    const std::string signature = testing::release_signature(package, kVersion, form);
    site.publish(kVersion, package, signature);
    auto bytes = download_verified_update(net::ProxySetting(), pending_for(signature));
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, package);
  }
  const auto seen = site.server().requests("GET", FakeUpdateSite::package_path(kVersion));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("User-Agent"), build::kUserAgent);
}

TEST(UpdateDownload, PackagesOfEveryCompressionAndPreReleasesInTheirDebianFormPass) {
  FakeUpdateSite site;
  struct Case {
    std::string version;      // as announced
    std::string declared;     // as the package says of itself
    const char* compression;  // of its members
    bool passes;
  };
  const std::vector<Case> cases = {
      {kVersion, kVersion, "xz", true},
      {kVersion, kVersion, "zstd", true},
      {"0.2.0-rc.1", "0.2.0~rc.1", "xz", true},
      // The semantic version itself is what dpkg would read as a revision: not the package of that release.
      {"0.2.0-rc.1", "0.2.0-rc.1", "gzip", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " as " + c.declared + ", " + c.compression);
    const std::string package = testing::debian_package(c.declared, "payload", c.compression);
    const std::string signature = testing::release_signature(package, c.version);
    site.publish(c.version, package, signature);
    auto bytes = download_verified_update(net::ProxySetting(), pending_for(signature, c.version));
    if (c.passes) {
      ASSERT_TRUE(bytes) << bytes.error();
      EXPECT_EQ(*bytes, package);
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error(), kVerificationFailed);
    }
  }
}

TEST(UpdateDownload, WhatIsNotThePackageOfTheRightKeyAndVersionIsRefused) {
  FakeUpdateSite site;
  const std::string package = package_bytes();
  testing::TempDir dir;
  const auto other = testing::make_minisign_key_pair(dir.path(), "other");
  const std::string own = testing::release_signature(package, kVersion);
  // A good package of another version, and bytes that are no package at all, both signed as this release.
  const std::string older = package_bytes("0.1.9");
  const std::string not_a_package = "!<arch>\nnot a Debian package";

  struct Case {
    const char* what;
    std::string served;
    PendingUpdate pending;
    const char* message;
  };
  PendingUpdate not_base64 = pending_for(own);
  not_base64.signature = "%%%";
  PendingUpdate not_a_signature = pending_for(own);
  not_a_signature.signature = testing::base64("untrusted comment: nothing else\n");
  PendingUpdate other_folder = pending_for(own);
  other_folder.version = "0.2.1";
  const std::vector<Case> cases = {
      {"signed with another key", package,
       pending_for(testing::minisign_sign(other, package, testing::MinisignForm::Prehashed, "pathwell " + kVersion)),
       kVerificationFailed},
      // The rollback: an older release's package and signature, announced as this version.
      {"signed for an older version", package, pending_for(testing::release_signature(package, "0.0.1")),
       kVerificationFailed},
      {"signed with minisign's own comment", package,
       pending_for(testing::minisign_sign(testing::build_key_pair(), package, testing::MinisignForm::Prehashed,
                                          "timestamp:1750000000\tfile:" + FakeUpdateSite::package_name(kVersion))),
       kVerificationFailed},
      {"a package of another version signed as this one", older,
       pending_for(testing::release_signature(older, kVersion)), kVerificationFailed},
      {"bytes that are no package, signed as this version", not_a_package,
       pending_for(testing::release_signature(not_a_package, kVersion)), kVerificationFailed},
      {"signature text not Base64", package, not_base64, "更新签名格式无效"},
      {"not a signature file", package, not_a_signature, "更新签名无效"},
      {"address of another version", package, other_folder, "更新包来源无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    site.publish(kVersion, c.served, "unused");
    EXPECT_EQ(download_failure(c.pending), c.message);
  }
  // The address rule is checked before anything is asked.
  EXPECT_EQ(site.server().count("GET", FakeUpdateSite::package_path(kVersion)), cases.size() - 1);
}

TEST(UpdateDownload, AnAnswerOtherThanTheBytesFailsWithItsStatus) {
  FakeUpdateSite site;
  const std::string package = package_bytes();
  const std::string signature = testing::release_signature(package, kVersion);
  site.server().set("GET", "/elsewhere.deb", Reply::text(200, package));
  Reply moved = Reply::text(302, "");
  moved.headers = {{"Location", "/elsewhere.deb"}};
  for (const auto& [reply, status] :
       {std::pair{moved, 302}, std::pair{Reply::text(404, "no"), 404}, std::pair{Reply::text(503, "busy"), 503}}) {
    SCOPED_TRACE(status);
    site.server().set("GET", FakeUpdateSite::package_path(kVersion), reply);
    EXPECT_EQ(download_failure(pending_for(signature)),
              "更新包下载失败（HTTP " + std::to_string(status) + "），当前版本仍可使用");
  }
  EXPECT_EQ(site.server().count("GET", "/elsewhere.deb"), 0u);
}

TEST(UpdateDownload, TheProxyCarriesTheDownloadAndItsFailuresAreTheClients) {
  FakeUpdateSite site;
  const std::string package = package_bytes();
  const std::string signature = testing::release_signature(package, kVersion);
  site.publish(kVersion, package, signature);
  EXPECT_EQ(download_failure(pending_for(signature), "http://user@127.0.0.1:1"),
            "代理格式无效；请使用不含用户名密码的HTTP或SOCKS5代理");
  EXPECT_EQ(site.server().total_count(), 0u);
  EXPECT_EQ(download_failure(pending_for(signature), "http://127.0.0.1:" + std::to_string(testing::unused_port())),
            "连接失败，请检查网络、系统证书或代理");

  testing::ProxyProcess tinyproxy(testing::ProxyProcess::Kind::Tinyproxy, "127.0.0.2");
  auto bytes = download_verified_update(net::ProxySetting(tinyproxy.address("http")), pending_for(signature));
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(site.server().requests().back().remote_addr, "127.0.0.2");
}

// Bodies of about 100 MiB, made piece by piece by the fake instead of held.
testing::GeneratedBody pattern_body(std::size_t size) {
  return {size, [](std::size_t offset, char* out, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(((offset + i) * 2654435761u) >> 24);
          }};
}

std::string hash_of(const testing::GeneratedBody& body) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 32);
  std::string piece(1 << 20, '\0');
  for (std::size_t offset = 0; offset < body.size; offset += piece.size()) {
    const std::size_t n = std::min(piece.size(), body.size - offset);
    body.fill(offset, piece.data(), n);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(piece.data()), n);
  }
  unsigned char out[32];
  crypto_generichash_final(&state, out, sizeof out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string hash_of(const std::string& bytes) {
  unsigned char out[32];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr, 0);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

TEST(UpdateDownload, ExactlyTheSizeLimitPassesByDeclaredAndByRunningLength) {
  FakeUpdateSite site;
  const auto url = *net::parse_url(FakeUpdateSite::package_url(kVersion));
  const auto at_limit = pattern_body(kMaxInstallerBytes);
  const std::string expected = hash_of(at_limit);
  struct Case {
    const char* what;
    bool chunked;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Case> cases = {
      {"declared", false, {}},
      {"chunked", true, {}},
      // libcurl reads a chunked body to its end whatever the length says.
      {"chunked, with a small length beside it", true, {{"Content-Length", "10"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    site.server().set(
        "GET", FakeUpdateSite::package_path(kVersion),
        Reply{.headers = c.headers, .chunked = c.chunked, .piece_size = 256 * 1024, .generated = at_limit});
    auto bytes = download_installer(net::ProxySetting(), url);
    ASSERT_TRUE(bytes) << bytes.error();
    ASSERT_EQ(bytes->size(), kMaxInstallerBytes);
    EXPECT_EQ(hash_of(*bytes), expected);
    // Reserved once: whatever the head said, the buffer never grew past the cap.
    EXPECT_EQ(bytes->capacity(), kMaxInstallerBytes);
  }
}

TEST(UpdateDownload, OneByteOverTheLimitIsRefusedByDeclaredOrByRunningLength) {
  FakeUpdateSite site;
  const auto url = *net::parse_url(FakeUpdateSite::package_url(kVersion));
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared");
    site.server().set(
        "GET", FakeUpdateSite::package_path(kVersion),
        Reply{.chunked = chunked, .piece_size = 256 * 1024, .generated = pattern_body(kMaxInstallerBytes + 1)});
    auto bytes = download_installer(net::ProxySetting(), url);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "更新包超过大小限制");
  }
}

// --- The hand-over -------------------------------------------------------------------------------

// Waits for the recording installer to have written everything.
bool wait_for_record(const fs::path& dir) {
  return testing::eventually([&] { return fs::exists(dir / "args"); });
}

struct HandOverFixture {
  testing::TempDir record;
  testing::TempDir temp_root;
  testing::ScopedEnv record_dir{"PATHWELL_RECORD_DIR", record.path().string()};
  HandOverPlan plan{PATHWELL_RECORDING_INSTALLER, "/usr/bin/pathwell", temp_root.path(), ::getpid()};

  std::vector<fs::path> staging_folders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(temp_root.path())) found.push_back(entry.path());
    return found;
  }
};

TEST(UpdateHandOver, TheTestInstallerReceivesTheExactBytesServedAndHowItWasStarted) {
  FakeUpdateSite site;
  const std::string package = package_bytes();
  site.publish(kVersion, package, testing::release_signature(package, kVersion), "修复");
  HandOverFixture f;
  // In place of the helper the plan names: the desktop installer's stand-in of the test build.
  f.plan.helper = "/nonexistent/pathwell-update-helper";
  testing::ScopedEnv installer("PATHWELL_TEST_INSTALLER", PATHWELL_RECORDING_INSTALLER);

  auto check = check_for_update(net::ProxySetting(), build::kVersion);
  ASSERT_TRUE(check) << check.error();
  ASSERT_TRUE(check->pending);
  auto bytes = download_verified_update(net::ProxySetting(), *check->pending);
  ASSERT_TRUE(bytes) << bytes.error();
  ASSERT_TRUE(hand_over_update(*bytes, *check->pending, f.plan).ok());

  ASSERT_TRUE(wait_for_record(f.record.path()));
  EXPECT_EQ(testing::read_file(f.record / "package"), package);
  const auto folders = f.staging_folders();
  ASSERT_EQ(folders.size(), 1u);
  const fs::path expected_package = folders[0] / FakeUpdateSite::package_name(kVersion);
  EXPECT_EQ(testing::split_lines(testing::read_file(f.record / "args")),
            (std::vector<std::string>{std::to_string(::getpid()), "/usr/bin/pathwell"}));
  // The package's path through the standard input alone: every local user may read the arguments.
  EXPECT_EQ(testing::read_file(f.record / "input"), expected_package.string() + "\n");
  EXPECT_TRUE(folders[0].filename().string().starts_with("pathwell-update-"));
  EXPECT_EQ(testing::read_file(f.record / "folder-mode"), "700\n");
  EXPECT_EQ(testing::read_file(f.record / "package-mode"), "600\n");
}

TEST(UpdateHandOver, WithoutTheTestInstallerThePlansHelperIsStarted) {
  HandOverFixture f;
  testing::ScopedEnv no_installer("PATHWELL_TEST_INSTALLER", std::nullopt);
  const std::string package = package_bytes();
  ASSERT_TRUE(hand_over_update(package, pending_for("unused"), f.plan).ok());
  ASSERT_TRUE(wait_for_record(f.record.path()));
  EXPECT_EQ(testing::read_file(f.record / "package"), package);
  EXPECT_EQ(testing::split_lines(testing::read_file(f.record / "args")).size(), 2u);
}

TEST(UpdateHandOver, AHelperThatCannotStartOrEndsWithoutTakingOverIsAnsweredAtOnce) {
  HandOverFixture f;
  // Stand-ins that start and end without taking over: one never opens the pipe, one closes it without a
  // word. The wait ends with them, long before the plan's time.
  const fs::path silent = f.record / "silent.sh";
  testing::write_file(silent, "#!/bin/sh\nexit 0\n");
  const fs::path mute = f.record / "mute.sh";
  testing::write_file(mute, "#!/bin/sh\np=\"$(cat)\"\n: > \"$(dirname \"$p\")/ready\"\n");
  fs::permissions(silent, fs::perms::owner_all);
  fs::permissions(mute, fs::perms::owner_all);
  for (const fs::path& installer : {f.record / "missing-installer", silent, mute}) {
    SCOPED_TRACE(installer.filename().string());
    testing::ScopedEnv stand_in("PATHWELL_TEST_INSTALLER", installer.string());
    const auto started = std::chrono::steady_clock::now();
    auto failed = hand_over_update(package_bytes(), pending_for("unused"), f.plan);
    EXPECT_LT(std::chrono::steady_clock::now() - started, f.plan.take_over_timeout);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), kInstallFailed);
    EXPECT_TRUE(f.staging_folders().empty());
  }

  // No folder can be made where the plan says.
  testing::ScopedEnv recorder("PATHWELL_TEST_INSTALLER", PATHWELL_RECORDING_INSTALLER);
  f.plan.temp_root = f.temp_root / "missing";
  auto failed = hand_over_update(package_bytes(), pending_for("unused"), f.plan);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kInstallFailed);
}

// The children of this process (of any of its threads) whose name is one of `names`, running or ended
// and not yet collected.
std::vector<pid_t> children_named(const std::vector<std::string>& names) {
  std::vector<pid_t> found;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::istringstream children(testing::read_file(task.path() / "children"));
    for (pid_t pid = 0; children >> pid;) {
      std::string comm = testing::read_file("/proc/" + std::to_string(pid) + "/comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      if (std::find(names.begin(), names.end(), comm) != names.end()) found.push_back(pid);
    }
  }
  return found;
}

TEST(UpdateHandOver, AHelperThatHasNotTakenOverInTimeIsEndedBeforeThePackageGoes) {
  HandOverFixture f;
  // A stand-in that would take over too late, or never: with no time at all for the wait, it has been
  // started (and runs) when the time is up.
  const fs::path late = f.record / "late-helper";
  testing::write_file(late, "#!/bin/sh\nexec sleep infinity\n");
  fs::permissions(late, fs::perms::owner_all);
  testing::ScopedEnv stand_in("PATHWELL_TEST_INSTALLER", late.string());
  f.plan.take_over_timeout = std::chrono::milliseconds(0);
  auto failed = hand_over_update(package_bytes(), pending_for("unused"), f.plan);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kInstallFailed);
  // Gone, its status collected, and nothing of the hand-over left for it to go on with.
  EXPECT_TRUE(children_named({"late-helper", "sleep"}).empty());
  EXPECT_TRUE(f.staging_folders().empty());
}

TEST(UpdateHandOver, ThePlanForThisProcessNamesTheHelperInstalledWithTheProgram) {
  // The temporary folder in the one form the helper checks too, whatever its name's detours.
  testing::TempDir dir;
  fs::create_directories(dir / "tmp");
  testing::ScopedEnv tmpdir("TMPDIR", (dir.path() / "." / "tmp" / ".." / "tmp").string());
  auto plan = hand_over_plan_for_this_process();
  ASSERT_TRUE(plan) << plan.error();
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(plan->restart, self);
  EXPECT_EQ(plan->helper, self.parent_path() / "pathwell-update-helper");  // a build tree
  EXPECT_EQ(plan->temp_root, fs::canonical(dir / "tmp"));
  EXPECT_EQ(plan->temp_root, temporary_folder());
  EXPECT_EQ(plan->assistant, ::getpid());

  // A temporary folder that another user could change is none the helper would take.
  fs::permissions(dir / "tmp", fs::perms::all, fs::perm_options::replace);
  auto refused = hand_over_plan_for_this_process();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kInstallFailed);
}

TEST(UpdateHandOver, TheProgramAndTheHelperFindEachOtherInstalledAndInABuildTree) {
  testing::TempDir dir;
  const fs::path usr = dir / "usr";
  const fs::path installed_helper = usr / "libexec/pathwell/pathwell-update-helper";
  fs::create_directories(installed_helper.parent_path());
  testing::write_file(installed_helper, "");
  struct Case {
    fs::path program;
    fs::path helper;
  };
  const std::vector<Case> cases = {
      {usr / "bin/pathwell", installed_helper},
      {dir / "build/pathwell", dir / "build/pathwell-update-helper"},
      // A "bin" folder without an installed helper: a build tree after all.
      {dir / "other/bin/pathwell", dir / "other/bin/pathwell-update-helper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.string());
    EXPECT_EQ(helper_for_program(c.program), c.helper);
    EXPECT_EQ(program_for_helper(c.helper), c.program);
  }
  EXPECT_EQ(program_for_helper(dir / "libexec/other/pathwell-update-helper"), dir / "libexec/other/pathwell");
}

}  // namespace
}  // namespace tessera::update
