// The bodies of the ten account commands, after the command layer has checked the calling window and
// read the arguments. Each answers the JSON value for the page or a message text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessera/auth/auth.h"

namespace tessera::auth {

// The name a key created by the assistant carries.
inline constexpr const char* kNewKeyName = "青禾云栈助手";
// Longest redeem code accepted, in bytes as the page sent it.
inline constexpr std::size_t kMaxRedeemCodeBytes = 256;

Result<Json> login(TesseraState& state, AppHandle* app, std::string_view email, std::string_view password,
                   std::string_view proxy, bool remember);
Result<Json> login_2fa(TesseraState& state, std::string_view code, std::string_view proxy, bool remember);
Result<Json> logout(TesseraState& state, AppHandle* app);
Result<Json> account(TesseraState& state, std::string_view proxy);
Result<Json> keys(TesseraState& state, std::string_view proxy);
Result<Json> groups(TesseraState& state, std::string_view proxy);
Result<Json> create_key(TesseraState& state, std::int64_t group_id, std::string_view proxy);
Result<Json> redeem(TesseraState& state, std::string_view code, std::string_view proxy);
Result<Json> models(TesseraState& state, std::int64_t key_id, std::string_view proxy);

// The cached text of a key the last key list delivered.
Result<std::string> selected_key_text(TesseraState& state, std::int64_t key_id);

}  // namespace tessera::auth
