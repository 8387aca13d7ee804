// The texts the user reads from this module, each defined once.
#pragma once

#include <string>

namespace tessera::commerce {

// community_sign_on answers this when the forum's sign-in address does not parse, or when its
// first answer is not a 3xx redirect.
inline constexpr const char* kEntryUnavailable = "社区统一登录入口不可用";
// Given when the redirect's Location header is absent, unprintable or no address at all.
inline constexpr const char* kForumTransactionInvalid = "社区登录事务无效";
// Given when the Location parses but is not the relay's /forum-sso/ page without fragment,
// carrying exactly one state of 32 to 128 hex characters.
inline constexpr const char* kTransactionRefused = "社区登录事务校验失败";
// Given when the forum's first answer set no cookie that could be carried into the callback
// request.
inline constexpr const char* kNoTransactionCookie = "社区没有建立登录事务Cookie";
// Given when the authorisation's JSON answer is not an object with a string field redirect.
inline constexpr const char* kForumNoRedirect = "社区没有返回登录入口";
inline constexpr const char* kForumAppMissing = "社区资料窗口未能打开，请关闭后重新进入社区。";
inline constexpr const char* kSourceInvalid = "网页登录来源无效";
inline constexpr const char* kPageTransactionInvalid = "网页登录事务无效";
inline constexpr const char* kUnsupportedEntry = "不支持此网页登录入口";
inline constexpr const char* kNoCallback = "网页登录没有返回回调";

// The texts from here to kAccountRefused name the shop in their wording. None of them is used by
// name in community_sign_on.cpp.
inline constexpr const char* kCookieUnsafe = "商城登录事务Cookie不安全";
inline constexpr const char* kNoTransaction = "商城没有建立统一登录事务";
inline constexpr const char* kShopTransactionInvalid = "商城登录事务无效";
inline constexpr const char* kShopNoRedirect = "商城没有返回登录入口";
inline constexpr const char* kShopAddressInvalid = "商城地址无效";
inline constexpr const char* kClockInvalid = "系统时间无效";
inline constexpr const char* kTooFrequent = "登录操作过于频繁，请稍后重试";
inline constexpr const char* kAccountRefused = "此账号暂时无法统一登录；已有商城或社区账号请先在网站关联";
inline constexpr const char* kSignInExpired = "云栈登录已过期，请重新登录助手";

// The relay's sign-on answered with a status outside 2xx that no other text covers.
inline std::string sign_on_unfinished(long status) {
  // The status is printed in decimal by std::to_string; for example, 503 puts "（HTTP 503）" into
  // the text.
  return "统一登录未完成（HTTP " + std::to_string(status) + "），请稍后重试";
}

inline constexpr const char* kSignOnAnswerTooLarge = "统一登录响应过大";
inline constexpr const char* kBadFormat = "统一登录返回格式无效";
inline constexpr const char* kShopRefused = "商城统一登录被拒绝，请核对账号或先关联已有商城账号";
inline constexpr const char* kRelayRefused = "统一登录被拒绝，请检查账号或先关联已有账号";
inline constexpr const char* kCallbackInvalid = "统一登录回调无效";
inline constexpr const char* kSiteInvalid = "统一登录站点无效";
inline constexpr const char* kCallbackRefused = "统一登录回调校验失败";
inline constexpr const char* kForumAddressInvalid = "社区地址无效";
inline constexpr const char* kCookieInvalid = "社区Cookie无效";
inline constexpr const char* kCookieForeign = "社区Cookie来源无效";
inline constexpr const char* kPageNotText = "社区回调格式无效";
inline constexpr const char* kPageIncompatible = "社区回调不兼容，请稍后重试或检查已有社区账号关联";
inline constexpr const char* kResultInvalid = "社区登录结果无效";
inline constexpr const char* kResultIncompatible = "社区登录结果不兼容";
inline constexpr const char* kUnknownEntry = "未知云栈入口";
inline constexpr const char* kInvalidAddress = "云栈地址无效";
// The web window's title rather than a failure text, kept here so that all of the module's
// user-facing wording lives in one file.
inline constexpr const char* kWebWindowTitle = "青禾云栈 · 商城、社区与教学";
inline constexpr const char* kNoAccessToken = "请先登录云栈账号";
inline constexpr const char* kSignOnCancelled = "账号已切换，已取消网站登录";
inline constexpr const char* kNoWebSession = "无法建立独立网站会话";
inline constexpr const char* kWindowNotOpened = "无法打开云栈网站窗口";
inline constexpr const char* kWindowMissing = "网站窗口未建立";
inline constexpr const char* kProxyUnavailable = "网页连接暂不可用";
inline constexpr const char* kCookieNotSet = "无法建立网站登录Cookie";
inline constexpr const char* kNavigationFailed = "网站窗口无法跳转";
inline constexpr const char* kShowFailed = "网站窗口无法显示";

// The message of a web-window slot whose lock was found broken.
inline constexpr const char* kWebWindowUnavailable = "网站窗口暂不可用";
// A separate text for the sign-on hand-off, so the user can tell it apart from the window itself
// being unavailable.
inline constexpr const char* kHandoffUnavailable = "网站登录暂不可用";
inline constexpr const char* kWebWindowNotClosed = "网站窗口未能退出，请关闭助手后重新登录";

}  // namespace tessera::commerce
