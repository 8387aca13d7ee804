// Authorised relay calls and the single-flight token refresh.
#include <optional>
#include <string>
#include <utility>

#include "tessera/auth/auth_messages.h"
#include "tessera/auth/internal.h"
#include "tessera/util/clock.h"

namespace tessera::auth {

namespace {

// The end of a session that the relay declared lost: the failure of the invalidation, else the plain text.
std::string end_lost_session(AuthState& state, std::uint64_t generation) {
  auto ended = invalidate_session(state, generation);
  return ended ? std::string(kSignInLost) : std::move(ended).error();
}

// How one refresh attempt ended: its answer, and whether the session took the new tokens (which it does
// even when they could not be saved).
struct AttemptEnd {
  util::Result<RefreshResult> result;
  bool renewed = false;
};

// Asks the relay for new tokens for `record` (the session's, in generation `generation`) and writes them
// into the session. The caller holds the refresh lock.
AttemptEnd attempt_refresh(AuthState& state, const net::ProxySetting& proxy, const SavedSession& record,
                           bool remembered, std::uint64_t generation) {
  auto renewed = request_token_refresh(record, proxy);
  if (!renewed) {
    if (auto current = check_session_generation(state, generation); !current) {
      return {util::fail(std::move(current).error())};
    }
    if (renewed.error().auth_lost) return {util::fail(end_lost_session(state, generation))};
    return {util::fail(std::move(renewed).error().message)};
  }

  RememberOutcome outcome;
  {
    auto session = state.session->lock();
    if (!session) return {util::fail(kSessionUnavailable)};
    SessionState& s = **session;
    if (s.generation != generation) {
      session->release();
      revoke_refresh_token(renewed->refresh_token, proxy);
      return {util::fail(kRefreshCancelled)};
    }
    outcome = remember_login(*renewed, remembered);
    detail::set_session(s, *renewed, outcome.remembered);
  }
  if (outcome.warning) return {util::fail(*outcome.warning + kRetryLeadOut), true};
  return {RefreshResult{renewed->access_token, generation}, true};
}

}  // namespace

util::Result<RefreshResult> fresh_access_token(AuthState& state, const net::ProxySetting& proxy,
                                               std::optional<std::uint64_t> expected_generation) {
  std::string token;
  std::uint64_t generation = 0;
  std::uint64_t expires_at = 0;
  {
    auto session = state.session->lock();
    if (!session) return util::fail(kSessionUnavailable);
    const SessionState& s = **session;
    if (expected_generation && s.generation != *expected_generation) return util::fail(kResumeCancelled);
    if (!s.access_token) return util::fail(kNotSignedIn);
    token = *s.access_token;
    generation = s.generation;
    expires_at = s.expires_at;
  }
  if (expires_at != 0 && expires_at <= util::unsigned_unix_seconds_now() + kRefreshMarginSecs) {
    return refresh_session(state, proxy, token, generation);
  }
  return RefreshResult{std::move(token), generation};
}

util::Result<AuthorizedAnswer> authorized_request(AuthState& state, std::string_view method, std::string_view path,
                                                  const std::optional<Json>& body, const net::ProxySetting& proxy,
                                                  std::optional<std::uint64_t> expected_generation) {
  auto fresh = fresh_access_token(state, proxy, expected_generation);
  if (!fresh) return util::fail(std::move(fresh).error());
  std::string token = std::move(fresh->access_token);
  const std::uint64_t generation = fresh->generation;

  auto answer = net::service_request(method, path, body, proxy, token);
  if (auto current = check_session_generation(state, generation); !current) {
    return util::fail(std::move(current).error());
  }
  if (answer) return AuthorizedAnswer{std::move(*answer), generation};
  if (!answer.error().auth_lost) return util::fail(std::move(answer).error().message);

  // The relay refused the token: one refresh, one retry.
  auto refreshed = refresh_session(state, proxy, token, generation);
  if (!refreshed) return util::fail(std::move(refreshed).error());
  auto retried = net::service_request(method, path, body, proxy, refreshed->access_token);
  if (auto current = check_session_generation(state, generation); !current) {
    return util::fail(std::move(current).error());
  }
  if (retried) return AuthorizedAnswer{std::move(*retried), generation};
  if (retried.error().auth_lost) return util::fail(end_lost_session(state, generation));
  return util::fail(std::move(retried).error().message);
}

util::Result<RefreshResult> refresh_session(AuthState& state, const net::ProxySetting& proxy,
                                            const std::string& used_token, std::uint64_t generation) {
  // Noted before waiting: an attempt that ends later than this ended while this caller waited for it.
  const std::uint64_t ended_before = state.refresh_attempts_ended.load();
  // Held to the end, through the exchange, the session write and any revocation.
  auto flight = state.refresh_lock.take();

  // An attempt with this caller's token ended while it waited and left it no new token: its outcome is
  // this caller's too, so that a burst behind one failed refresh costs one exchange, not one per caller.
  if (const RefreshAttempt& last = state.last_refresh;
      last.number > ended_before && last.failure && last.generation == generation && last.used_token == used_token) {
    return util::fail(*last.failure);
  }

  SavedSession record;
  bool remembered = false;
  {
    auto session = state.session->lock();
    if (!session) return util::fail(kSessionUnavailable);
    const SessionState& s = **session;
    if (s.generation != generation) return util::fail(kAccountSwitched);
    if (!s.access_token) return util::fail(kSignInLost);
    // Another caller refreshed while this one waited: take its token.
    if (*s.access_token != used_token) return RefreshResult{*s.access_token, generation};
    record.access_token = *s.access_token;
    record.refresh_token = s.refresh_token;
    record.expires_at = s.expires_at;
    record.api_origin = net::api_origin();
    remembered = s.remembered;
  }

  AttemptEnd end = attempt_refresh(state, proxy, record, remembered, generation);
  const std::uint64_t number = state.refresh_attempts_ended.load() + 1;
  state.last_refresh = RefreshAttempt{number, generation, used_token,
                                      end.renewed ? std::nullopt : std::optional<std::string>(end.result.error())};
  state.refresh_attempts_ended.store(number);
  return std::move(end.result);
}

util::Result<SavedSession, net::ServiceError> request_token_refresh(const SavedSession& record,
                                                                    const net::ProxySetting& proxy) {
  if (!record.refresh_token) return util::Err(net::ServiceError{kSignInLost, true});
  Json body = Json::object();
  body["refresh_token"] = *record.refresh_token;
  auto answer = net::service_request("POST", "/api/v1/auth/refresh", body, proxy, std::nullopt);
  if (!answer) return util::Err(std::move(answer).error());
  auto renewed = parse_token_response(*answer, proxy);
  if (!renewed) return util::Err(net::service_error(std::move(renewed).error()));
  // The relay rotates the refresh token on every refresh; an answer without one cannot be kept.
  if (!renewed->refresh_token) return util::Err(net::service_error(kNoNewRefreshToken));
  return std::move(renewed).value();
}

}  // namespace tessera::auth
