// The texts the user reads from this module, each defined once.
#pragma once

#include <string>

namespace tessera::update {

// Returned by run_install_update when PackageKit is unavailable, before anything is downloaded.
inline constexpr const char* kInstallFailed = "安装更新失败，当前版本仍可使用；可从官网下载新版";
inline constexpr const char* kNoPendingUpdate = "请先检查更新并选择可用新版";
inline constexpr const char* kSourceInvalid = "更新包来源无效";
inline constexpr const char* kPackageTooLarge = "更新包超过大小限制";

// The package's download answered with this status outside 2xx.
inline std::string download_failed(long status) {
  // std::to_string prints the long in decimal: a 404 answer yields a text containing "HTTP 404".
  return "更新包下载失败（HTTP " + std::to_string(status) + "），当前版本仍可使用";
}

inline constexpr const char* kRefreshRunning = "正在恢复或续期登录，请稍后更新";
inline constexpr const char* kCodexBeingConfigured = "正在配置Codex，请稍后更新";
inline constexpr const char* kSignatureTextInvalid = "更新签名格式无效";
inline constexpr const char* kPublicKeyUnavailable = "更新公钥不可用";
inline constexpr const char* kSignatureInvalid = "更新签名无效";
inline constexpr const char* kVerificationFailed = "更新包签名验证失败，已保留当前版本";
// Used when the pending-update slot cannot be locked. kUpdateBusy below is used when the
// update-operation lock is already taken.
inline constexpr const char* kPendingUpdateBusy = "更新操作繁忙";
inline constexpr const char* kUpdateBusy = "更新操作繁忙，请稍候";
inline constexpr const char* kUpdating = "助手正在更新，请稍候";
inline constexpr const char* kEndpointUnavailable = "更新地址不可用";
inline constexpr const char* kCheckFailed = "无法检查更新，请检查网络或稍后重试";
// check_for_update returns this when is_trusted_installer_url refuses the installer address of a
// newer version.
inline constexpr const char* kSourceRejected = "更新包来源校验失败，已停止更新";

}  // namespace tessera::update
