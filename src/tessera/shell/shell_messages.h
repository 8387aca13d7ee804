// The texts the user reads from this module, each defined once.
#pragma once

namespace tessera::shell {

inline constexpr const char* kStartupFailed = "青禾云栈助手启动失败: ";

// The save dialog's title.
inline constexpr const char* kSaveDialogTitle = "保存文件";

}  // namespace tessera::shell
