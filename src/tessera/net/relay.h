// Calls to the relay's API and the message values shared by all network code: every outcome of a call
// (no client, no answer, an error status, a malformed body, a refusal inside the envelope) becomes either
// the JSON value the caller wants or a message for the user.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "tessera/net/proxy_setting.h"
#include "tessera/util/result.h"

namespace tessera::net {

// How the relay refused a request itself: a 4xx other than 401, 403, 408 and 429 answered in its own
// envelope {"code":<status>,"message":…}, bare or with a "reason" that names the refusal.
enum class Refusal { None, Bare, Reasoned };

// The failure of a relay call. `auth_lost`: the relay said the sign-in or the token used is no longer
// valid. `status`: the HTTP status of an answer outside 2xx (0 when there was none); `refusal`: whether
// that answer was the relay refusing the request itself.
struct ServiceError {
  std::string message;
  bool auth_lost = false;
  long status = 0;
  Refusal refusal = Refusal::None;
};

using ServiceResult = util::Result<nlohmann::ordered_json, ServiceError>;

// "https://" and the relay's API host: no port, no path, no trailing slash.
std::string api_origin();

// One call to the relay's API: `path` begins with "/" and may carry a query. Blocks until the answer is
// read whole (at most the client's 25 seconds); run it on a worker thread. A stop request abandons it.
ServiceResult service_request(std::string_view method, std::string_view path,
                              const std::optional<nlohmann::ordered_json>& body, const ProxySetting& proxy,
                              const std::optional<std::string>& bearer, std::stop_token stop = {});

// What an answer of the relay means: its status and its body, none when the body did not arrive whole
// (read at most 1 MiB, nested at most kMaxOutsideJsonDepth deep).
ServiceResult relay_answer(long status, std::optional<std::string_view> body);

// service_request for calls made without the signed-in session (sign-in, second factor, a key's
// models): a lost authorisation is reworded for those calls, and on the two sign-in paths so is every
// refusal of the request itself (a wrong code, a request the relay finds invalid). A 403 on the sign-in
// paths (a disabled account) keeps its own text.
ServiceResult public_request(std::string_view method, std::string_view path,
                             const std::optional<nlohmann::ordered_json>& body, const ProxySetting& proxy,
                             const std::optional<std::string>& bearer, std::stop_token stop = {});

// A ServiceError holding the message, with auth_lost clear.
ServiceError service_error(std::string message);

}  // namespace tessera::net
