#include "tessera/net/relay.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "tessera/build_config.h"
#include "tessera/net/http_client.h"
#include "tessera/net/net_messages.h"
#include "tessera/util/json_text.h"
#include "tessera/util/strict_json.h"

namespace tessera::net {
namespace {

using Json = nlohmann::ordered_json;

// Every relay answer is a small record; the largest, a key list of a hundred keys, is a few tens of KiB.
constexpr std::size_t kMaxAnswerBytes = 1u << 20;

// Identifiers by which the relay says the sign-in or token is gone; compared exactly.
constexpr std::array<std::string_view, 7> kLostSignIn = {
    "TOKEN_REVOKED",         "USER_INACTIVE",         "USER_NOT_FOUND",           "USER_NOT_ACTIVE",
    "REFRESH_TOKEN_INVALID", "REFRESH_TOKEN_EXPIRED", "SESSION_BINDING_MISMATCH",
};

// The relay names its error in "reason"; the token middleware puts a text into "code" instead.
bool signals_lost_sign_in(const Json& body) {
  if (!body.is_object()) return false;
  const Json* id = nullptr;
  if (const auto reason = body.find("reason"); reason != body.end() && reason->is_string()) {
    id = &*reason;
  } else if (const auto code = body.find("code"); code != body.end() && code->is_string()) {
    id = &*code;
  }
  if (!id) return false;
  const auto& text = id->get_ref<const std::string&>();
  return std::find(kLostSignIn.begin(), kLostSignIn.end(), text) != kLostSignIn.end();
}

// Whether an answer outside 2xx is the relay refusing the request itself: a 4xx other than a lost sign-in
// (401), a lack of access (403), a request it stopped waiting for (408) and the rate limit (429), in the
// relay's own envelope {"code":<the status>,"message":…}; "reason", left out when empty, names the refusal.
// Anything else (a proxy's or a front server's page, the router's plain 404) is no refusal of the relay's.
Refusal refusal_in(long status, const Json& body) {
  if (status < 400 || status > 499 || status == 401 || status == 403 || status == 408 || status == 429) {
    return Refusal::None;
  }
  if (!body.is_object()) return Refusal::None;
  const auto code = body.find("code");
  const auto message = body.find("message");
  if (code == body.end() || !code->is_number_integer() || code->get<std::int64_t>() != status ||
      message == body.end() || !message->is_string()) {
    return Refusal::None;
  }
  const auto reason = body.find("reason");
  const bool named = reason != body.end() && reason->is_string() && !reason->get_ref<const std::string&>().empty();
  return named ? Refusal::Reasoned : Refusal::Bare;
}

ServiceResult failure(std::string message, bool auth_lost, long status = 0, Refusal refusal = Refusal::None) {
  return util::Err(ServiceError{std::move(message), auth_lost, status, refusal});
}

ServiceResult interpret(long status, Json body) {
  const bool lost = signals_lost_sign_in(body);
  if (status == 401) return failure(kSignInLost, true, status);
  if (status == 403) return failure(kForbidden, lost, status);
  if (status == 429) return failure(kTooManyRequests, false, status);
  if (!is_success(status)) {
    // A refusal that names its reason is one the user can act on (a code, a group, the balance); a bare
    // one says only that the relay did not take the request as sent.
    const Refusal refusal = refusal_in(status, body);
    return failure(refusal == Refusal::Reasoned ? std::string(kRefused) : service_unavailable(status), lost, status,
                   refusal);
  }
  if (!body.is_object()) return failure(kMalformed, false);
  const auto code = body.find("code");
  if (code == body.end()) return body;
  // Only an integer zero: the parser keeps "0" unsigned and "-0" signed, and 0.0 is a float.
  if (code->is_number_unsigned() && code->get<std::uint64_t>() == 0) {
    const auto data = body.find("data");
    return data == body.end() ? Json(nullptr) : Json(std::move(*data));
  }
  return failure(kRefused, lost);
}

}  // namespace

ServiceResult relay_answer(long status, std::optional<std::string_view> body) {
  // A body that failed to arrive, ran over the cap or is not JSON within the depth limit counts as null.
  Json parsed = nullptr;
  if (body) {
    if (auto value = util::parse_json_strict(*body, util::kMaxOutsideJsonDepth)) parsed = std::move(*value);
  }
  return interpret(status, std::move(parsed));
}

std::string api_origin() { return std::string("https://") + build::kRelayHost; }

ServiceError service_error(std::string message) { return ServiceError{std::move(message), false}; }

ServiceResult service_request(std::string_view method, std::string_view path, const std::optional<Json>& body,
                              const ProxySetting& proxy, const std::optional<std::string>& bearer,
                              std::stop_token stop) {
  auto client = build_http_client(proxy);
  if (!client) return failure(client_error_message(client.error()), false);

  HttpRequest request;
  request.method = std::string(method);
  request.url = api_origin() + std::string(path);
  request.headers.emplace_back("Accept-Language", "zh-CN");
  if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = util::dump_json_replacing(*body);
  }
  request.stop = std::move(stop);
  request.body_cap = kMaxAnswerBytes;

  auto sent = client->send(request);
  if (!sent) return failure(transport_error_message(sent.error()), false);
  return relay_answer(sent->status, sent->body_error ? std::nullopt : std::optional<std::string_view>(sent->body));
}

ServiceResult public_request(std::string_view method, std::string_view path, const std::optional<Json>& body,
                             const ProxySetting& proxy, const std::optional<std::string>& bearer,
                             std::stop_token stop) {
  ServiceResult result = service_request(method, path, body, proxy, bearer, std::move(stop));
  if (result.ok()) return result;
  ServiceError& error = result.error();
  const bool signing_in = path == "/api/v1/auth/login" || path == "/api/v1/auth/login/2fa";
  if (signing_in && error.status != 403 && (error.auth_lost || error.refusal != Refusal::None)) {
    // What the relay refuses on these paths is what the user typed: the password, the code, the address.
    // A 403 refuses the account itself (a disabled user's right password or code): it keeps its own text,
    // which sends the user to the web site, where the account's state shows.
    error.message = kCredentialsWrong;
  } else if (error.auth_lost && path.starts_with("/v1/")) {
    error.message = kModelKeyUnusable;
  }
  return result;
}

}  // namespace tessera::net
