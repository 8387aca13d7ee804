// Bringing back a signed-in state without a password: the live session is confirmed, or the remembered
// sign-in is loaded, refreshed, confirmed and only then committed.
#include <utility>

#include "tessera/auth/auth_messages.h"
#include "tessera/auth/internal.h"
#include "tessera/net/http_client.h"
#include "tessera/platform/home.h"

namespace tessera::auth {

namespace {

// Gives JSON null for an absent text, so the "warning" key is present in every signed-in answer.
Json nullable(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Used when the relay failed for any reason other than a lost sign-in; the answer carries no user.
Json offline_answer(bool remembered, const std::string& warning, const std::string& proxy) {
  Json answer = Json::object();
  answer["remembered"] = remembered;
  answer["offline"] = true;
  answer["warning"] = warning;
  answer["proxy"] = proxy;
  return answer;
}

// The store could not be read: "remembered" is still reported true, and there is no proxy key.
Json store_failure_answer(const std::string& warning) {
  Json answer = Json::object();
  answer["remembered"] = true;
  answer["offline"] = true;
  answer["warning"] = warning;
  return answer;
}

// The relay refused the sign-in itself: nothing is remembered any more, and the fixed kSignInLost
// text is the warning.
Json lost_answer(const std::string& proxy) {
  Json answer = Json::object();
  answer["remembered"] = false;
  answer["warning"] = kSignInLost;
  answer["proxy"] = proxy;
  return answer;
}

Json signed_in_answer(Json user, bool remembered, const std::optional<std::string>& warning, const std::string& proxy) {
  Json answer = Json::object();
  answer["user"] = std::move(user);
  answer["remembered"] = remembered;
  answer["warning"] = nullable(warning);
  answer["proxy"] = proxy;
  return answer;
}

// A live session: confirm it with the relay and apply a newly given proxy text.
util::Result<Json> resume_live(AuthState& state, util::TaskLock::Hold flight, std::uint64_t generation,
                               const std::optional<net::ProxySetting>& given_proxy, const std::string& session_proxy) {
  // A proxy given by the caller wins over the one the session already uses; `proxy` refers into
  // `setting`, which lives to the end of the function.
  const net::ProxySetting setting = given_proxy ? *given_proxy : net::ProxySetting(session_proxy);
  const std::string& proxy = setting.text();
  // The call below may need the refresh lock itself to refresh the token.
  flight.unlock();

  auto me = authorized_request(state, "GET", "/api/v1/auth/me", std::nullopt, setting, generation);
  if (!me) return util::fail(std::move(me).error());

  bool remembered = false;
  std::optional<std::string> warning;
  {
    auto session = state.session->lock();
    if (!session) return util::fail(kSessionUnavailable);
    SessionState& s = **session;
    // Both the session and the request must still be at the generation read in resume_session; a
    // sign-out, sign-in or invalidation in between bumps it, and the resume is then cancelled
    // rather than answering with the old account.
    if (s.generation != generation || me->generation != generation) return util::fail(kResumeCancelled);
    // Only a newly given proxy on a remembered session rewrites the saved record, so the next
    // resume uses it. The save runs under the session lock, and a failed save turns `remembered`
    // off and carries its warning.
    if (given_proxy && proxy != s.proxy && s.remembered) {
      if (!s.access_token) return util::fail(kSignInLost);
      SavedSession record{*s.access_token, s.refresh_token, s.expires_at, proxy, net::api_origin()};
      RememberOutcome outcome = remember_login(record, true);
      s.remembered = outcome.remembered;
      warning = std::move(outcome.warning);
    }
    s.proxy = proxy;
    remembered = s.remembered;
  }

  // The account is checked after the proxy was already stored; a malformed account still fails the
  // call.
  auto user = checked_account(me->value);
  if (!user) return util::fail(std::move(user).error());
  return signed_in_answer(std::move(*user), remembered, warning, proxy);
}

// The answer for a relay failure during a remembered resume: a lost sign-in ends the session, anything
// else is reported as offline.
util::Result<Json> remembered_failure(AuthState& state, std::uint64_t generation, const net::ServiceError& error,
                                      bool remembered, const std::optional<std::string>& warning,
                                      const std::string& proxy) {
  // Once the session has moved on, the generation error is reported instead of the relay's error.
  if (auto current = check_session_generation(state, generation); !current) {
    return util::fail(std::move(current).error());
  }
  if (error.auth_lost) {
    // invalidate_session bumps the generation, clears the tokens and forgets the stored record
    // before the lost answer is given.
    if (auto ended = invalidate_session(state, generation); !ended) return util::fail(std::move(ended).error());
    return lost_answer(proxy);
  }
  // A warning from saving earlier in this resume takes precedence over the relay's message.
  return offline_answer(remembered, warning ? *warning : error.message, proxy);
}

// No live session: load, refresh and confirm the remembered sign-in, holding the refresh lock throughout.
util::Result<Json> resume_remembered(AuthState& state, std::uint64_t generation,
                                     const std::optional<net::ProxySetting>& given_proxy) {
  auto home = platform::home_dir();
  if (!home) return util::fail(std::move(home).error());
  auto loaded = load_remembered_session(*home, net::api_origin());
  // A store that cannot be read is not a failure of the call: it yields the offline answer with
  // the store's text.
  if (!loaded) return store_failure_answer(loaded.error());
  if (!*loaded) return Json{{"remembered", false}};
  SavedSession record = std::move(**loaded);
  // The record's proxy is replaced, so whatever is saved or committed later carries the proxy
  // actually used.
  const net::ProxySetting proxy = given_proxy ? *given_proxy : net::ProxySetting(record.proxy);
  record.proxy = proxy.text();
  // The client is built only to reject an unusable proxy before any request; it is then dropped.
  if (auto client = net::build_http_client(proxy); !client) {
    return util::fail(net::client_error_message(client.error()));
  }

  bool remembered = true;
  std::optional<std::string> warning;

  // With a refresh token, a new token pair is fetched first; without one, the stored access token
  // is sent as it is.
  if (record.refresh_token) {
    auto renewed = request_token_refresh(record, proxy);
    if (!renewed) {
      // Passed as remembered: at this point the record is still on disk.
      return remembered_failure(state, generation, renewed.error(), true, std::nullopt, record.proxy);
    }
    record = std::move(renewed).value();
    auto session = state.session->lock();
    if (!session) return util::fail(kSessionUnavailable);
    // If the account changed during the refresh, the session lock is released first, so the
    // revocation request does not run under it, and the new refresh token is then revoked.
    if ((*session)->generation != generation) {
      session->release();
      revoke_refresh_token(record.refresh_token, proxy);
      return util::fail(kResumeCancelled);
    }
    // The refreshed pair is saved at once, still under the session lock, so the store holds the
    // pair the relay just issued.
    RememberOutcome outcome = remember_login(record, true);
    remembered = outcome.remembered;
    warning = std::move(outcome.warning);
  }

  // The access token goes straight from the record, because the session holds no token until the
  // commit below.
  auto me = net::service_request("GET", "/api/v1/auth/me", std::nullopt, proxy, record.access_token);
  if (!me) return remembered_failure(state, generation, me.error(), remembered, warning, record.proxy);
  auto user = checked_account(*me);
  if (!user) return util::fail(std::move(user).error());

  {
    auto session = state.session->lock();
    if (!session) return util::fail(kSessionUnavailable);
    SessionState& s = **session;
    if (s.generation != generation) {
      session->release();
      revoke_refresh_token(record.refresh_token, proxy);
      return util::fail(kResumeCancelled);
    }
    // Without a refresh token nothing was saved above, so a given proxy is saved now; with one,
    // the save at the refresh already used the new proxy.
    if (given_proxy && !record.refresh_token) {
      RememberOutcome outcome = remember_login(record, true);
      remembered = outcome.remembered;
      warning = std::move(outcome.warning);
    }
    detail::set_session(s, record, remembered);
    // Cleared at the commit, so nothing cached under an earlier state is reused with the new
    // tokens.
    s.key_cache.clear();
  }
  return signed_in_answer(std::move(*user), remembered, warning, record.proxy);
}

}  // namespace

// Takes the refresh lock before anything else. The live path releases it before its request; the
// remembered path keeps it until this function returns, because `flight` lives here.
util::Result<Json> resume_session(AuthState& state, const std::optional<net::ProxySetting>& proxy) {
  auto flight = state.refresh_lock.take();
  bool signed_in = false;
  std::uint64_t generation = 0;
  std::string session_proxy;
  {
    auto session = state.session->lock();
    if (!session) return util::fail(kSessionUnavailable);
    // Whether an access token is present picks the path; the generation read here is the one both
    // paths check before committing.
    signed_in = (*session)->access_token.has_value();
    generation = (*session)->generation;
    session_proxy = (*session)->proxy;
  }
  if (signed_in) return resume_live(state, std::move(flight), generation, proxy, session_proxy);
  return resume_remembered(state, generation, proxy);
}

}  // namespace tessera::auth
