// Sign-in with password and second factor, and the readers of the relay's sign-in answers.
#include <cstdint>
#include <limits>
#include <utility>

#include "tessera/auth/account_operations.h"
#include "tessera/auth/auth_messages.h"
#include "tessera/auth/internal.h"
#include "tessera/util/clock.h"
#include "tessera/util/utf8.h"

namespace tessera::auth {

using detail::member;

namespace {

// A positive signed 64-bit JSON integer.
bool is_positive_id(const Json& id) {
  // Unsigned JSON values are held to the int64 maximum, so an id of 2^63 is refused.
  if (id.is_number_unsigned()) {
    const auto v = id.get<std::uint64_t>();
    return v > 0 && v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  if (id.is_number_integer()) return id.get<std::int64_t>() > 0;
  return false;
}

// The expiry of an "expires_in": now plus a positive integer count of seconds, capped; 0 otherwise.
std::uint64_t expiry_from(const Json& expires_in) {
  std::uint64_t seconds = 0;
  // Unsigned counts are taken as they are; negative, fractional or non-numeric values leave 0,
  // meaning no expiry.
  if (expires_in.is_number_unsigned()) {
    seconds = expires_in.get<std::uint64_t>();
  } else if (expires_in.is_number_integer() && expires_in.get<std::int64_t>() > 0) {
    seconds = static_cast<std::uint64_t>(expires_in.get<std::int64_t>());
  }
  if (seconds == 0) return 0;
  const std::uint64_t now = util::unsigned_unix_seconds_now();
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping: an "expires_in" of the maximum uint64 gives the maximum, not a
  // time in the past.
  return seconds > max - now ? max : now + seconds;
}

// After a failed commit the refresh token of the answer must not stay valid at the relay.
void revoke_answer_token(const Json& answer, const net::ProxySetting& proxy) {
  // Only a string refresh token is revoked; any other type is skipped.
  const Json& token = member(answer, "refresh_token");
  if (token.is_string()) revoke_refresh_token(token.get<std::string>(), proxy);
}

// The relay's answer to a code sent with a pending sign-in it no longer knows (expired, or used up): a
// bare 400, where a wrong code carries its reason.
bool session_unknown(const net::ServiceError& error) {
  // Depends on the relay sending a bare refusal for an unknown pending sign-in, and a reasoned one
  // for a wrong code.
  return error.status == 400 && error.refusal == net::Refusal::Bare;
}

// Drops the pending sign-in `sent` when it is still the one waiting, so that the next code asks for the
// password at once instead of going to the relay.
util::Result<Json> forget_pending(AuthState& state, std::uint64_t expected, const std::string& sent) {
  auto session = state.session->lock();
  if (!session) return util::fail(kSessionUnavailable);
  SessionState& s = **session;
  if (s.generation != expected) return util::fail(kSignInCancelled);
  // Cleared only if it is still the token that was sent, so a pending sign-in started in the
  // meantime is kept; the call fails either way.
  if (s.temp_token == sent) s.temp_token.reset();
  return util::fail(kNoPendingSecondFactor);
}

}  // namespace

std::optional<std::string> token_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  // The parser has already checked the encoding.
  if (text.empty() || text.size() > kMaxTokenTextBytes || util::has_control_character(text)) return std::nullopt;
  return text;
}

Json account_summary(const Json& user) {
  Json summary = Json::object();
  // Only these five keys are copied, each through scalar_member, whatever else the relay sends.
  for (const char* key : {"id", "username", "email", "balance", "status"})
    summary[key] = detail::scalar_member(user, key);
  return summary;
}

util::Result<Json> checked_account(const Json& user) {
  // Only a positive int64 id and a string email are required; the other summary fields are not
  // checked.
  if (!is_positive_id(member(user, "id")) || !member(user, "email").is_string()) return util::fail(kBadAccount);
  return account_summary(user);
}

util::Result<SavedSession> parse_token_response(const Json& answer, const net::ProxySetting& proxy) {
  SavedSession record;
  auto access = token_text(member(answer, "access_token"));
  if (!access) return util::fail(kBadAccessToken);
  record.access_token = std::move(*access);
  const Json& refresh = member(answer, "refresh_token");
  // A null refresh token leaves the record without one, but a present, malformed token fails the
  // whole parse.
  if (!refresh.is_null()) {
    auto text = token_text(refresh);
    if (!text) return util::fail(kBadRefreshToken);
    record.refresh_token = std::move(*text);
  }
  record.expires_at = expiry_from(member(answer, "expires_in"));
  // The trimmed proxy text is what gets saved and committed.
  record.proxy = proxy.trimmed();
  record.api_origin = net::api_origin();
  return record;
}

util::Result<Json> commit_login(AuthState& state, std::uint64_t expected, const Json& answer,
                                const net::ProxySetting& proxy, bool remember) {
  auto user = checked_account(member(answer, "user"));
  if (!user) return util::fail(std::move(user).error());
  auto record = parse_token_response(answer, proxy);
  if (!record) return util::fail(std::move(record).error());

  RememberOutcome outcome;
  {
    auto session = state.session->lock();
    if (!session) return util::fail(kSessionUnavailable);
    SessionState& s = **session;
    // The generation check, the save to the store and the commit all happen under one hold of the
    // session lock, so no sign-out can slip in between.
    if (s.generation != expected) return util::fail(kSignInCancelled);
    outcome = remember_login(*record, remember);
    detail::set_session(s, *record, outcome.remembered);
    // The pending second factor is dropped, so a later code is refused without asking the relay.
    s.temp_token.reset();
  }

  Json answer_out = Json::object();
  answer_out["requires2fa"] = false;
  answer_out["user"] = std::move(*user);
  answer_out["remember"] = outcome.remembered;
  answer_out["warning"] = outcome.warning ? Json(*outcome.warning) : Json(nullptr);
  return answer_out;
}

util::Result<Json> login(AuthState& state, std::string_view email, std::string_view password,
                         const net::ProxySetting& proxy, bool remember) {
  const std::string_view trimmed_email = util::trim_unicode_space(email);
  // The email is trimmed of Unicode spaces; the password is checked only for emptiness and is sent
  // as it is.
  if (trimmed_email.empty() || password.empty()) return util::fail(kFillInCredentials);

  // The previous account is reset before the relay is contacted; an error from the store stops the
  // sign-in, while a warning does not.
  auto reset = detail::reset_account(state);
  if (!reset) return util::fail(std::move(reset).error());
  if (reset->forget.kind == ForgetOutcome::Kind::Error) return util::fail(reset->forget.message);
  // reset_account raised the generation by one, so that new value is the one this sign-in must
  // still find.
  const std::uint64_t expected = reset->old_generation + 1;
  if (auto told = detail::end_account(state, reset->old_generation); !told) return util::fail(std::move(told).error());
  // The old refresh token is revoked without waiting on its result; revoke ignores the relay's
  // answer.
  revoke_refresh_token(reset->old_refresh_token, reset->old_proxy);

  Json body = Json::object();
  body["email"] = std::string(trimmed_email);
  body["password"] = std::string(password);
  auto answer = net::public_request("POST", "/api/v1/auth/login", body, proxy, std::nullopt);
  if (!answer) return util::fail(std::move(answer).error().message);

  // Only a boolean true asks for the second factor; any other value goes straight to the commit.
  if (const Json& asks = member(*answer, "requires_2fa"); asks.is_boolean() && asks.get<bool>()) {
    auto session = state.session->lock();
    if (!session) return util::fail(kSessionUnavailable);
    if ((*session)->generation != expected) return util::fail(kSignInCancelled);
    const Json& temp = member(*answer, "temp_token");
    // The temporary token is stored only after the generation check, and an empty token is
    // refused.
    if (!temp.is_string() || temp.get_ref<const std::string&>().empty()) return util::fail(kMissingTempToken);
    (*session)->temp_token = temp.get<std::string>();
    return Json{{"requires2fa", true}};
  }

  auto committed = commit_login(state, expected, *answer, proxy, remember);
  // A failed commit must not leave the relay's new refresh token valid.
  if (!committed) revoke_answer_token(*answer, proxy);
  return committed;
}

util::Result<Json> login_2fa(AuthState& state, std::string_view code, const net::ProxySetting& proxy, bool remember) {
  // Exactly six ASCII digits are accepted: "12345a" and "1234567" both fail.
  bool six_digits = code.size() == 6;
  for (char c : code) six_digits = six_digits && c >= '0' && c <= '9';
  if (!six_digits) return util::fail(kBadCode);

  std::string temp_token;
  std::uint64_t expected = 0;
  {
    auto session = state.session->lock();
    if (!session) return util::fail(kSessionUnavailable);
    // Without a pending sign-in the call fails without any request to the relay.
    if (!(*session)->temp_token) return util::fail(kNoPendingSecondFactor);
    temp_token = *(*session)->temp_token;
    expected = (*session)->generation;
  }

  Json body = Json::object();
  body["temp_token"] = temp_token;
  body["totp_code"] = std::string(code);
  auto answer = net::public_request("POST", "/api/v1/auth/login/2fa", body, proxy, std::nullopt);
  if (!answer) {
    // An unknown pending sign-in is dropped locally, so the user is asked for the password again.
    if (session_unknown(answer.error())) return forget_pending(state, expected, temp_token);
    return util::fail(std::move(answer).error().message);
  }

  // Commits against the generation read together with the temporary token, so a sign-out during
  // the request cancels it.
  auto committed = commit_login(state, expected, *answer, proxy, remember);
  if (!committed) revoke_answer_token(*answer, proxy);
  return committed;
}

}  // namespace tessera::auth
