// The texts the user reads from this module, each defined once.
#pragma once

#include <string>
#include <string_view>

namespace tessera::platform {

inline constexpr const char* kInvalidPath = "无效的路径";
inline constexpr const char* kInvalidFileName = "无效的文件名";
inline constexpr const char* kHomeDirUnavailable = "无法定位用户目录";
inline constexpr const char* kPathHasSymlink = "配置路径含符号链接，请先自行核对，助手未修改文件";
inline constexpr const char* kPathHasReparsePoint = "配置路径含重解析点，助手未修改文件";

// The label of the sign-in store's key in the desktop keyring.
inline std::string master_key_label(std::string_view product) { return std::string(product) + " 登录记录密钥"; }

// The temporary file could not take the target's place; both are given in their display form.
inline std::string replace_failed(std::string_view temporary, std::string_view target) {
  return "原子替换失败: " + std::string(temporary) + " -> " + std::string(target);
}

}  // namespace tessera::platform
