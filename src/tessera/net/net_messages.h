// The texts the user reads from this module, each defined once.
#pragma once

#include <string>

namespace tessera::net {

inline constexpr const char* kProxyFormatMessage = "代理格式应为http://地址:端口或socks5://地址:端口";
inline constexpr const char* kProxyInvalidMessage = "代理格式无效；请使用不含用户名密码的HTTP或SOCKS5代理";
inline constexpr const char* kProxyUnusableMessage = "代理不可用";
inline constexpr const char* kClientInitMessage = "网络组件初始化失败";
inline constexpr const char* kTimeoutMessage = "请求超时，请检查网络或代理";
inline constexpr const char* kConnectMessage = "连接失败，请检查网络、系统证书或代理";
inline constexpr const char* kSignInLost = "登录已失效或账号密码不正确，请重新登录";
inline constexpr const char* kForbidden = "当前账号、密钥或验证方式没有访问权限，请在网站核对";
inline constexpr const char* kTooManyRequests = "请求过于频繁，请稍后再试";
inline constexpr const char* kMalformed = "服务返回格式不正确";
inline constexpr const char* kRefused = "服务拒绝此操作，请核对账号、验证码、额度或兑换码后重试";
inline constexpr const char* kModelKeyUnusable = "当前模型密钥不可用，请刷新密钥或在后台核对";
inline constexpr const char* kCredentialsWrong = "账号密码或验证码不正确，请核对后重试";

// A relay answer outside 2xx that no other text covers.
inline std::string service_unavailable(long status) {
  return "服务暂时不可用（HTTP " + std::to_string(status) + "），请稍后再试";
}

}  // namespace tessera::net
