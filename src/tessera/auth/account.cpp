// The signed-in account's details, API keys and key groups, code redemption and a key's models.
#include <cstdint>
#include <limits>
#include <utility>

#include "tessera/auth/account_operations.h"
#include "tessera/auth/auth_messages.h"
#include "tessera/auth/internal.h"
#include "tessera/util/utf8.h"

namespace tessera::auth {

using detail::member;
using detail::scalar_member;

namespace {

// A key id: a JSON integer (no fraction, no exponent) within the signed 64-bit range.
std::optional<std::int64_t> key_id(const Json& id) {
  // The unsigned test comes first because nlohmann's is_number_integer is also true for unsigned
  // values. Above INT64_MAX, for example 2^63, the id is refused, and floats pass neither test.
  if (id.is_number_unsigned()) {
    const auto v = id.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (id.is_number_integer()) return id.get<std::int64_t>();
  return std::nullopt;
}

// One element of the relay's key list as the page's record; an active key's text goes into `cache`.
std::optional<Json> key_summary(const Json& key, std::unordered_map<std::int64_t, std::string>& cache) {
  // The caller drops elements that are not objects or have no valid id.
  if (!key.is_object()) return std::nullopt;
  const auto id = key_id(member(key, "id"));
  if (!id) return std::nullopt;
  const Json& status = member(key, "status");
  const Json& text = member(key, "key");
  // Only active keys with a string text enter the cache, so selected_key answers NotListed for the
  // rest. The key text never goes into the summary sent to the page.
  if (status.is_string() && status.get_ref<const std::string&>() == "active" && text.is_string()) {
    cache[*id] = text.get<std::string>();
  }
  const Json& group = member(key, "group");
  Json summary = Json::object();
  summary["id"] = *id;
  summary["name"] = scalar_member(key, "name");
  summary["status"] = scalar_member(key, "status");
  // The group name and platform come from the key's nested group object.
  summary["group"] = scalar_member(group, "name");
  summary["platform"] = scalar_member(group, "platform");
  return summary;
}

bool is_openai_platform(const Json& group) {
  const Json& platform = member(group, "platform");
  return platform.is_string() && platform.get_ref<const std::string&>() == "openai";
}

// The next group of the platform "openai" from `it` on, as the page's record; advances `it` past it.
std::optional<Json> next_openai_group(Json::const_iterator& it, const Json::const_iterator& end) {
  // Elements that are not objects, or that belong to another platform, are passed over.
  for (; it != end; ++it) {
    if (!it->is_object() || !is_openai_platform(*it)) continue;
    Json record = Json::object();
    record["id"] = scalar_member(*it, "id");
    record["name"] = scalar_member(*it, "name");
    // Steps past the match before returning, so the while loop in groups resumes after it instead
    // of finding it again.
    ++it;
    return record;
  }
  return std::nullopt;
}

}  // namespace

util::Result<Json> account(AuthState& state, const net::ProxySetting& proxy) {
  auto me = authorized_request(state, "GET", "/api/v1/auth/me", std::nullopt, proxy);
  if (!me) return util::fail(std::move(me).error());
  return account_summary(me->value);
}

util::Result<Json> keys(AuthState& state, const net::ProxySetting& proxy) {
  // Only page 1 with a page size of 100 is requested, and the cache is rebuilt from that page
  // alone.
  auto list = authorized_request(state, "GET", "/api/v1/keys?page=1&page_size=100", std::nullopt, proxy);
  if (!list) return util::fail(std::move(list).error());
  const Json& items = member(list->value, "items");
  // The shape is checked before the session lock is taken.
  if (!list->value.is_object() || !items.is_array()) return util::fail(kBadKeyList);

  // The generation test and the refill are one step with respect to sign-in and sign-out.
  auto session = state.session->lock();
  if (!session) return util::fail(kSessionUnavailable);
  SessionState& s = **session;
  // If another account signed in during the request, the old account's keys must not fill the new
  // session's cache.
  if (s.generation != list->generation) return util::fail(kAccountSwitched);
  // Cleared first, so keys missing from this list, or no longer active, stop being selectable.
  s.key_cache.clear();
  Json summaries = Json::array();
  for (const Json& item : items) {
    if (auto summary = key_summary(item, s.key_cache)) summaries.push_back(std::move(*summary));
  }
  Json answer = Json::object();
  answer["items"] = std::move(summaries);
  answer["total"] = scalar_member(list->value, "total");
  return answer;
}

util::Result<Json> groups(AuthState& state, const net::ProxySetting& proxy) {
  auto list = authorized_request(state, "GET", "/api/v1/groups/available", std::nullopt, proxy);
  if (!list) return util::fail(std::move(list).error());
  // The switch is checked before the shape, so a changed account is reported even for a malformed
  // answer.
  if (auto current = check_session_generation(state, list->generation); !current) {
    return util::fail(std::move(current).error());
  }
  if (!list->value.is_array()) return util::fail(kBadGroupList);
  Json answer = Json::array();
  auto it = list->value.cbegin();
  while (auto group = next_openai_group(it, list->value.cend())) answer.push_back(std::move(*group));
  return answer;
}

util::Result<Json> create_key(AuthState& state, std::int64_t group_id, const net::ProxySetting& proxy) {
  Json body = Json::object();
  body["name"] = kNewKeyName;
  body["group_id"] = group_id;
  auto created = authorized_request(state, "POST", "/api/v1/keys", body, proxy);
  if (!created) return util::fail(std::move(created).error());
  if (auto current = check_session_generation(state, created->generation); !current) {
    return util::fail(std::move(current).error());
  }
  // The cache is not updated; the new key becomes selectable only after the next keys call.
  return Json(nullptr);
}

util::Result<SelectedKey, KeyError> selected_key(AuthState& state, std::int64_t key_id) {
  auto session = state.session->lock();
  if (!session) return util::Err(KeyError::SessionUnavailable);
  const SessionState& s = **session;
  if (!s.access_token) return util::Err(KeyError::NotSignedIn);
  auto it = s.key_cache.find(key_id);
  if (it == s.key_cache.end()) return util::Err(KeyError::NotListed);
  // Text and generation are copied, and the lock is released on return.
  return SelectedKey{it->second, s.generation};
}

util::Result<SessionPin, KeyError> pin_selected_key(AuthState& state, std::int64_t key_id, const SelectedKey& key) {
  auto session = state.session->lock();
  if (!session) return util::Err(KeyError::SessionUnavailable);
  const SessionState& s = **session;
  auto it = s.key_cache.find(key_id);
  // Rechecked under a fresh lock. If a key list or a sign-in landed in between, the generation,
  // the presence or the text differs, and the answer is Changed.
  if (s.generation != key.generation || it == s.key_cache.end() || it->second != key.text) {
    return util::Err(KeyError::Changed);
  }
  // The lock moves into the pin, so the session stays locked until the pin is destroyed.
  return SessionPin(std::move(*session));
}

util::Result<Json> redeem(AuthState& state, std::string_view code, const net::ProxySetting& proxy) {
  const std::string_view trimmed = util::trim_unicode_space(code);
  // The size limit applies to the untrimmed code, so a short code wrapped in many spaces can still
  // be refused. A code that trims to nothing is refused too.
  if (trimmed.empty() || code.size() > kMaxRedeemCodeBytes) return util::fail(kBadRedeemCode);
  Json body = Json::object();
  body["code"] = std::string(trimmed);
  auto redeemed = authorized_request(state, "POST", "/api/v1/redeem", body, proxy);
  if (!redeemed) return util::fail(std::move(redeemed).error());
  if (auto current = check_session_generation(state, redeemed->generation); !current) {
    return util::fail(std::move(current).error());
  }
  return Json(nullptr);
}

util::Result<Json> models(AuthState& state, std::int64_t key_id, const net::ProxySetting& proxy) {
  auto key = selected_key(state, key_id);
  // Every key error other than a broken session lock is reported as no selected key.
  if (!key) return util::fail(key.error() == KeyError::SessionUnavailable ? kSessionUnavailable : kNoSelectedKey);
  // The request goes through public_request with the key's text rather than authorized_request, so
  // no session token refresh happens here.
  auto list = net::public_request("GET", "/v1/models", std::nullopt, proxy, key->text);
  if (!list) return util::fail(std::move(list).error().message);
  // Checked after the network wait: an answer fetched for the previous account is dropped.
  if (auto current = check_session_generation(state, key->generation); !current) {
    return util::fail(std::move(current).error());
  }
  const Json& data = member(*list, "data");
  if (!list->is_object() || !data.is_array()) return util::fail(kBadModelList);
  Json ids = Json::array();
  for (const Json& entry : data) {
    const Json& id = member(entry, "id");
    // Entries whose id is not a string are left out.
    if (id.is_string()) ids.push_back(id);
  }
  return ids;
}

}  // namespace tessera::auth
