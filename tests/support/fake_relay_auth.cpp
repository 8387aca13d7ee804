/*
 * Simulates the relay's account endpoints over in-memory users, groups, keys, redeem codes, model
 * lists and token tables, all guarded by one mutex. install() registers a single handler on each
 * account route. That handler lower-cases header names and calls handle(), which logs the request,
 * lets work_out() pick a branch by method and path, and applies any queued tamper. The handler
 * then attaches any queued hold gate to the reply. The private helpers take no lock and rely on
 * their caller holding the non-recursive mutex_. Tests seed state through the set-up calls and
 * read it back through the inspection calls.
 */
#include "support/fake_relay_auth.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "tessera/build_config.h"

namespace tessera::testing {

namespace {

using Json = FakeAccounts::Json;
using Answer = FakeAccounts::Answer;

// The data key is left out only for a null value, so an empty object or array is still sent.
Answer ok(Json data) {
  Json body = Json::object();
  body["code"] = 0;
  body["message"] = "success";
  if (!data.is_null()) body["data"] = std::move(data);
  return {200, std::move(body)};
}

// The code mirrors the HTTP status, and an empty reason is omitted, as for validation refusals.
Answer failure(int status, const std::string& message, const std::string& reason = "") {
  Json body = Json::object();
  body["code"] = status;
  body["message"] = message;
  if (!reason.empty()) body["reason"] = reason;
  return {status, std::move(body)};
}

// The token middleware's own shape: a text code, no reason, always 401.
Answer middleware_refusal(const std::string& code, const std::string& message) {
  Json body = Json::object();
  body["code"] = code;
  body["message"] = message;
  return {401, std::move(body)};
}

// Returns 2 × bytes lowercase hex digits. The engine is shared and seeded once, so the mutex
// serialises callers on different threads. The buffer holds two digits plus the terminator.
std::string random_hex(std::size_t bytes) {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mutex);
  std::string out;
  char buffer[3];
  for (std::size_t i = 0; i < bytes; ++i) {
    std::snprintf(buffer, sizeof buffer, "%02x", static_cast<unsigned>(engine() & 0xFF));
    out += buffer;
  }
  return out;
}

// What the relay's request validation takes for an e-mail address, roughly: a local part, one "@" and a
// domain with a dot, no blanks.
bool looks_like_address(const std::string& text) {
  const auto at = text.find('@');
  if (at == std::string::npos || at == 0 || text.find('@', at + 1) != std::string::npos) return false;
  const auto dot = text.find('.', at + 2);
  if (dot == std::string::npos || dot + 1 == text.size()) return false;
  return std::none_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A query parameter of a target such as "/api/v1/keys?page=1&page_size=100".
std::optional<std::string> query_value(const std::string& target, const std::string& name) {
  // Example: for "/api/v1/keys?page=1&page_size=100" and "page_size", the first pair "page=1" does
  // not match, and the second pair yields "100". Without a "?" the result is nullopt.
  const auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::size_t at = q + 1;
  while (at <= target.size()) {
    std::size_t end = target.find('&', at);
    if (end == std::string::npos) end = target.size();
    const std::string pair = target.substr(at, end - at);
    const auto eq = pair.find('=');
    // A pair with no "=" is compared whole and gives an empty value, so "?page" yields "".
    if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : pair.substr(eq + 1);
    // Past the last pair, at becomes size + 1 and the loop ends.
    at = end + 1;
  }
  return std::nullopt;
}

// std::stoll takes leading digits, so "12x" gives 12. A non-number or an out-of-range value
// throws, and that is caught, so the fallback is returned.
std::int64_t to_int(const std::optional<std::string>& text, std::int64_t fallback) {
  if (!text || text->empty()) return fallback;
  try {
    return std::stoll(*text);
  } catch (const std::exception&) {
    return fallback;
  }
}

// Returns a reference to a static null for a non-object or a missing key, so callers can test the
// type without catching exceptions.
const Json& field(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object() || !object.contains(key)) return null_value;
  return object.at(key);
}

}  // namespace

// A body that fails to parse, including an empty one, is no object, so every field() lookup on it
// comes back null.
Json FakeAccounts::Request::json() const { return Json::parse(body, nullptr, /*allow_exceptions=*/false); }

FakeAccounts::FakeAccounts() = default;

// User ids start at 1 and increase with each call. The record gets a fixed set of default fields,
// including balance 12.5 and status "active".
std::int64_t FakeAccounts::add_user(const std::string& email, const std::string& password,
                                    std::optional<std::string> totp_code) {
  std::lock_guard lock(mutex_);
  const std::int64_t id = next_user_id_++;
  User user;
  user.id = id;
  user.password = password;
  user.totp = std::move(totp_code);
  user.record = Json::object();
  user.record["id"] = id;
  user.record["email"] = email;
  // Without an "@", find returns npos and the whole address becomes the username.
  user.record["username"] = email.substr(0, email.find('@'));
  user.record["role"] = "user";
  user.record["balance"] = 12.5;
  user.record["concurrency"] = 5;
  user.record["status"] = "active";
  user.record["allowed_groups"] = Json::array();
  user.record["created_at"] = "2026-01-02T03:04:05Z";
  user.record["updated_at"] = "2026-01-02T03:04:05Z";
  users_[id] = std::move(user);
  return id;
}

void FakeAccounts::set_user_status(std::int64_t user_id, const std::string& status) {
  std::lock_guard lock(mutex_);
  // at() throws std::out_of_range for an unknown user id.
  users_.at(user_id).record["status"] = status;
}

void FakeAccounts::edit_user(std::int64_t user_id, const std::function<void(Json&)>& edit) {
  std::lock_guard lock(mutex_);
  edit(users_.at(user_id).record);
}

// The id is chosen by the caller, and adding an existing id replaces that group.
std::int64_t FakeAccounts::add_group(std::int64_t id, const std::string& name, const std::string& platform) {
  std::lock_guard lock(mutex_);
  Json group = Json::object();
  group["id"] = id;
  group["name"] = name;
  group["description"] = name + " group";
  group["platform"] = platform;
  group["rate_multiplier"] = 1;
  group["is_exclusive"] = false;
  group["status"] = "active";
  group["subscription_type"] = "standard";
  group["created_at"] = "2026-01-02T03:04:05Z";
  group["updated_at"] = "2026-01-02T03:04:05Z";
  groups_[id] = std::move(group);
  return id;
}

std::int64_t FakeAccounts::add_key(std::int64_t user_id, const std::string& name, const std::string& key_text,
                                   std::optional<std::int64_t> group_id, const std::string& status) {
  std::lock_guard lock(mutex_);
  // Key ids start at 100 and share their counter with keys created through POST /api/v1/keys.
  const std::int64_t id = next_key_id_++;
  keys_.push_back(Key{id, user_id, name, key_text, group_id, status});
  return id;
}

void FakeAccounts::add_redeem_code(const std::string& code, double value) {
  std::lock_guard lock(mutex_);
  // Re-adding an existing code replaces it, which clears its used flag.
  redeem_codes_[code] = RedeemCode{.value = value};
}

void FakeAccounts::add_subscription_code_without_group(const std::string& code) {
  std::lock_guard lock(mutex_);
  redeem_codes_[code] = RedeemCode{.without_group = true};
}

void FakeAccounts::set_models(const std::string& key_text, std::vector<std::string> model_ids) {
  std::lock_guard lock(mutex_);
  models_[key_text] = std::move(model_ids);
}

// Each created key copies this list at creation, so a later call does not change keys that already
// exist.
void FakeAccounts::set_models_for_new_keys(std::vector<std::string> model_ids) {
  std::lock_guard lock(mutex_);
  new_key_models_ = std::move(model_ids);
}

void FakeAccounts::set_expires_in(std::optional<std::int64_t> seconds) {
  std::lock_guard lock(mutex_);
  expires_in_ = seconds;
}

void FakeAccounts::expire_access_tokens() {
  std::lock_guard lock(mutex_);
  // The tokens stay in access_tokens_, so bearer_user reports TOKEN_EXPIRED rather than
  // INVALID_TOKEN. Tokens issued afterwards are not affected.
  for (const auto& [token, user] : access_tokens_) expired_access_.insert(token);
}

void FakeAccounts::expire_second_factor_sessions() {
  std::lock_guard lock(mutex_);
  temp_tokens_.clear();
}

void FakeAccounts::tamper_next(const std::string& path, Tamper tamper) {
  std::lock_guard lock(mutex_);
  // Tampers for one path queue in order, and handle() takes them from the front, one per request.
  tampers_[path].push_back(std::move(tamper));
}

std::shared_ptr<Gate> FakeAccounts::hold(const std::string& path, int count) {
  std::lock_guard lock(mutex_);
  auto gate = std::make_shared<Gate>();
  // The same gate goes on each of the next count replies to this path, and install()'s handler
  // counts them down.
  holds_[path].push_back(Hold{gate, count});
  return gate;
}

std::vector<FakeAccounts::Request> FakeAccounts::requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so it does not change as later requests arrive.
  return log_;
}

std::vector<FakeAccounts::Request> FakeAccounts::requests_to(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<Request> out;
  for (const auto& r : log_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

int FakeAccounts::count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(log_.begin(), log_.end(), [&](const Request& r) { return r.path == path; }));
}

bool FakeAccounts::refresh_token_live(const std::string& token) const {
  std::lock_guard lock(mutex_);
  // Rotation through /auth/refresh and /auth/logout both remove the token, so either one makes it
  // dead.
  return refresh_tokens_.count(token) > 0;
}

bool FakeAccounts::api_key_active(const std::string& key_text) const {
  std::lock_guard lock(mutex_);
  // With duplicate key texts, only the first matching key decides the result.
  auto found = std::find_if(keys_.begin(), keys_.end(), [&](const Key& k) { return k.text == key_text; });
  return found != keys_.end() && found->status == "active";
}

FakeAccounts::Answer FakeAccounts::invalid_api_key() {
  Json error = Json::object();
  error["code"] = "INVALID_API_KEY";
  error["message"] = "Invalid API key";
  return {401, std::move(error)};
}

std::set<std::string> FakeAccounts::revoked_refresh_tokens() const {
  std::lock_guard lock(mutex_);
  return revoked_;
}

std::vector<std::string> FakeAccounts::issued_refresh_tokens() const {
  std::lock_guard lock(mutex_);
  return issued_refresh_;
}

std::vector<std::string> FakeAccounts::issued_access_tokens() const {
  std::lock_guard lock(mutex_);
  return issued_access_;
}

double FakeAccounts::balance(std::int64_t user_id) const {
  std::lock_guard lock(mutex_);
  return users_.at(user_id).record.at("balance").get<double>();
}

// Every request is logged before it is answered, so refused requests also appear in requests() and
// count().
FakeAccounts::Answer FakeAccounts::handle(const Request& request) {
  std::lock_guard lock(mutex_);
  log_.push_back(request);
  Answer answer = work_out(request);
  // The tamper runs after work_out, so tokens the answer mentions stay issued and live even if the
  // tamper rewrites the body.
  if (auto it = tampers_.find(request.path); it != tampers_.end() && !it->second.empty()) {
    Tamper tamper = std::move(it->second.front());
    it->second.erase(it->second.begin());
    tamper(answer);
  }
  return answer;
}

// The caller must hold mutex_. Both tokens are recorded as live and in the issue logs before the
// answer is built.
FakeAccounts::Answer FakeAccounts::token_pair(std::int64_t user_id, bool with_user) {
  const std::string access =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9." + random_hex(24) + "." + std::to_string(++token_counter_);
  const std::string refresh = "rt_" + random_hex(32);
  access_tokens_[access] = user_id;
  refresh_tokens_[refresh] = user_id;
  issued_access_.push_back(access);
  issued_refresh_.push_back(refresh);
  Json data = Json::object();
  data["access_token"] = access;
  data["refresh_token"] = refresh;
  // expires_in defaults to 86400 and is left out only after set_expires_in(std::nullopt).
  if (expires_in_) data["expires_in"] = *expires_in_;
  data["token_type"] = "Bearer";
  // Sign-in answers carry the user object, but refresh answers do not.
  if (with_user) data["user"] = users_.at(user_id).record;
  return ok(std::move(data));
}

FakeAccounts::Answer FakeAccounts::sign_in_answer(std::int64_t user_id) {
  const User& user = users_.at(user_id);
  if (user.record.at("status") != "active") return failure(403, "user is not active", "USER_NOT_ACTIVE");
  return token_pair(user_id, true);
}

// Checks run in a fixed order: a missing or empty header, then a header without the "Bearer "
// prefix, then an unknown token, then an expired one, then an inactive user. The first failure
// fills refusal and returns nullopt.
std::optional<std::int64_t> FakeAccounts::bearer_user(const Request& request, Answer& refusal) {
  auto it = request.headers.find("authorization");
  if (it == request.headers.end() || it->second.empty()) {
    refusal = middleware_refusal("UNAUTHORIZED", "Authorization header is required");
    return std::nullopt;
  }
  const std::string prefix = "Bearer ";
  // The prefix match is case-sensitive, so "bearer x" is refused as INVALID_AUTH_HEADER.
  if (it->second.rfind(prefix, 0) != 0) {
    refusal = middleware_refusal("INVALID_AUTH_HEADER", "Authorization header format must be 'Bearer {token}'");
    return std::nullopt;
  }
  const std::string token = it->second.substr(prefix.size());
  auto found = access_tokens_.find(token);
  if (found == access_tokens_.end()) {
    refusal = middleware_refusal("INVALID_TOKEN", "Invalid token");
    return std::nullopt;
  }
  if (expired_access_.count(token)) {
    refusal = middleware_refusal("TOKEN_EXPIRED", "Token has expired");
    return std::nullopt;
  }
  // Status is checked on every request, so disabling a user locks out access tokens already issued
  // to that user.
  if (users_.at(found->second).record.at("status") != "active") {
    refusal = middleware_refusal("USER_INACTIVE", "User account is not active");
    return std::nullopt;
  }
  return found->second;
}

// Returns null for an unknown group id.
Json FakeAccounts::group_object(std::int64_t id) const {
  auto it = groups_.find(id);
  return it == groups_.end() ? Json(nullptr) : it->second;
}

Json FakeAccounts::key_object(const Key& key) const {
  Json object = Json::object();
  object["id"] = key.id;
  object["user_id"] = key.user_id;
  object["key"] = key.text;
  object["name"] = key.name;
  object["group_id"] = key.group_id ? Json(*key.group_id) : Json(nullptr);
  object["status"] = key.status;
  object["ip_whitelist"] = nullptr;
  object["ip_blacklist"] = nullptr;
  object["last_used_at"] = nullptr;
  object["quota"] = 0;
  object["quota_used"] = 0;
  object["expires_at"] = nullptr;
  object["created_at"] = "2026-01-02T03:04:05Z";
  object["updated_at"] = "2026-01-02T03:04:05Z";
  // The nested group appears only for a key with a group, and it is null if that group id was
  // never added.
  if (key.group_id) object["group"] = group_object(*key.group_id);
  return object;
}

// The caller must hold mutex_. Each branch matches on method and path, and anything unmatched
// falls through to a 404 without a reason.
FakeAccounts::Answer FakeAccounts::work_out(const Request& request) {
  const Json body = request.json();
  const std::string& path = request.path;
  const bool post = request.method == "POST";

  if (post && path == "/api/v1/auth/login") {
    const Json& email = field(body, "email");
    const Json& password = field(body, "password");
    // An empty password is refused as a malformed request (400) before the address format or the
    // credentials are checked.
    if (!email.is_string() || !password.is_string() || password.get<std::string>().empty()) {
      return failure(400, "Invalid request: email and password are required");
    }
    if (!looks_like_address(email.get<std::string>())) {
      return failure(400,
                     "Invalid request: Key: 'LoginRequest.Email' Error:Field validation for 'Email' failed on "
                     "the 'email' tag");
    }
    for (const auto& [id, user] : users_) {
      if (user.record.at("email") != email) continue;
      // A wrong password ends the search, so it gets the same 401 INVALID_CREDENTIALS as an
      // unknown address.
      if (user.password != password.get<std::string>()) break;
      // A disabled account is refused at the password, before any second factor; one disabled while its
      // second factor was pending is refused at the code.
      if (user.record.at("status") != "active") return failure(403, "user is not active", "USER_NOT_ACTIVE");
      // Each sign-in to a second-factor account issues a fresh temp token, and earlier ones stay
      // valid.
      if (user.totp) {
        const std::string temp = random_hex(32);
        temp_tokens_[temp] = id;
        Json data = Json::object();
        data["requires_2fa"] = true;
        data["temp_token"] = temp;
        const std::string e = email.get<std::string>();
        data["user_email_masked"] = e.substr(0, 1) + "***" + e.substr(e.find('@'));
        return ok(std::move(data));
      }
      return sign_in_answer(id);
    }
    return failure(401, "invalid email or password", "INVALID_CREDENTIALS");
  }

  if (post && path == "/api/v1/auth/login/2fa") {
    const Json& temp = field(body, "temp_token");
    const Json& code = field(body, "totp_code");
    // Only the length is checked, so any six characters pass this step.
    if (!temp.is_string() || !code.is_string() || code.get<std::string>().size() != 6) {
      return failure(400, "Invalid request: temp_token and a 6-digit totp_code are required");
    }
    auto it = temp_tokens_.find(temp.get<std::string>());
    // An unknown or expired temp token gets a 400 without a reason.
    if (it == temp_tokens_.end()) return failure(400, "Invalid or expired 2FA session");
    User& user = users_.at(it->second);
    // Five wrong codes lock the second factor; the temporary token stays usable after a wrong code.
    if (user.wrong_codes >= kMaxWrongCodes) {
      return failure(429, "too many verification attempts, please try again later", "TOTP_TOO_MANY_ATTEMPTS");
    }
    if (user.totp != code.get<std::string>()) {
      ++user.wrong_codes;
      return failure(400, "invalid totp code", "TOTP_INVALID_CODE");
    }
    // Only a correct code resets the count.
    user.wrong_codes = 0;
    // The pending sign-in goes only once every check has passed.
    if (user.record.at("status") != "active") return failure(403, "user is not active", "USER_NOT_ACTIVE");
    const std::int64_t id = it->second;
    // The temp token is removed only on success, so it still works after a 400 or 403 here.
    temp_tokens_.erase(it);
    return sign_in_answer(id);
  }

  if (post && path == "/api/v1/auth/refresh") {
    const Json& token = field(body, "refresh_token");
    if (!token.is_string()) return failure(400, "Invalid request: refresh_token is required");
    auto it = refresh_tokens_.find(token.get<std::string>());
    if (it == refresh_tokens_.end()) return failure(401, "invalid refresh token", "REFRESH_TOKEN_INVALID");
    const std::int64_t id = it->second;
    // The token is consumed even when the status check below refuses the user.
    refresh_tokens_.erase(it);  // rotation: the old token is dead at once
    if (users_.at(id).record.at("status") != "active") return failure(403, "user is not active", "USER_NOT_ACTIVE");
    return token_pair(id, false);
  }

  if (post && path == "/api/v1/auth/logout") {
    const Json& token = field(body, "refresh_token");
    if (token.is_string()) {
      // Any string sent is recorded as revoked, even one that was never issued. The answer is 200
      // with or without a token, and access tokens are not touched.
      revoked_.insert(token.get<std::string>());
      refresh_tokens_.erase(token.get<std::string>());
    }
    Json data = Json::object();
    data["message"] = "Logged out successfully";
    return ok(std::move(data));
  }

  Answer refusal;
  // The model list checks API keys, not access tokens, and answers outside the envelope.
  if (path == "/v1/models" && request.method == "GET") {
    auto it = request.headers.find("authorization");
    const std::string text = it == request.headers.end() ? "" : it->second;
    // 7 is the length of "Bearer ". Any other header leaves the key empty, which matches no key.
    const std::string key = text.rfind("Bearer ", 0) == 0 ? text.substr(7) : "";
    auto found = std::find_if(keys_.begin(), keys_.end(), [&](const Key& k) { return k.text == key; });
    if (found == keys_.end() || found->status != "active") return invalid_api_key();
    Json list = Json::object();
    list["object"] = "list";
    list["data"] = Json::array();
    // operator[] inserts an empty list for a key with no models set, so its data array comes back
    // empty.
    for (const auto& id : models_[key]) {
      Json model = Json::object();
      model["id"] = id;
      model["object"] = "model";
      model["created"] = 1767225600;
      model["owned_by"] = "openai";
      model["display_name"] = id;
      list["data"].push_back(std::move(model));
    }
    return {200, std::move(list)};
  }

  if (request.method == "GET" && path == "/api/v1/auth/me") {
    auto user = bearer_user(request, refusal);
    if (!user) return refusal;
    return ok(users_.at(*user).record);
  }

  // Both methods require a valid access token first.
  if (path == "/api/v1/keys") {
    auto user = bearer_user(request, refusal);
    if (!user) return refusal;
    if (post) {
      const Json& name = field(body, "name");
      const Json& group_id = field(body, "group_id");
      // Either a missing name or a non-integer group_id gets this same message.
      if (!name.is_string() || !group_id.is_number_integer()) return failure(400, "Invalid request: name is required");
      if (!groups_.count(group_id.get<std::int64_t>())) return failure(404, "group not found", "GROUP_NOT_FOUND");
      // The new key's text is "sk-" followed by 48 hex digits, and it starts active.
      Key key{next_key_id_++, *user, name.get<std::string>(), "sk-" + random_hex(24), group_id.get<std::int64_t>(),
              "active"};
      keys_.push_back(key);
      models_[key.text] = new_key_models_;
      return ok(key_object(key));
    }
    // page is at least 1 and defaults to 1. page_size defaults to 20 and is clamped to the range 1
    // to 100.
    const std::int64_t page = std::max<std::int64_t>(1, to_int(query_value(request.target, "page"), 1));
    const std::int64_t size = std::clamp<std::int64_t>(to_int(query_value(request.target, "page_size"), 20), 1, 100);
    std::vector<const Key*> mine;
    for (const auto& k : keys_) {
      if (k.user_id == *user) mine.push_back(&k);
    }
    Json items = Json::array();
    // Example: with 5 keys, page=2 and page_size=2, the page returns indices 2 and 3, and pages is
    // (5 + 2 − 1) / 2 = 3. A page past the end returns no items. Keys of every status are listed
    // in insertion order.
    for (std::int64_t i = (page - 1) * size; i < page * size && i < static_cast<std::int64_t>(mine.size()); ++i) {
      items.push_back(key_object(*mine[static_cast<std::size_t>(i)]));
    }
    Json data = Json::object();
    data["items"] = std::move(items);
    data["total"] = mine.size();
    data["page"] = page;
    data["page_size"] = size;
    data["pages"] = (static_cast<std::int64_t>(mine.size()) + size - 1) / size;
    return ok(std::move(data));
  }

  // Every group is listed in id order, with no filtering by user.
  if (request.method == "GET" && path == "/api/v1/groups/available") {
    auto user = bearer_user(request, refusal);
    if (!user) return refusal;
    Json list = Json::array();
    for (const auto& [id, group] : groups_) list.push_back(group);
    return ok(std::move(list));
  }

  // Checks run in order: a missing code gives 400, an unknown code 404, a used code 409, and a
  // code without a group 400.
  if (post && path == "/api/v1/redeem") {
    auto user = bearer_user(request, refusal);
    if (!user) return refusal;
    const Json& code = field(body, "code");
    if (!code.is_string()) return failure(400, "Invalid request: code is required");
    auto it = redeem_codes_.find(code.get<std::string>());
    if (it == redeem_codes_.end()) return failure(404, "redeem code not found", "REDEEM_CODE_NOT_FOUND");
    if (it->second.used) return failure(409, "redeem code already used", "REDEEM_CODE_USED");
    // A code without a group is never marked used, so it keeps answering 400.
    if (it->second.without_group) {
      return failure(400, "invalid subscription redeem code: missing group_id", "REDEEM_CODE_INVALID");
    }
    it->second.used = true;
    Json& record = users_.at(*user).record;
    // This throws if edit_user has replaced balance with a non-number.
    record["balance"] = record["balance"].get<double>() + it->second.value;
    Json data = Json::object();
    data["type"] = "balance";
    data["value"] = it->second.value;
    data["status"] = "used";
    data["used_by"] = *user;
    return ok(std::move(data));
  }

  // Both sign-on routes require an access token. Only the site-specific parts differ: the allowed
  // state characters, the answer key and the callback address.
  if (post && (path == "/commerce-sso/authorize" || path == "/forum-sso/authorize")) {
    auto user = bearer_user(request, refusal);
    if (!user) return refusal;
    const bool shop = path == "/commerce-sso/authorize";
    const Json& state = field(body, "state");
    // The forum accepts only hex digits, while the shop also accepts any letter or digit, "-" and
    // "_".
    const auto allowed = [shop](char c) {
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      return hex || (shop && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'));
    };
    const std::string text = state.is_string() ? state.get<std::string>() : std::string();
    // State must be 32 to 128 accepted characters. A missing state becomes an empty string and
    // fails the length check.
    if (text.size() < 32 || text.size() > 128 || !std::all_of(text.begin(), text.end(), allowed)) {
      return failure(400, "Invalid request: state is required");
    }
    const std::string code = random_hex(24);
    // The grant is stored under its 48-hex-digit code until redeem_sign_on_code consumes it.
    sign_on_grants_[code] = SignOnGrant{shop ? SignOnSite::Shop : SignOnSite::Forum, text, *user};
    Json data = Json::object();
    // The state and code are placed into the callback address unescaped. Every accepted character
    // is URL-unreserved, so no escaping is needed.
    if (shop) {
      data["redirect_url"] = std::string("https://") + build::kShopHost + "/auth/tessera/callback?state=" + text +
                             "&code=" + code + "&flow=login";
    } else {
      data["redirect"] = std::string("https://") + build::kForumHost + "/auth/tessera?state=" + text + "&code=" + code;
    }
    return ok(std::move(data));
  }

  return failure(404, "not found");
}

Json FakeAccounts::user_record(std::int64_t user_id) const {
  std::lock_guard lock(mutex_);
  auto it = users_.find(user_id);
  return it == users_.end() ? Json(nullptr) : it->second.record;
}

std::optional<std::int64_t> FakeAccounts::redeem_sign_on_code(SignOnSite site, const std::string& state,
                                                              const std::string& code) {
  std::lock_guard lock(mutex_);
  auto it = sign_on_grants_.find(code);
  // A code presented with the wrong site or state is refused but kept, so a later correct call can
  // still redeem it.
  if (it == sign_on_grants_.end() || it->second.site != site || it->second.state != state) return std::nullopt;
  const std::int64_t user = it->second.user_id;
  // Removing the grant makes the code single-use.
  sign_on_grants_.erase(it);
  return user;
}

void FakeAccounts::install(FakeServer& server) {
  // The handler captures this, so the accounts must outlive the server.
  auto serve = [this](const RecordedRequest& recorded) {
    Request request;
    request.method = recorded.method;
    request.target = recorded.target;
    request.path = recorded.path;
    // Header names are lower-cased into a map, so bearer_user finds "authorization" whatever the
    // client's casing. If two names differ only in case, the later one wins.
    for (const auto& [name, value] : recorded.headers) request.headers[lower(name)] = value;
    request.body = recorded.body;
    request.remote_addr = recorded.remote_addr;
    Answer answer = handle(request);
    Reply reply = Reply::json(answer.status, answer.body.dump());
    // handle() has already released the lock, so taking it again here does not deadlock.
    std::lock_guard lock(mutex_);
    if (auto it = holds_.find(request.path); it != holds_.end() && !it->second.empty()) {
      Hold& hold = it->second.front();
      reply.hold = hold.gate;
      // The hold leaves the queue once its count reaches zero, and the next queued hold for that
      // path takes over.
      if (--hold.remaining == 0) it->second.erase(it->second.begin());
    }
    return reply;
  };
  // /api/v1/keys is registered for both POST and GET.
  for (const char* path :
       {"/api/v1/auth/login", "/api/v1/auth/login/2fa", "/api/v1/auth/refresh", "/api/v1/auth/logout", "/api/v1/keys",
        "/api/v1/redeem", "/commerce-sso/authorize", "/forum-sso/authorize"}) {
    server.on("POST", path, serve);
  }
  for (const char* path : {"/api/v1/auth/me", "/api/v1/keys", "/api/v1/groups/available", "/v1/models"}) {
    server.on("GET", path, serve);
  }
}

// On a fresh instance the two users get ids 1 and 2, and only the second has a second factor. The
// model list applies only to keys the relay creates later, not to keys added with add_key.
void seed_road_accounts(FakeAccounts& accounts, const std::vector<std::string>& models) {
  accounts.add_user("alice@example.com", "correct horse");
  accounts.add_user("carol@example.com", "battery staple", "246810");
  accounts.add_group(3, "云栈公开", "openai");
  accounts.add_group(4, "Claude", "anthropic");
  accounts.add_redeem_code("GIFT-10", 10);
  accounts.set_models_for_new_keys(models);
}

}  // namespace tessera::testing
