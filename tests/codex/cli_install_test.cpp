// Installing the command-line tool from a fake GitHub over real sockets and real TLS: the release
// lookup's checks, the download's redirects, size and digest, its time-outs, a proxy, and the command's
// installing flag.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/event_wait.h"
#include "support/fake_release_feed.h"
#include "support/package_builder.h"
#include "support/proxies.h"
#include "support/temp_dir.h"
#include "tessera/app/app_state.h"
#include "tessera/codex/cli_install.h"
#include "tessera/codex/codex_command_bodies.h"
#include "tessera/codex/package_unpack.h"
#include "tessera/net/url.h"
#include "tessera/util/digest.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tessera::codex::DownloadLimits;
using tessera::testing::FakeReleaseFeed;
using tessera::testing::Reply;

namespace {

// The tag the feed publishes, which a successful installation reports as its version.
constexpr const char* kTag = "rust-v0.162.1";
// The one asset this system should pick; its neighbours in the feed share parts of the name, and
// none may be fetched.
const std::string kAsset = "codex-package-x86_64-unknown-linux-musl.tar.zst";
constexpr const char* kTimeoutText = "请求超时，请检查网络或代理";

// Expected error texts, each compared exactly against result.error().
constexpr const char* kLookupFailed = "无法读取官方安装版本，请稍后重试或使用官网下载";
constexpr const char* kNoAsset = "官方暂无此系统安装文件，请使用官网下载";
constexpr const char* kUrlMissing = "官方下载地址缺失";
constexpr const char* kUrlInvalid = "官方下载地址无效";
constexpr const char* kUrlRefused = "官方安装地址校验失败";
constexpr const char* kNoDigest = "官方未提供校验值，已停止安装";
constexpr const char* kSize = "官方安装文件大小不受支持";
constexpr const char* kDownloadFailed = "官方下载失败，请检查网络或代理";
constexpr const char* kSizeMismatch = "下载大小不符合官方记录，已停止安装";
constexpr const char* kVerification = "安装文件校验失败，未安装，请重试";

class CliInstall : public ::testing::Test {
 protected:
  // The wanted package sits between a single-binary asset and a Windows package, at index 1, which
  // package_asset relies on. base_ keeps the record as first published so each edit starts from
  // it.
  void SetUp() override {
    fs::create_directories(home_);
    feed_.publish(kTag, {{"codex-x86_64-unknown-linux-musl.zst", "single binary"},
                         {kAsset, package_},
                         {"codex-package-x86_64-pc-windows-msvc.tar.zst", "windows"}});
    base_ = feed_.release();
  }

  // With no arguments, installs with no proxy and default DownloadLimits.
  tessera::util::Result<tessera::codex::InstallResult> install(const std::string& proxy = "",
                                                               DownloadLimits limits = {}) {
    return tessera::codex::install_codex_cli(tessera::net::ProxySetting(proxy), limits);
  }

  // The release as first published, changed by `edit`.
  void publish_edited(const std::function<void(json&)>& edit) {
    // Copying base_ means one case's edit never carries over into the next.
    json release = base_;
    edit(release);
    feed_.set_release(release);
  }
  // Index 1 matches the order of assets published in SetUp.
  json& package_asset(json& release) { return release["assets"][1]; }

  fs::path releases() const { return tessera::codex::releases_folder(home_); }
  // Names in the releases folder (release folders, and leftovers such as ".tmp…").
  std::vector<std::string> release_entries() const {
    std::vector<std::string> names;
    // The releases folder may not exist after a failure that happens before the download, so a
    // missing folder reads as no entries.
    if (fs::exists(releases())) {
      for (const auto& e : fs::directory_iterator(releases())) names.push_back(e.path().filename().string());
    }
    return names;
  }
  bool installed() const { return fs::is_regular_file(tessera::codex::installed_codex_exe_path(home_)); }

  tessera::testing::TempDir root_;
  // Member order matters: home_ is built from root_, and home_env_ from home_, so HOME points into
  // the temporary root before any installer path is computed.
  fs::path home_ = root_ / "home";
  tessera::testing::ScopedEnv home_env_{"HOME", home_.string()};
  FakeReleaseFeed feed_;
  std::string package_ = tessera::testing::codex_package();
  json base_;
};

TEST_F(CliInstall, InstallsTheLatestRelease) {
  auto result = install();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->version, kTag);
  EXPECT_EQ(tessera::codex::install_result_to_json(*result).dump(), R"({"version":"rust-v0.162.1"})");
  EXPECT_TRUE(installed());
  // Exactly one entry remains after a success.
  EXPECT_EQ(release_entries().size(), 1u);  // the release, no download or staging folder left

  // The lookup and the download each go out exactly once, and they send different User-Agent
  // values.
  const auto lookups = feed_.api().requests("GET", FakeReleaseFeed::kLatestPath);
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].header("User-Agent"), "KovoAssistant/1");
  const auto downloads =
      feed_.web().requests("GET", "/openai/codex/releases/download/" + std::string(kTag) + "/" + kAsset);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].header("User-Agent"), "KovoAssistant/0.1.0");
  const auto fetched = feed_.assets().requests("GET", feed_.asset_path(kAsset));
  ASSERT_EQ(fetched.size(), 1u);
  // The asset host's request carries the pre-signed query, so the installer keeps a redirect's
  // query string when it follows it.
  EXPECT_NE(fetched[0].target.find("?sp=r&"), std::string::npos);  // the pre-signed query went along
  // The other assets were never fetched.
  EXPECT_EQ(feed_.web().total_count(), 1u);
}

TEST_F(CliInstall, ChecksTheReleaseRecordBeforeDownloading) {
  using Edit = std::function<void(json&)>;
  // Returns an edit that sets one field of the package asset. It captures the key and value by
  // copy, so the edit still holds them after the helper returns.
  const auto asset_field = [this](const char* key, json value) -> Edit {
    return [this, key, value](json& r) { package_asset(r)[key] = value; };
  };
  const auto asset_url = [&](std::string url) { return asset_field("browser_download_url", std::move(url)); };
  const std::string good_url = FakeReleaseFeed::download_url(kTag, kAsset);
  const std::string path = "/openai/codex/releases/download/" + std::string(kTag) + "/" + kAsset;
  // The "sha256:" prefix is 7 characters, which is why later cases cut the digest at substr(7).
  const std::string digest = "sha256:" + tessera::util::sha256_hex(package_);
  struct Case {
    const char* name;
    Edit edit;
    const char* message;
  };
  // The record is checked in this order: its shape, then the asset's address, then the digest,
  // then the size. Only the last two cases pass all checks and go on to fail on the bytes.
  const std::vector<Case> cases = {
      {"release is an array", [](json& r) { r = json::array({r}); }, kNoAsset},
      {"no assets", [](json& r) { r.erase("assets"); }, kNoAsset},
      {"assets not an array", [](json& r) { r["assets"] = json::object(); }, kNoAsset},
      {"no asset for this system", [this](json& r) { package_asset(r)["name"] = kAsset + ".sig"; }, kNoAsset},
      {"address missing", [this](json& r) { package_asset(r).erase("browser_download_url"); }, kUrlMissing},
      {"address not text", asset_field("browser_download_url", 5), kUrlMissing},
      {"address does not parse", asset_url("not an address"), kUrlInvalid},
      {"relative address", asset_url(path), kUrlInvalid},
      {"http", asset_url("http://github.com" + path), kUrlRefused},
      {"port 8443", asset_url("https://github.com:8443" + path), kUrlRefused},
      {"user name", asset_url("https://codex@github.com" + path), kUrlRefused},
      {"password", asset_url("https://:secret@github.com" + path), kUrlRefused},
      {"foreign host", asset_url("https://github.com.evil.example" + path), kUrlRefused},
      {"foreign host with GitHub's path", asset_url("https://evil.example" + path), kUrlRefused},
      {"path outside downloads", asset_url("https://github.com/openai/codex/releases/latest/" + kAsset), kUrlRefused},
      {"first asset of the name is bad, a later one good",
       [&](json& r) {
         // A second asset with the same name and a good address is appended after a bad one. It is
         // still refused, so the installer judges the first asset of that name and does not search
         // further.
         json good = package_asset(r);
         package_asset(r)["browser_download_url"] = "https://evil.example" + path;
         r["assets"].push_back(good);
       },
       kUrlRefused},
      {"digest missing", [this](json& r) { package_asset(r).erase("digest"); }, kNoDigest},
      {"digest null", asset_field("digest", nullptr), kNoDigest},
      {"digest prefix in upper case", asset_field("digest", "SHA256:" + digest.substr(7)), kNoDigest},
      {"63 digits", asset_field("digest", digest.substr(0, digest.size() - 1)), kNoDigest},
      {"65 digits", asset_field("digest", digest + "0"), kNoDigest},
      {"not hexadecimal", asset_field("digest", digest.substr(0, digest.size() - 1) + "g"), kNoDigest},
      {"size missing", [this](json& r) { package_asset(r).erase("size"); }, kSize},
      {"size 0", asset_field("size", 0), kSize},
      {"size -1", asset_field("size", -1), kSize},
      {"size 251658241", asset_field("size", 251658241), kSize},
      {"size with a fraction", asset_field("size", 1024.0), kSize},
      {"size as text", asset_field("size", "1024"), kSize},
      // Accepted records that then fail on the bytes they describe.
      {"size 251658240 is accepted", asset_field("size", 251658240), kVerification},
      {"an explicit port 443 is accepted", asset_url("https://github.com:443/openai/codex/releases/download/x/y"),
       kDownloadFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish_edited(c.edit);
    auto result = install();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.message);
    // No release folder, download or staging entry is left after any refusal.
    EXPECT_TRUE(release_entries().empty());
  }
  EXPECT_FALSE(installed());
}

TEST_F(CliInstall, LookupAnswersThatAreNoRelease) {
  // Any status other than 200, a redirect included, gives the lookup message. A 200 whose body is
  // not a usable record gives the format message.
  const std::vector<std::pair<Reply, const char*>> cases = {
      {Reply::json(404, R"({"message":"Not Found"})"), kLookupFailed},
      {Reply::json(500, "{}"), kLookupFailed},
      {Reply{.status = 302, .headers = {{"Location", "https://api.github.com/repos/openai/codex/releases/1"}}},
       kLookupFailed},
      {Reply::text(200, "<html>rate limited</html>"), "官方版本信息格式不兼容"},
      // Read up to 4 MiB and 64 levels deep: a release record is a small fraction of that.
      {Reply::json(200, base_.dump() + std::string(4 << 20, ' ')), "官方版本信息格式不兼容"},
      {Reply::json(200, std::string(100000, '[') + std::string(100000, ']')), "官方版本信息格式不兼容"},
  };
  for (const auto& [reply, message] : cases) {
    feed_.api().set("GET", FakeReleaseFeed::kLatestPath, reply);
    auto result = install();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), message);
  }
  // No lookup failure ever reaches the download host.
  EXPECT_EQ(feed_.web().total_count(), 0u);
}

TEST_F(CliInstall, VersionIsTheTagAsReceived) {
  // A missing or non-text tag becomes "unknown". A text tag is kept as received, blanks included,
  // and current.json records the same version.
  const std::vector<std::pair<std::function<void(json&)>, std::string>> cases = {
      {[](json& r) { r.erase("tag_name"); }, "unknown"},
      {[](json& r) { r["tag_name"] = 162; }, "unknown"},
      {[](json& r) { r["tag_name"] = " rust-v0.163.0 "; }, " rust-v0.163.0 "},
  };
  for (const auto& [edit, version] : cases) {
    publish_edited(edit);
    auto result = install();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->version, version);
    const json record = json::parse(tessera::testing::read_file(tessera::codex::codex_folder(home_) / "current.json"));
    EXPECT_EQ(record["version"], version);
  }
  // The digest is compared without regard to its letter case.
  publish_edited([this](json& r) {
    std::string d = package_asset(r)["digest"];
    // Upper-cases only the hex digits after the 7-character prefix, leaving "sha256:" itself lower
    // case.
    for (std::size_t i = 7; i < d.size(); ++i) d[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(d[i])));
    package_asset(r)["digest"] = d;
  });
  EXPECT_TRUE(install().ok());
}

TEST_F(CliInstall, ChecksTheDownloadedBytes) {
  const std::string path = feed_.asset_path(kAsset);
  std::string changed = package_;
  // Flipping one byte in the middle keeps the size right, so only the digest can catch it.
  changed[changed.size() / 2] ^= 0x5a;
  struct Case {
    const char* name;
    std::function<void(json&)> edit;  // of the release record
    std::optional<Reply> asset;       // the asset host's answer
    const char* message;
  };
  // A body one byte shorter than the recorded size reaches the digest check and fails there. A
  // body longer than the record stops with the size message, even when a chunked reply gives no
  // length up front. Both error replies, including a 1 MiB one, give the download message.
  const std::vector<Case> cases = {
      {"wrong digest",
       [this](json& r) { package_asset(r)["digest"] = "sha256:" + std::string(64, 'a'); },
       {},
       kVerification},
      {"one byte changed", {}, Reply{.body = changed, .content_type = "application/octet-stream"}, kVerification},
      {"one byte short", [this](json& r) { package_asset(r)["size"] = package_.size() + 1; }, {}, kVerification},
      {"one byte over", [this](json& r) { package_asset(r)["size"] = package_.size() - 1; }, {}, kSizeMismatch},
      {"far more than published, without a length",
       {},
       Reply{.body = std::string(8 << 20, 'x'), .content_type = "application/octet-stream", .chunked = true},
       kSizeMismatch},
      {"not found", {}, Reply::text(404, "Not Found"), kDownloadFailed},
      {"server error with a large body", {}, Reply::text(500, std::string(1 << 20, 'e')), kDownloadFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without an edit republishes base_. Each case also resets the asset reply, so nothing
    // leaks from the case before.
    publish_edited(c.edit ? c.edit : std::function<void(json&)>([](json&) {}));
    feed_.assets().set("GET", path,
                       c.asset ? *c.asset : Reply{.body = package_, .content_type = "application/octet-stream"});
    auto result = install();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.message);
    // Even a failure after bytes arrived leaves no download file behind.
    EXPECT_TRUE(release_entries().empty()) << "the download file is removed";
  }
  EXPECT_FALSE(installed());
}

TEST_F(CliInstall, FollowsRedirectsOnlyToGitHubAndAtMostFiveTimes) {
  const std::string first = "/openai/codex/releases/download/" + std::string(kTag) + "/" + kAsset;
  const std::string final_url = "https://release-assets.githubusercontent.com" + feed_.asset_path(kAsset) + "?sig=x";
  // Routes a host name to the server that answers it; any other name goes to the asset host.
  const auto fake_for = [&](const std::string& host) -> tessera::testing::FakeServer& {
    if (host == "github.com") return feed_.web();
    if (host == "api.github.com") return feed_.api();
    return feed_.assets();
  };
  const auto redirect = [](int status, std::string location) {
    return Reply{.status = status, .headers = {{"Location", std::move(location)}}};
  };
  // `redirects` redirects through GitHub's hosts, the last one leading to the asset.
  const auto chain = [&](int redirects) {
    const char* hosts[] = {"objects.githubusercontent.com", "api.github.com", "github.com",
                           "release-assets.githubusercontent.com"};
    std::string from_host = "github.com";
    std::string from_path = first;
    for (int i = 1; i < redirects; ++i) {
      const std::string host = hosts[i % 4];
      const std::string path = "/hop/" + std::to_string(redirects) + "/" + std::to_string(i);
      fake_for(from_host).set("GET", from_path, redirect(i % 2 ? 302 : 307, "https://" + host + path));
      from_host = host;
      from_path = path;
    }
    fake_for(from_host).set("GET", from_path, redirect(301, final_url));
  };
  chain(5);
  auto five = install();
  ASSERT_TRUE(five.ok()) << five.error();
  chain(6);
  auto six = install();
  ASSERT_FALSE(six.ok());
  EXPECT_EQ(six.error(), kDownloadFailed);

  // The refused locations are a foreign host, plain http, a non-default port and credentials. An
  // unchanged count at the asset host shows none of them was requested.
  for (const char* location : {"https://evil.example/codex.tar.zst", "http://release-assets.githubusercontent.com/x",
                               "https://release-assets.githubusercontent.com:8443/x", "https://u:p@github.com/x"}) {
    SCOPED_TRACE(location);
    feed_.web().set("GET", first, redirect(302, location));
    // Taken before each attempt so the check covers only this attempt's requests.
    const auto before = feed_.assets().total_count();
    auto refused = install();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kDownloadFailed);
    EXPECT_EQ(feed_.assets().total_count(), before);
  }
  // A redirect without a usable Location is an answer, not a hop.
  feed_.web().set("GET", first, Reply{.status = 302});
  EXPECT_EQ(install().error(), kDownloadFailed);
}

TEST_F(CliInstall, TimeOuts) {
  const std::string path = feed_.asset_path(kAsset);
  // The limit a row does not test, and the answer's delay: a download that reached it did not keep the one
  // the row tests.
  constexpr auto kLong = 20s;
  struct Case {
    const char* name;
    Reply reply;
    DownloadLimits limits;
  };
  // The first row stalls after 100 bytes under a 1 s read limit. The second never sends a head.
  // The third delays 20 s under a 1500 ms total limit.
  const std::vector<Case> cases = {
      {"body stalls", Reply{.body = package_, .content_type = "application/octet-stream", .stall_after = 100},
       DownloadLimits{.read_timeout = 1s, .total_timeout = kLong}},
      {"head never comes", Reply::never(), DownloadLimits{.read_timeout = 1s, .total_timeout = kLong}},
      {"slower than the whole download may take",
       Reply{.body = package_, .content_type = "application/octet-stream", .delay = kLong},
       DownloadLimits{.read_timeout = kLong, .total_timeout = 1500ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feed_.assets().set("GET", path, c.reply);
    const auto started = std::chrono::steady_clock::now();
    auto result = install("", c.limits);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kTimeoutText);
    // Finishing in less than kLong shows that the limit under test fired, not the other one.
    EXPECT_LT(took, kLong);
    EXPECT_TRUE(release_entries().empty());
  }
}

TEST_F(CliInstall, GoesThroughTheGivenProxy) {
  // Each proxy is bound to its own loopback address, so a request's remote_addr shows which proxy
  // carried it.
  tessera::testing::ProxyProcess tinyproxy(tessera::testing::ProxyProcess::Kind::Tinyproxy, "127.0.0.2");
  tessera::testing::ProxyProcess microsocks(tessera::testing::ProxyProcess::Kind::Microsocks, "127.0.0.3");
  const std::pair<std::string, const char*> cases[] = {
      {tinyproxy.address("http"), "127.0.0.2"},
      {" " + microsocks.address("socks5h") + " ", "127.0.0.3"},
  };
  for (const auto& [proxy, seen_from] : cases) {
    SCOPED_TRACE(proxy);
    auto result = install(proxy);
    ASSERT_TRUE(result.ok()) << result.error();
    // The last request at each host (lookup, download and asset) arrived from the proxy's address.
    for (auto* server : {&feed_.api(), &feed_.web(), &feed_.assets()}) {
      EXPECT_EQ(server->requests().back().remote_addr, seen_from);
    }
  }
  // An ftp scheme is refused with the proxy-format message.
  auto bad = install("ftp://127.0.0.1:21");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "代理格式无效；请使用不含用户名密码的HTTP或SOCKS5代理");
}

TEST_F(CliInstall, LinksOnTheInstallPathStopBeforeAnyRequest) {
  fs::create_directories(root_ / "elsewhere");
  fs::create_directories(home_ / ".kovo-assistant");
  // The tool's folder is a link to a folder outside home. The installer must stop before any
  // lookup and write nothing through the link.
  fs::create_directory_symlink(root_ / "elsewhere", home_ / ".kovo-assistant" / "codex");
  auto result = install();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "配置路径含符号链接，请先自行核对，助手未修改文件");
  EXPECT_EQ(feed_.api().total_count(), 0u);
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));

  fs::remove(home_ / ".kovo-assistant" / "codex");
  fs::create_directories(home_ / ".kovo-assistant");
  // A regular file in place of the tool's folder gives the folder-creation error instead.
  tessera::testing::write_file(home_ / ".kovo-assistant" / "codex", "a file where the folder belongs");
  EXPECT_EQ(install().error(), "无法创建助手安装目录");
}

TEST_F(CliInstall, OneInstallationAtATime) {
  // The gate holds the asset reply, so the first installation stays in progress until it is
  // opened.
  auto gate = std::make_shared<tessera::testing::Gate>();
  feed_.assets().set("GET", feed_.asset_path(kAsset),
                     Reply{.body = package_, .content_type = "application/octet-stream", .hold = gate});
  tessera::app::AppState state;
  const tessera::command::WindowInfo window{"main", "pathwell://localhost/"};
  const tessera::command::CommandContext ctx = state.context(window);
  const tessera::command::ProxyArgs args{};

  auto first = std::async(std::launch::async, [&] { return tessera::codex::run_install(ctx, args); });
  // Waits until the first installation's download is parked at the gate.
  ASSERT_TRUE(gate->wait_for_waiting(1));
  // The second call fails at once instead of queuing behind the first, and the flag stays set.
  auto second = tessera::codex::run_install(ctx, args);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "安装正在进行，请稍候");
  EXPECT_TRUE(state.codex.installing.load());

  // Opening the gate lets the first installation finish, and the flag is cleared after success.
  gate->open();
  auto done = first.get();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, json({{"version", kTag}}));
  EXPECT_FALSE(state.codex.installing.load());

  // A failed installation gives the flag back too.
  feed_.api().set("GET", FakeReleaseFeed::kLatestPath, Reply::json(500, "{}"));
  EXPECT_EQ(tessera::codex::run_install(ctx, args).error(), kLookupFailed);
  EXPECT_FALSE(state.codex.installing.load());
}

}  // namespace

namespace {

// Runs bridge-driver with these input lines in this process's environment (so the fakes' seams and HOME
// reach it) and answers its output lines in order of arrival.
std::vector<json> run_bridge(const std::vector<std::string>& lines) {
  // The process id in the name keeps concurrent test processes from sharing input files.
  const std::string input_path = (fs::temp_directory_path() / ("bridge-in-" + std::to_string(::getpid()))).string();
  const std::string output_path = input_path + ".out";
  std::string input;
  for (const auto& line : lines) input += line + "\n";
  tessera::testing::write_file(input_path, input);
  const std::string command =
      std::string("'") + BRIDGE_DRIVER_PATH + "' < '" + input_path + "' > '" + output_path + "'";
  // The driver reads every line from the file and writes one JSON answer per line to the output
  // file.
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::vector<json> answers;
  std::istringstream out(tessera::testing::read_file(output_path));
  for (std::string line; std::getline(out, line);) answers.push_back(json::parse(line));
  // Answers can arrive out of input order, so they are sorted by seq, which numbers requests by
  // input position (0 for the first).
  std::sort(answers.begin(), answers.end(), [](const json& a, const json& b) { return a["seq"] < b["seq"]; });
  fs::remove(input_path);
  fs::remove(output_path);
  return answers;
}

// Builds one request line for the bridge: the window, the page address, the command and its
// arguments.
std::string call(const std::string& command, const json& args) {
  return json({{"window", "main"}, {"url", "pathwell://localhost/index.html"}, {"command", command}, {"args", args}})
      .dump();
}

}  // namespace

// The whole road through the real dispatcher: install, see it installed, start it in a terminal.
TEST_F(CliInstall, InstallThenRuntimeThenLaunchThroughTheBridge) {
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  // The script writes each of its arguments on its own line to terminal.args. With PATH set to
  // this one folder, the launch can only find this terminal.
  tessera::testing::write_file(bin / "x-terminal-emulator",
                               "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (root_ / "terminal.args").string() + "\"\n");
  fs::permissions(bin / "x-terminal-emulator", fs::perms::owner_all);
  tessera::testing::ScopedEnv path("PATH", bin.string());

  auto first = run_bridge({call("tessera_runtime", json::object()), call("tessera_launch_cli", json::object())});
  ASSERT_EQ(first.size(), 2u);
  // Before installation, the runtime reports no tool and the launch refuses.
  EXPECT_EQ(first[0]["value"]["cliInstalled"], false);
  EXPECT_EQ(first[1]["error"], json("请先一键安装Codex命令行版"));

  auto installed = run_bridge({call("tessera_install", {{"proxy", ""}})});
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0], json({{"seq", 0}, {"ok", true}, {"value", {{"version", kTag}}}}));

  auto after = run_bridge({call("tessera_runtime", json::object()), call("tessera_launch_cli", json::object())});
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0]["value"]["cliInstalled"], true);
  // The launch answers with seq 1 and a null value.
  EXPECT_EQ(after[1], json({{"seq", 1}, {"ok", true}, {"value", nullptr}}));
  const fs::path args_file = root_ / "terminal.args";
  // The terminal script runs apart from the bridge's answer, so this waits until it has written
  // its arguments.
  tessera::testing::eventually([&] { return !tessera::testing::read_file(args_file).empty(); });
  const std::string args = tessera::testing::read_file(args_file);
  // The expected path is built from the canonical home, with links in the temporary path resolved.
  EXPECT_NE(args.find(tessera::codex::installed_codex_exe_path(fs::canonical(home_)).string() + "\n"),
            std::string::npos)
      << args;
}

namespace {

// The id current.json names.
std::string current_id(const fs::path& home) {
  // Reads the "id" field of current.json in the tool's folder.
  return json::parse(tessera::testing::read_file(tessera::codex::codex_folder(home) / "current.json"))["id"];
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Names in `folder` that begin with ".tmp": staging folders and downloads.
std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".tmp")) names.push_back(name);
  }
  return names;
}

// Ends `pid` and waits for it.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// A folder outside the installation with one file in it, which a link among the leftovers leads to.
fs::path link_target(const fs::path& root, const std::string& name) {
  const fs::path folder = root / name;
  fs::create_directories(folder);
  // The file's content is checked at the end to show that nothing behind a link was removed.
  tessera::testing::write_file(folder / "keep", "the user's");
  return folder;
}

}  // namespace

// Installations ended with their process: one in its download, started through the real dispatcher, one
// while it unpacks. The next installation removes what they left.
TEST_F(CliInstall, TheNextInstallRemovesWhatInterruptedOnesLeft) {
  tessera::app::AppState state;
  const tessera::command::CommandContext ctx = state.context({"main", "pathwell://localhost/"});
  // A complete first installation, whose release must survive everything below.
  ASSERT_TRUE(tessera::codex::run_install(ctx, {}).ok());
  const std::string first = current_id(home_);

  // The download stops half-way; the program ends there.
  feed_.assets().set(
      "GET", feed_.asset_path(kAsset),
      Reply{.body = package_, .content_type = "application/octet-stream", .stall_after = package_.size() / 2});
  tessera::testing::write_file(root_ / "install.in", call("tessera_install", {{"proxy", ""}}) + "\n");
  // The child runs the bridge driver with the request file as stdin and stdout discarded. It exits
  // with 127 if exec fails.
  const pid_t driver = ::fork();
  ASSERT_GE(driver, 0);
  if (driver == 0) {
    const int in = ::open((root_ / "install.in").c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::execl(BRIDGE_DRIVER_PATH, BRIDGE_DRIVER_PATH, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // A .tmp file with content means the download has begun writing; the driver is killed only then.
  const bool downloading = tessera::testing::eventually([&] {
    for (const auto& name : temporaries(releases())) {
      std::error_code ec;
      if (fs::file_size(releases() / name, ec) > 0 && !ec) return true;
    }
    return false;
  });
  kill_and_reap(driver);
  ASSERT_TRUE(downloading);

  // The unpacking reads the package from a pipe that gives the archive's first half, as a frame of its
  // own, and then nothing; the process ends once the first files are in its staging folder.
  const std::string tar = tessera::testing::codex_package_tar();
  // The .tmp name makes the pipe count as a leftover that the next installation must remove.
  const fs::path pipe = releases() / ".tmpPIPE01";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const pid_t unpacker = ::fork();
  ASSERT_GE(unpacker, 0);
  if (unpacker == 0) {
    (void)tessera::codex::install_codex_package(tessera::codex::TempDownload(pipe, -1), releases(),
                                                tessera::codex::codex_folder(home_), "interrupted");
    ::_exit(0);
  }
  {
    // Opened without waiting, so that a child that never reads fails the test rather than hanging it.
    int writer = -1;
    const bool reading = tessera::testing::eventually(
        [&] { return (writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; });
    if (!reading) kill_and_reap(unpacker);
    ASSERT_TRUE(reading);
    ::fcntl(writer, F_SETFL, 0);
    // Takes half the archive rounded down to whole 512-byte tar blocks, compressed as one complete
    // frame. The unpacker can decode it and write the first files, then waits for more.
    const std::string frame = tessera::testing::zstd_compress(tar.substr(0, tar.size() / 2 / 512 * 512));
    EXPECT_EQ(::write(writer, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    const bool unpacking = tessera::testing::eventually([&] {
      for (const auto& name : temporaries(releases())) {
        if (fs::is_regular_file(releases() / name / "bin" / "codex")) return true;
      }
      return false;
    });
    kill_and_reap(unpacker);
    ::close(writer);
    ASSERT_TRUE(unpacking);
  }
  ASSERT_EQ(temporaries(releases()).size(), 3u);  // the download, the pipe and the staging folder
  // The interrupted installations never switched current.json away from the first release.
  EXPECT_EQ(current_id(home_), first);

  feed_.assets().set("GET", feed_.asset_path(kAsset),
                     Reply{.body = package_, .content_type = "application/octet-stream"});
  auto next = run_bridge({call("tessera_install", {{"proxy", ""}})});
  ASSERT_EQ(next.size(), 1u);
  ASSERT_EQ(next[0]["ok"], true) << next[0];
  // Only the first release and the new current one remain; the partial download, the pipe and the
  // staging folder are gone.
  EXPECT_EQ(sorted(release_entries()), sorted({first, current_id(home_)}));
}

// Of the releases an installation keeps the one it made current and the one current before it; links
// planted among the releases and the leftovers go as links, what they lead to stays.
TEST_F(CliInstall, AnInstallKeepsTheCurrentReleaseAndTheOneBefore) {
  tessera::app::AppState state;
  const tessera::command::CommandContext ctx = state.context({"main", "pathwell://localhost/"});
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tessera::codex::run_install(ctx, {}).ok());
    ids.push_back(current_id(home_));
    // The last two ids, or every id while there are fewer than two.
    const std::vector<std::string> kept(ids.end() - std::min<std::ptrdiff_t>(ids.size(), 2), ids.end());
    EXPECT_EQ(sorted(release_entries()), sorted(kept)) << "after installation " << i + 1;
  }
  EXPECT_TRUE(installed());

  const fs::path outside = link_target(root_.path(), "outside");
  const fs::path inside_staging = link_target(root_.path(), "inside-staging");
  const fs::path as_release = link_target(root_.path(), "as-release");
  // Planted links: a folder link and a file link among the leftovers, a link inside a staging
  // folder, and a link with a release-style name.
  fs::create_directory_symlink(outside, releases() / ".tmpLINK01");
  fs::create_symlink(outside / "keep", releases() / ".tmpLINK02");
  fs::create_directories(releases() / ".tmpSTAGE1" / "bin");
  fs::create_directory_symlink(inside_staging, releases() / ".tmpSTAGE1" / "bin" / "codex-resources");
  fs::create_directory_symlink(as_release, releases() / "0b9b8d47-8a5e-4a53-9d8e-1c4a4d6f2b11");

  ASSERT_TRUE(tessera::codex::run_install(ctx, {}).ok());
  // Only the previous current release and the new one remain, and the links are gone.
  EXPECT_EQ(sorted(release_entries()), sorted({ids.back(), current_id(home_)}));
  for (const auto& folder : {outside, inside_staging, as_release}) {
    SCOPED_TRACE(folder.string());
    EXPECT_EQ(tessera::testing::read_file(folder / "keep"), "the user's");
  }
}

// At start the sweep removes interrupted installations' leftovers, and the releases stay; while an
// installation runs it leaves the releases folder alone.
TEST_F(CliInstall, TheStartUpSweepRemovesInterruptedInstallsUnlessOneRuns) {
  // The sweep of update's hand-overs looks in this test's own temporary folder.
  tessera::testing::ScopedEnv temp("TMPDIR", root_.path().string());
  tessera::app::AppState state;
  const tessera::command::CommandContext ctx = state.context({"main", "pathwell://localhost/"});
  ASSERT_TRUE(tessera::codex::run_install(ctx, {}).ok());
  ASSERT_TRUE(tessera::codex::run_install(ctx, {}).ok());
  const auto releases_before = sorted(release_entries());

  const fs::path outside = link_target(root_.path(), "outside");
  fs::create_directories(releases() / ".tmpSTAGE1" / "bin");
  tessera::testing::write_file(releases() / ".tmpSTAGE1" / "bin" / "codex", "half");
  fs::create_directory_symlink(outside, releases() / ".tmpSTAGE1" / "linked");
  tessera::testing::write_file(releases() / ".tmpDOWNLD", "half a download");
  fs::create_directory_symlink(outside, releases() / ".tmpLINK01");

  // With an installation marked as running, the sweep leaves all three .tmp entries and does not
  // clear the flag.
  state.codex.installing = true;
  tessera::app::remove_leftovers(state);
  EXPECT_EQ(temporaries(releases()).size(), 3u) << "an installation runs";
  EXPECT_TRUE(state.codex.installing.load());

  // Once the flag is clear, the sweep removes every .tmp entry but keeps both releases and the
  // file behind the link.
  state.codex.installing = false;
  tessera::app::remove_leftovers(state);
  EXPECT_TRUE(temporaries(releases()).empty());
  EXPECT_EQ(sorted(release_entries()), releases_before);
  EXPECT_EQ(tessera::testing::read_file(outside / "keep"), "the user's");
  EXPECT_FALSE(state.codex.installing.load());
}
