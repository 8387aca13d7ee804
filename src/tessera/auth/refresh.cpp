// Authorised relay calls and the single-flight token refresh.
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
  // Held to the end, through the exchange, the session write and any revocation.
  auto flight = state.refresh_lock.take();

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

  auto renewed = request_token_refresh(record, proxy);
  if (!renewed) {
    if (auto current = check_session_generation(state, generation); !current) {
      return util::fail(std::move(current).error());
    }
    if (renewed.error().auth_lost) return util::fail(end_lost_session(state, generation));
    return util::fail(std::move(renewed).error().message);
  }

  RememberOutcome outcome;
  {
    auto session = state.session->lock();
    if (!session) return util::fail(kSessionUnavailable);
    SessionState& s = **session;
    if (s.generation != generation) {
      session->release();
      revoke_refresh_token(renewed->refresh_token, proxy);
      return util::fail(kRefreshCancelled);
    }
    outcome = remember_login(*renewed, remembered);
    detail::set_session(s, *renewed, outcome.remembered);
  }
  if (outcome.warning) return util::fail(*outcome.warning + kRetryLeadOut);
  return RefreshResult{renewed->access_token, generation};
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
