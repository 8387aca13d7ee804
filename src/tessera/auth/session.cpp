// The session's lifecycle: the generation check, invalidation, the account reset shared by sign-in and
// sign-out, the bridge to the remembered-sign-in store, and the revocation of refresh tokens.
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include "tessera/auth/account_operations.h"
#include "tessera/auth/auth_messages.h"
#include "tessera/auth/internal.h"
#include "tessera/net/http_client.h"
#include "tessera/platform/home.h"

namespace tessera::auth {

namespace {

constexpr std::chrono::milliseconds kRevokeTimeout{2000};
// Only the revocation's status could matter, and not even that: its body is read no further than this.
constexpr std::size_t kRevokeAnswerCap = 4096;

// Drops every token of the session; the proxy text stays.
void clear_session(SessionState& session) {
  session.access_token.reset();
  session.refresh_token.reset();
  session.expires_at = 0;
  session.remembered = false;
  session.temp_token.reset();
  session.key_cache.clear();
}

// The remembered sign-in of this profile and relay; none when there is none or it cannot be read.
std::optional<SavedSession> remembered_record() {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  auto loaded = load_remembered_session(*home, net::api_origin());
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

}  // namespace

util::Status check_session_generation(AuthState& state, std::uint64_t expected) {
  auto session = state.session->lock();
  if (!session) return util::fail(kSessionUnavailable);
  if ((*session)->generation != expected) return util::fail(kAccountSwitched);
  return {};
}

util::Result<SessionSnapshot> session_snapshot(AuthState& state) {
  auto session = state.session->lock();
  if (!session) return util::fail(kSessionUnavailable);
  const SessionState& s = **session;
  return SessionSnapshot{s.access_token, s.generation};
}

util::Result<SessionPin, PinError> pin_session(AuthState& state, const SessionSnapshot& snapshot) {
  auto session = state.session->lock();
  if (!session) return util::Err(PinError::SessionUnavailable);
  const SessionState& s = **session;
  if (s.generation != snapshot.generation || s.access_token != snapshot.access_token)
    return util::Err(PinError::Changed);
  return SessionPin(std::move(*session));
}

util::Status invalidate_session(AuthState& state, std::uint64_t expected) {
  ForgetOutcome forget;
  {
    auto session = state.session->lock();
    if (!session) return util::fail(kSessionUnavailable);
    if ((*session)->generation != expected) return util::fail(kAccountSwitched);
    (*session)->generation = expected + 1;
    clear_session(**session);
    forget = forget_remembered_login();
  }

  if (auto told = detail::end_account(state, expected); !told) return util::fail(kForgetLeadIn + told.error());
  if (forget.kind == ForgetOutcome::Kind::Error) return util::fail(kForgetLeadIn + forget.message);
  return {};
}

ForgetOutcome forget_remembered_login() {
  auto home = platform::home_dir();
  if (!home) return {ForgetOutcome::Kind::Error, home.error()};
  auto cleared = clear_remembered_session(*home, net::api_origin());
  if (cleared) return {};
  ClearFailure failure = std::move(cleared).error();
  // Half done is a warning; nothing done failed outright.
  const bool half_done = failure.done != ClearFailure::Done::Nothing;
  return {half_done ? ForgetOutcome::Kind::Warning : ForgetOutcome::Kind::Error, std::move(failure.message)};
}

RememberOutcome remember_login(const SavedSession& session, bool remember) {
  if (!remember) return {};
  auto home = platform::home_dir();
  if (!home) return {false, kRememberFailed + home.error()};
  auto saved = save_remembered_session(*home, session.api_origin, session);
  if (!saved) return {false, kRememberFailed + saved.error()};
  if (!session.refresh_token) return {true, std::string(kRememberedWithoutRefresh)};
  return {true, std::nullopt};
}

void revoke_refresh_token(const std::optional<std::string>& token, const net::ProxySetting& proxy) {
  auto client = net::build_http_client(proxy);
  if (!token || !client) return;
  net::HttpRequest request;
  request.method = "POST";
  request.url = net::api_origin() + "/api/v1/auth/logout";
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = Json{{"refresh_token", *token}}.dump();
  request.timeout = kRevokeTimeout;
  request.body_cap = kRevokeAnswerCap;
  (void)client->send(request);
}

std::optional<util::TaskLock::Hold> try_hold_refresh_lock(AuthState& state) { return state.refresh_lock.try_take(); }

util::Status end_session_access(AuthState& state) {
  auto session = state.session->lock();
  if (!session) return util::fail(kSessionUnavailable);
  SessionState& s = **session;
  s.generation += 1;
  s.access_token.reset();
  s.temp_token.reset();
  s.key_cache.clear();
  return {};
}

util::Status detail::end_account(AuthState& state, std::uint64_t ended_generation) {
  if (!state.on_account_end) return {};
  return state.on_account_end(ended_generation);
}

util::Result<detail::AccountReset> detail::reset_account(AuthState& state) {
  auto session = state.session->lock();
  if (!session) return util::fail(kSessionUnavailable);
  SessionState& s = **session;
  detail::AccountReset reset;
  reset.old_refresh_token = std::exchange(s.refresh_token, std::nullopt);
  reset.old_proxy = net::ProxySetting(s.proxy);
  if (!reset.old_refresh_token) {
    // A resume that could not reach the relay, or none yet, left the session signed out and the remembered
    // sign-in in place: its refresh token is the one still live at the relay, reached through the record's
    // proxy. A record that cannot be read gives none; the forget below reports the store.
    if (auto record = remembered_record(); record && record->refresh_token) {
      reset.old_refresh_token = std::move(record->refresh_token);
      reset.old_proxy = net::ProxySetting(record->proxy);
    }
  }
  reset.old_generation = s.generation;
  s.generation = reset.old_generation + 1;
  clear_session(s);
  reset.forget = forget_remembered_login();
  return reset;
}

util::Result<Json> logout(AuthState& state) {
  auto reset = detail::reset_account(state);
  if (!reset) return util::fail(std::move(reset).error());
  if (auto told = detail::end_account(state, reset->old_generation); !told) return util::fail(std::move(told).error());
  revoke_refresh_token(reset->old_refresh_token, reset->old_proxy);
  const ForgetOutcome& forget = reset->forget;
  if (forget.kind == ForgetOutcome::Kind::Error) return util::fail(forget.message);
  Json answer = Json::object();
  answer["warning"] = forget.kind == ForgetOutcome::Kind::Warning ? Json(forget.message) : Json(nullptr);
  return answer;
}

}  // namespace tessera::auth
