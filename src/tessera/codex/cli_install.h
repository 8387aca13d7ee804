// Installing the Codex command-line tool from the latest release in the Codex repository on GitHub: the
// release lookup, the checks of the package asset's address, digest and size, the download into a
// temporary file while counting and hashing it, and the hand-over to the unpacking.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessera/codex/codex_messages.h"
#include "tessera/net/proxy_setting.h"
#include "tessera/net/url.h"
#include "tessera/util/result.h"

namespace tessera::codex {

// GitHub's hosts: the API, the web site, and the two that serve release assets.
inline constexpr const char* kGitHubApiHost = "api.github.com";
inline constexpr const char* kGitHubWebHost = "github.com";
inline constexpr const char* kGitHubObjectsHost = "objects.githubusercontent.com";
inline constexpr const char* kGitHubReleaseAssetsHost = "release-assets.githubusercontent.com";

inline constexpr const char* kReleaseLookupUrl = "https://api.github.com/repos/openai/codex/releases/latest";
inline constexpr std::string_view kDownloadPathPrefix = "/openai/codex/releases/download/";
inline constexpr std::uint64_t kMaxPackageSize = 251658240;  // 240 MiB
inline constexpr const char* kDownloadUserAgent = "KovoAssistant/0.1.0";
inline constexpr std::size_t kMaxRedirectsVisited = 5;

// "codex-package-x86_64-unknown-linux-musl.tar.zst"
std::string codex_package_asset_name();

struct InstallResult {
  std::string version;
};
nlohmann::ordered_json install_result_to_json(const InstallResult& result);

// The download's time limits. The defaults are the product's; tests shorten them.
struct DownloadLimits {
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};  // for the head and between pieces
  std::chrono::milliseconds total_timeout{std::chrono::seconds(600)};
};

// Gives the installing flag back when the installation (or the start-up sweep of the releases folder) that
// took it ends, however it ends.
class InstallingFlag {
 public:
  explicit InstallingFlag(std::atomic<bool>& flag) : flag_(flag) {}
  ~InstallingFlag() { flag_.store(false); }
  InstallingFlag(const InstallingFlag&) = delete;
  InstallingFlag& operator=(const InstallingFlag&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// Everything of the installation after the installing flag was taken: removes what interrupted
// installations left, looks the release up, downloads and checks the package, and installs it below the
// user's home folder.
util::Result<InstallResult> install_codex_cli(const net::ProxySetting& proxy, const DownloadLimits& limits = {});

}  // namespace tessera::codex
