// The texts the user reads from this module, each defined once.
#pragma once

namespace tessera::auth {

// Each is an inline constexpr pointer, so every file that includes this header shares one
// definition.
inline constexpr const char* kBadKeyList = "密钥列表格式不兼容";
inline constexpr const char* kBadGroupList = "分组列表格式不兼容";
inline constexpr const char* kNoSelectedKey = "请先刷新并选择有效密钥";
inline constexpr const char* kBadRedeemCode = "请填写有效兑换码";
inline constexpr const char* kBadModelList = "模型列表格式不兼容";

// The name a key created by the assistant carries.
inline constexpr const char* kNewKeyName = "青禾云栈助手";
// Answered by end_lost_session once the invalidation succeeds, by refresh_session when the session
// holds no access token, and as the error of request_token_refresh when the record has no refresh
// token to exchange.
inline constexpr const char* kSignInLost = "登录已失效，请重新登录";
// Answered by refresh_session when the account generation changed while the caller waited for the
// refresh lock.
inline constexpr const char* kAccountSwitched = "账号已切换，请重新操作";
// Answered by fresh_access_token when the session holds no access token.
inline constexpr const char* kNotSignedIn = "请先登录青禾云栈账号";
// Answered by fresh_access_token whenever a caller's expected generation no longer matches, for
// any authorised request that passes one, not only a resume.
inline constexpr const char* kResumeCancelled = "自动登录请求已取消";
// Answered by attempt_refresh when the account changed during a successful exchange; the new
// refresh token is revoked first.
inline constexpr const char* kRefreshCancelled = "续期请求已取消";
// The relay rotates the refresh token on each refresh, so request_token_refresh rejects an answer
// without one with this text.
inline constexpr const char* kNoNewRefreshToken = "服务未返回新的续期凭据，请重新登录";
// Appended to remember_login's warning after a refresh; the session has already taken the new
// tokens, so the attempt counts as renewed and waiting callers do not reuse this failure.
inline constexpr const char* kRetryLeadOut = "；请重试当前操作，关闭后需要重新登录。";
// Ends with a full-width semicolon, so it is meant to precede another text.
inline constexpr const char* kForgetLeadIn = "登录已失效，请重新登录；";
inline constexpr const char* kRememberFailed = "本次登录可用，但未能记住登录；请检查系统安全存储。";
inline constexpr const char* kRememberedWithoutRefresh = "登录已记住；服务暂未提供续期凭据，失效后需要重新登录。";

// Paths and scope.
inline constexpr const char* kOriginRefused = "登录存储的服务地址不符合安全要求";
inline constexpr const char* kHomeNotAbsolute = "安全登录存储需要绝对用户目录";
inline constexpr const char* kHomeUnverifiable = "无法核对登录存储目录";

// Data protection.
inline constexpr const char* kProtectionTooLarge = "安全登录加密数据超过限制";
inline constexpr const char* kProtectionUnavailable =
    "桌面钥匙串安全登录加密存储不可用或凭据无法解密，请重新登录；未回退到明文存储";

// Reading a store file.
inline constexpr const char* kFileUnreadable = "无法读取安全登录记录，请检查用户目录权限";
inline constexpr const char* kFileUncheckable = "无法核对安全登录记录";
inline constexpr const char* kFileAbnormal = "安全登录记录格式或大小异常，未恢复登录";
inline constexpr const char* kFileReadFailed = "安全登录记录读取失败";
inline constexpr const char* kFileGrew = "安全登录记录超过大小限制，未恢复登录";

// Writing and removing.
inline constexpr const char* kMarkerEncodeFailed = "安全登录状态编码失败";
inline constexpr const char* kMarkerWriteFailed = "无法写入自动登录停用记录，请检查用户目录权限";
inline constexpr const char* kCipherEncodeFailed = "加密登录记录编码失败";
inline constexpr const char* kCipherTooLarge = "加密登录记录超过大小限制";
inline constexpr const char* kCipherWriteFailed = "加密登录记录写入失败，自动登录保持停用";
inline constexpr const char* kCipherRemoveFailed = "加密登录记录删除失败";

// Loading.
inline constexpr const char* kCipherDamaged = "加密登录记录损坏，请重新登录";
inline constexpr const char* kCipherVersion = "加密登录记录版本不支持，请重新登录";
inline constexpr const char* kMarkerDamaged = "自动登录状态记录损坏，请重新登录";
inline constexpr const char* kMarkerMismatch = "自动登录状态记录不匹配，请重新登录";
inline constexpr const char* kEnvelopeTooLarge = "系统安全存储中的登录记录过大，请重新登录";
inline constexpr const char* kEnvelopeDamaged = "系统安全存储中的登录记录损坏，请重新登录";
inline constexpr const char* kRecordChanged = "记住登录记录已变更，未恢复旧账号，请重新登录";

// Saving.
inline constexpr const char* kEnvelopeEncodeFailed = "登录记录编码失败，未保存";
inline constexpr const char* kEnvelopeOverLimit = "登录记录超过64KiB，未保存";
// Starts with a full-width semicolon, so it is meant to follow another text.
inline constexpr const char* kSaveDisableSuffix = "；记住登录未完成，请重新登录后重试";
inline constexpr const char* kSaveEnableFailed =
    "本次登录可继续使用，但记住登录未启用；旧账号不会自动恢复，请检查目录权限后重试";

// Clearing.
inline constexpr const char* kClearRemoveFailed =
    "自动登录已停用，但系统安全存储中的旧记录未能删除；请检查系统钥匙串或加密存储权限";
inline constexpr const char* kClearMarkerFailed = "登录凭据已删除，但自动登录状态未能写入；请检查用户目录权限";
inline constexpr const char* kClearBothFailed =
    "无法停用并删除记住登录记录，请检查用户目录和系统安全存储权限；关闭后可能仍需手动退出旧账号";
inline constexpr const char* kStoreUnavailable = "安全登录存储暂不可用";
inline constexpr const char* kFillInCredentials = "请填写邮箱和密码";
inline constexpr const char* kSignInCancelled = "登录请求已取消";
inline constexpr const char* kMissingTempToken = "双重验证返回缺少临时凭据";
inline constexpr const char* kBadCode = "请输入6位动态验证码";
inline constexpr const char* kNoPendingSecondFactor = "请重新输入账号密码";
inline constexpr const char* kBadAccount = "服务返回缺少有效账号资料，请重新登录";
inline constexpr const char* kBadAccessToken = "登录返回缺少有效会话凭据";
inline constexpr const char* kBadRefreshToken = "登录续期凭据格式不正确";

// The message of a session slot whose lock was found broken.
inline constexpr const char* kSessionUnavailable = "会话不可用";

// Session checks.
inline constexpr const char* kSessionOriginMismatch = "记住登录凭据与当前服务地址不匹配，未使用该凭据";
inline constexpr const char* kTokenInvalid = "登录凭据格式或长度无效，未保存";
inline constexpr const char* kProxyUnparsable = "记住登录的代理格式无效";
inline constexpr const char* kProxyRefused = "记住登录的代理格式无效，不能包含用户名或密码";

}  // namespace tessera::auth
