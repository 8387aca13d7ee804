// The shell's own texts for calls it refuses before a command runs, and the texts of the window-origin
// guard. Kept in one place so the page and the tests see one wording.
#pragma once

#include <string>
#include <string_view>

namespace tessera::command::messages {

// Window-origin guard.
inline constexpr const char* kWindowNotAllowed = "此窗口没有本机权限";
inline constexpr const char* kOriginUnreadable = "无法核对窗口来源";
inline constexpr const char* kPageNotAllowed = "此页面没有本机权限";

// Shell-level refusals: the page receives them as an Error, not as a command's failure text.
inline constexpr const char* kMalformedRequest = "命令请求格式不正确";

inline std::string unknown_command(std::string_view name) {
  return "未找到命令 " + std::string(name);
}
inline std::string arguments_not_object(std::string_view command) {
  return "命令 " + std::string(command) + " 的参数必须是JSON对象";
}
inline std::string missing_argument(std::string_view command, std::string_view key) {
  return "命令 " + std::string(command) + " 缺少参数 " + std::string(key);
}
inline std::string wrong_argument_type(std::string_view command, std::string_view key,
                                       std::string_view expected, std::string_view received) {
  return "命令 " + std::string(command) + " 的参数 " + std::string(key) + " 类型不正确：需要" +
         std::string(expected) + "，收到" + std::string(received);
}
// A call whose window went away before its answer could be given.
inline constexpr const char* kCallDropped = "命令未能完成";

// A command body that ended without an answer of its own.
inline std::string command_aborted(std::string_view command) {
  return "命令 " + std::string(command) + " 未能完成";
}

}  // namespace tessera::command::messages
