// The program's one piece of shared mutable state: a fixed set of slots, each owned by one module.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "tessera/util/guarded.h"

namespace tessera {

// Defined by the shell: the running application, through which windows are found.
class AppHandle;
// Defined by the site-window module.
struct WebWindowRecord;
// Defined by the self-update module.
struct PendingUpdate;

// Messages of a slot whose lock was found broken.
inline constexpr const char* kSessionUnavailable = "会话不可用";
inline constexpr const char* kAppStateUnavailable = "应用状态不可用";
inline constexpr const char* kWebWindowUnavailable = "网站窗口暂不可用";
inline constexpr const char* kPendingUpdateBusy = "更新操作繁忙";
inline constexpr const char* kConfigBusy = "配置操作繁忙";
inline constexpr const char* kConfigBusyDuringUpdate = "正在配置Codex，请稍后更新";

struct SessionState {
  std::string proxy;                             // trimmed proxy text of the current sign-in
  std::optional<std::string> access_token;       // none = signed out
  std::optional<std::string> refresh_token;
  std::optional<std::string> temp_token;         // pending second factor
  std::unordered_map<std::int64_t, std::string> key_cache;  // key id -> key text
  std::uint64_t expires_at = 0;                  // Unix seconds; 0 = unknown
  std::uint64_t generation = 0;                  // never goes down
  bool remembered = false;
};

using SessionSlot = Guarded<SessionState>;

// Builds the session slot empty (no tokens, generation 0, not remembered).
std::unique_ptr<SessionSlot> new_session_slot();

struct TesseraState {
  TesseraState();
  TesseraState(const TesseraState&) = delete;
  TesseraState& operator=(const TesseraState&) = delete;

  std::unique_ptr<SessionSlot> session;
  Guarded<std::shared_ptr<AppHandle>> app_handle;
  TaskLock refresh_lock;
  Guarded<std::shared_ptr<WebWindowRecord>> web_window;
  Guarded<std::shared_ptr<PendingUpdate>> pending_update;
  TaskLock update_lock;
  std::atomic<bool> updating{false};
  Guarded<std::monostate> config_lock;
  std::atomic<bool> installing{false};
};

}  // namespace tessera
