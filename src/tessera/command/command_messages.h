// The command layer's texts: the shell's own for calls it refuses before a command runs, the window-origin
// guard's, and the failure of a web window's cookie request that the shell cannot carry (the web-window
// command's sign-on shows it as the store's own failure). Kept in one place so the page and the tests see
// one wording.
#pragma once

#include <string>
#include <string_view>

namespace tessera::command {

// Window-origin guard.
inline constexpr const char* kWindowNotAllowed = "此窗口没有本机权限";
inline constexpr const char* kOriginUnreadable = "无法核对窗口来源";
inline constexpr const char* kPageNotAllowed = "此页面没有本机权限";

// Shell-level refusals: the page receives them as an Error, not as a command's failure text.
inline constexpr const char* kMalformedRequest = "命令请求格式不正确";

inline std::string unknown_command(std::string_view name) { return "未找到命令 " + std::string(name); }
inline std::string arguments_not_object(std::string_view command) {
  return "命令 " + std::string(command) + " 的参数必须是JSON对象";
}
inline std::string missing_argument(std::string_view command, std::string_view key) {
  return "命令 " + std::string(command) + " 缺少参数 " + std::string(key);
}

// The words wrong_argument_type names a kind of value with: the kind a decoder needs, and the one it received.
inline constexpr const char* kTypeText = "文本";
inline constexpr const char* kTypeTextOrNull = "文本或null";
inline constexpr const char* kTypeBooleanOrNull = "布尔值或null";
inline constexpr const char* kTypeNull = "null";
inline constexpr const char* kTypeBoolean = "布尔值";
inline constexpr const char* kTypeString = "字符串";
inline constexpr const char* kTypeArray = "数组";
inline constexpr const char* kTypeObject = "对象";
inline constexpr const char* kTypeInteger = "整数";
inline constexpr const char* kTypeIntegerOutOfRange = "超出范围的整数";
inline constexpr const char* kTypeFraction = "带小数或指数的数字";
inline constexpr const char* kTypeUnknown = "无法识别的值";
inline std::string wrong_argument_type(std::string_view command, std::string_view key, std::string_view expected,
                                       std::string_view received) {
  return "命令 " + std::string(command) + " 的参数 " + std::string(key) + " 类型不正确：需要" + std::string(expected) +
         "，收到" + std::string(received);
}
// A call whose window went away before its answer could be given.
inline constexpr const char* kCallDropped = "命令未能完成";

// The failure when the shell cannot carry a cookie request to the web window's store, or its answer back.
inline constexpr const char* kWebCookiesUnavailable = "社区登录Cookie暂不可用";

// A command body that ended without an answer of its own.
inline std::string command_aborted(std::string_view command) { return "命令 " + std::string(command) + " 未能完成"; }

}  // namespace tessera::command
