// The installation's work on either side of the caller's session reset and window closing: downloading
// and verifying the package of the pending update, and handing the verified bytes to the installer.
//
// The hand-over: the bytes are written once, with O_EXCL, into a new private (0700) folder under the
// temporary folder, and the update helper installed beside the program is started detached as
//   pathwell-update-helper <assistant's process id> <program to start again> <package path>
// The helper waits for the assistant to exit, has PackageKit install the package (the desktop asks for
// the administrator's authorisation), removes the package and its folder, and starts the program again.
// The caller then ends the process with status 0.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "tessera/update/update_check.h"
#include "tessera/util/result.h"

namespace tessera::update {

inline constexpr const char* kNoPendingUpdate = "请先检查更新并选择可用新版";
inline constexpr const char* kSourceInvalid = "更新包来源无效";
inline constexpr const char* kTooLarge = "更新包超过大小限制";
inline constexpr const char* kInstallFailed = "安装更新失败，当前版本仍可使用；可从官网下载新版";
inline constexpr const char* kRefreshRunning = "正在恢复或续期登录，请稍后更新";
inline constexpr const char* kConfigBusy = "正在配置Codex，请稍后更新";

inline constexpr std::size_t kMaxInstallerBytes = 104857600;
inline constexpr std::chrono::seconds kInstallerTimeout{180};

// The file name of the helper, installed in the program's own folder.
inline constexpr const char* kUpdateHelperName = "pathwell-update-helper";

// Checks the pending update's installer address again, downloads the package through the user's proxy
// (180 s; more than 104,857,600 bytes declared or received is refused) and verifies its signature with
// the built-in key. Answers the verified bytes. Blocks for up to 180 s; run it on a worker thread.
Result<std::string> download_verified_update(std::string_view proxy, const PendingUpdate& pending);

// The download alone (no address rule, no signature): the package's bytes or the user's message.
Result<std::string> download_installer(std::string_view proxy, const net::Url& url);

struct HandOverPlan {
  std::filesystem::path helper;     // the update helper
  std::filesystem::path restart;    // the program the helper starts again once it is done
  std::filesystem::path temp_root;  // where the private folder is made
  pid_t assistant = 0;              // the process the helper waits for
};

// The plan for the running program: the helper beside /proc/self/exe, that program (its path, also when
// an upgrade from outside has replaced the file since it started), the system's temporary folder, this
// process.
Result<HandOverPlan> hand_over_plan_for_this_process();

// Writes the verified bytes and starts the helper detached; "安装更新失败，当前版本仍可使用；可从官网下载新版"
// when either fails (nothing is left behind then). On success the caller ends the process with status 0.
Status hand_over_update(std::string_view verified_bytes, const PendingUpdate& pending, const HandOverPlan& plan);

}  // namespace tessera::update
