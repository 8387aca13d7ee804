// The texts the user reads from this module, each defined once.
#pragma once

#include <string>

namespace tessera::codex {

// Each message is a plain constant with no placeholder and is passed back as the failure text
// unchanged. Only file_left_changed and model_list_refused build their text.
inline constexpr const char* kCannotCreateInstallFolder = "无法创建助手安装目录";
inline constexpr const char* kLookupFailed = "无法读取官方安装版本，请稍后重试或使用官网下载";
inline constexpr const char* kLookupIncompatible = "官方版本信息格式不兼容";
inline constexpr const char* kNoAsset = "官方暂无此系统安装文件，请使用官网下载";
inline constexpr const char* kUrlMissing = "官方下载地址缺失";
inline constexpr const char* kUrlInvalid = "官方下载地址无效";
inline constexpr const char* kUrlRefused = "官方安装地址校验失败";
inline constexpr const char* kNoDigest = "官方未提供校验值，已停止安装";
inline constexpr const char* kSizeUnsupported = "官方安装文件大小不受支持";
inline constexpr const char* kProxyInvalid = "代理无效";
inline constexpr const char* kDownloadClientFailed = "下载组件初始化失败";
inline constexpr const char* kDownloadFailed = "官方下载失败，请检查网络或代理";
inline constexpr const char* kCannotCreateCache = "无法创建安装缓存";
inline constexpr const char* kSizeMismatch = "下载大小不符合官方记录，已停止安装";
inline constexpr const char* kCacheWriteFailed = "安装缓存写入失败，请检查磁盘空间";
inline constexpr const char* kVerificationFailed = "安装文件校验失败，未安装，请重试";
inline constexpr const char* kInstallTaskFailed = "安装任务未完成";
inline constexpr const char* kInstallRunning = "安装正在进行，请稍候";
// The name the relay's provider carries in the Codex configuration.
inline constexpr const char* kProviderName = "青禾云栈";
inline constexpr const char* kConfigChangedElsewhere = "Codex配置已被其他程序更改，未覆盖。请保留现有配置后手动处理";
inline constexpr const char* kInvalidKey = "密钥格式无效";
inline constexpr const char* kConfigNotToml = "原Codex配置不是有效TOML，未覆盖，请先修复原文件";
// This text names "kovo" literally, so it has to change together with kProviderId in
// codex_files.h.
inline constexpr const char* kProviderNameTaken = "已有同名kovo供应商使用其他地址，请先手动核对";
inline constexpr const char* kProvidersUnsupported = "model_providers格式不受支持，未修改";
inline constexpr const char* kFeaturesUnsupported = "features格式不受支持，未修改";
inline constexpr const char* kAuthFileFailed = "无法生成Codex登录文件";
inline constexpr const char* kNoRestoreRecord = "没有助手创建的恢复记录";
inline constexpr const char* kRestoreConflict = "配置已被其他程序修改，自动恢复已停止，原始备份仍保留";
// Returned by read_codex_config for anything except a link found by the guard.
inline constexpr const char* kReadConfigFailed = "无法读取Codex配置";
// Returned by read_codex_auth for anything except a link found by the guard.
inline constexpr const char* kReadAuthFailed = "无法读取Codex登录文件";
// Used by read_active_backup; original_config_mode also passes it but maps any failure to none.
inline constexpr const char* kReadBackupFailed = "无法读取恢复记录";
// The single message for every refusal in deserialize_backup, whether a parse error, a wrong type
// or a bad id.
inline constexpr const char* kBackupCorrupt = "恢复记录损坏，请保留备份后联系支持";
// Returned by guarded_write when the atomic replacement fails after the link guard has passed.
inline constexpr const char* kWriteFailed = "配置写入失败，原文件及恢复记录已保留";
// Returned by remove_config_file when removal fails; a missing file does not produce it.
inline constexpr const char* kFileIoFailed = "无法读取或写入本机配置，请检查文件权限";
// A write failed after `file` had been replaced, and putting it back failed too: what is left where.
inline std::string file_left_changed(const std::string& file, const std::string& record, const std::string& backups) {
  // The three arguments are inserted as given by plain concatenation, so a caller passes
  // ready-to-show text such as display paths.
  return "配置写入失败，" + file + "已改动且未能复原；恢复记录保留在" + record + "，原文件备份在" + backups +
         "，可稍后重试恢复原配置";
}
// Produced by dump when dump_json fails, and returned as a std::string by backup_failed_error.
inline constexpr const char* kBackupFailed = "备份失败";
inline constexpr const char* kChooseKey = "请先选择有效密钥";
inline constexpr const char* kNotJson = "模型目录不是JSON响应，未修改Codex配置";
inline constexpr const char* kCatalogTooLarge = "模型目录超过大小限制，未修改Codex配置";
inline constexpr const char* kBadJson = "模型目录JSON格式不正确，未修改Codex配置";
inline constexpr const char* kSwitched = "账号或密钥已切换，请重新操作；未修改Codex配置";

// The relay refused the key's model list with this status.
inline std::string model_list_refused(long status) {
  // The status goes through std::to_string, so 403 shows as "HTTP 403" inside the text.
  return "无法读取此密钥的模型目录（HTTP " + std::to_string(status) + "），未修改Codex配置；请核对账号余额、密钥和分组";
}

// The connection check's targets.
inline constexpr const char* kRelayServiceName = "中转服务";
// kRelayServiceName and this name become the "service" field of the diagnose items, with the relay
// asked first.
inline constexpr const char* kShopServiceName = "云栈商城";

inline constexpr const char* kCannotProbe = "无法检测本机环境";
inline constexpr const char* kCannotStartDesktopApp = "无法启动桌面应用";
// Returned by launch_desktop_app when find_codex_desktop_entry finds no entry.
inline constexpr const char* kDesktopAppMissing = "未找到官方桌面应用，请先安装";
// Returned by open_codex_terminal when the tool's path is not a regular file, or a link to one,
// after the link guard.
inline constexpr const char* kCliNotInstalled = "请先一键安装Codex命令行版";
// Returned only after every terminal form in terminal_forms has failed to spawn.
inline constexpr const char* kCannotOpenTerminal = "无法打开Codex终端";

// Shown in the terminal after the tool exits, before it waits for Enter.
inline constexpr const char* kConsolePrompt = "Codex 已退出，按回车关闭窗口";
inline constexpr const char* kCatalogIncompatible = "模型目录格式不兼容，未修改Codex配置；请联系云栈支持";
inline constexpr const char* kCatalogEmpty = "此密钥没有可供Codex选择的兼容模型，未修改配置；请核对分组或联系云栈支持";
inline constexpr const char* kCannotReadDownload = "无法读取安装缓存";
inline constexpr const char* kDecoderUnavailable = "官方文件解压失败";
inline constexpr const char* kCannotCreateStaging = "无法创建安装暂存目录";
inline constexpr const char* kTooManyEntries = "安装包文件数量异常";
inline constexpr const char* kDamagedEntry = "安装包文件损坏";
inline constexpr const char* kInvalidPath = "安装包路径无效";
inline constexpr const char* kUnsafePath = "安装包包含不安全路径";
inline constexpr const char* kCannotCreateFolder = "无法创建程序目录";
inline constexpr const char* kUnsupportedType = "安装包包含不支持的链接或文件类型";
inline constexpr const char* kSizeOverflow = "安装包大小异常";
inline constexpr const char* kUnpackedTooLarge = "安装包解压大小超限";
inline constexpr const char* kCannotCreateFile = "程序文件重复或无法写入";
inline constexpr const char* kUnpackFailed = "程序文件解压失败";
inline constexpr const char* kIncompatiblePackage = "官方安装包结构不兼容，未切换现有版本";
inline constexpr const char* kCannotSaveRelease = "无法保存程序目录";
inline constexpr const char* kCannotSwitchRelease = "无法切换安装版本";

// The message of a configuration lock found broken.
inline constexpr const char* kConfigBusy = "配置操作繁忙";

}  // namespace tessera::codex
