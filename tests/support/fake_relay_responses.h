// The model side of the fake relay: POST /v1/responses as Codex calls it. The relay checks the bearer
// against the keys its account side issued and passes the upstream answer through as server-sent events:
// response.created, response.output_item.done with the assistant's message, response.completed with the
// usage. The fake's assistant answers every prompt with reply_text(prompt), so a test can tell that its
// prompt made the round trip.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_relay_auth.h"
#include "support/fake_server.h"

namespace tessera::testing {

class FakeResponses {
 public:
  // One call as the relay saw it.
  struct Call {
    std::string key;  // the bearer token, "" without one
    int status = 0;   // 200 streamed, 401 a bad key, 400 a body that is no Responses request
    std::string model;
    std::string prompt;                          // the text of the last user message
    std::map<std::string, std::string> headers;  // names in lower case, the authorization left out
  };

  explicit FakeResponses(const FakeAccounts& accounts) : accounts_(accounts) {}
  FakeResponses(const FakeResponses&) = delete;
  FakeResponses& operator=(const FakeResponses&) = delete;

  static std::string reply_text(const std::string& prompt) { return "relay reply to: " + prompt; }

  // Serves POST /v1/responses on `server`, which must not outlive this object.
  void install(FakeServer& server);
  std::vector<Call> calls() const;

 private:
  Reply answer(const RecordedRequest& request);

  const FakeAccounts& accounts_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  int next_id_ = 1;
};

}  // namespace tessera::testing
