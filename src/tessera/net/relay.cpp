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

ServiceResult failure(std::string message, bool auth_lost) {
  return util::Err(ServiceError{std::move(message), auth_lost});
}

ServiceResult interpret(long status, Json body) {
  const bool lost = signals_lost_sign_in(body);
  if (status == 401) return failure(kSignInLost, true);
  if (status == 403) return failure(kForbidden, lost);
  if (status == 429) return failure(kTooManyRequests, false);
  if (!is_success(status)) return failure(service_unavailable(status), lost);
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
  if (result.ok() || !result.error().auth_lost) return result;
  if (path.starts_with("/v1/")) {
    result.error().message = kModelKeyUnusable;
  } else if (path == "/api/v1/auth/login" || path == "/api/v1/auth/login/2fa") {
    result.error().message = kCredentialsWrong;
  }
  return result;
}

}  // namespace tessera::net
