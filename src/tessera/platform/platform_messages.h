// The texts the user reads from this module, each defined once.
#pragma once

namespace tessera::platform {

inline constexpr const char* kInvalidPath = "无效的路径";
inline constexpr const char* kInvalidFileName = "无效的文件名";
inline constexpr const char* kHomeDirUnavailable = "无法定位用户目录";
inline constexpr const char* kPathHasSymlink = "配置路径含符号链接，请先自行核对，助手未修改文件";
inline constexpr const char* kPathHasReparsePoint = "配置路径含重解析点，助手未修改文件";

}  // namespace tessera::platform
