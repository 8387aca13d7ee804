/*
 * Sets up each sign-on test: the constructor adds one account to the fake accounts and then signs
 * it in through the login endpoint, keeping the token. Small helpers parse addresses without
 * aborting the test and pick a fake server's recorded requests by Host header.
 */
#include "sign_on_fixture.h"

#include "tessera/net/relay.h"

namespace tessera::testing {

SignOnTest::SignOnTest() {
  alice = accounts.add_user("alice@example.com", "correct horse");
  // Needs the account added just above; a failed login records a test failure and leaves token
  // empty.
  token = sign_in("alice@example.com", "correct horse");
}

std::string SignOnTest::sign_in(const std::string& email, const std::string& password) {
  auto answer = net::public_request("POST", "/api/v1/auth/login", Json{{"email", email}, {"password", password}},
                                    net::ProxySetting(), std::nullopt);
  EXPECT_TRUE(answer.ok()) << answer.error().message;
  return answer.ok() ? answer->at("access_token").get<std::string>() : std::string();
}

net::Url SignOnTest::url(const std::string& text) {
  auto parsed = net::parse_url(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(net::Url{});
}

std::vector<RecordedRequest> requests_to(const FakeServer& server, const std::string& host, const std::string& method,
                                         const std::string& path) {
  std::vector<RecordedRequest> matching;
  for (auto& r : server.requests(method, path)) {
    if (r.header("Host") == host) matching.push_back(std::move(r));
  }
  return matching;
}

}  // namespace tessera::testing
