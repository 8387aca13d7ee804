// The relay on loopback, answering in the shapes of the real open relay server: envelopes
// {"code":0,"message":"success","data":…}, errors {"code":<status>,"message":…,"reason":…}, token
// failures with a text code, 429 with Retry-After. While it lives, the built-in relay origin reaches it
// (test build seams). Routes are scripted per test through the FakeServer interface.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "support/fake_server.h"

namespace tessera::testing {

class FakeRelay : public FakeServer {
 public:
  FakeRelay();
  explicit FakeRelay(Options options);  // routed_hosts is filled in with the relay host

  // 200 {"code":0,"message":"success","data":<data>}; without data the key is left out.
  static Reply ok(const std::optional<nlohmann::ordered_json>& data = std::nullopt);
  // <status> {"code":<status>,"message":<message>,"reason":<reason>}; an empty reason is left out.
  static Reply error(int status, const std::string& message, const std::string& reason = {});
  // 401 from the token check: {"code":"TOKEN_EXPIRED","message":…} (also UNAUTHORIZED, INVALID_TOKEN,
  // TOKEN_REVOKED, USER_NOT_FOUND, USER_INACTIVE, SESSION_BINDING_MISMATCH).
  static Reply token_error(const std::string& code, const std::string& message = "token check failed");
  // 429 {"error":"rate limit exceeded","message":…} with Retry-After.
  static Reply rate_limited(int retry_after_seconds = 60);

 protected:
  Reply unrouted(const RecordedRequest& request) const override;
};

}  // namespace tessera::testing
