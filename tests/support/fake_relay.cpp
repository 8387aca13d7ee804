/*
 * Sets up a FakeServer as the relay: it adds the relay host to the routed hosts, answers GET
 * /health, and builds replies in the relay's JSON shapes. Unmatched paths get a plain-text 404.
 */
#include "support/fake_relay.h"

#include "tessera/build_config.h"

namespace tessera::testing {
namespace {

using Json = nlohmann::ordered_json;

// Takes the options by value and appends to any routed_hosts the caller already listed, so those
// hosts stay routed as well.
FakeServer::Options relay_options(FakeServer::Options options) {
  options.routed_hosts.push_back(build::kRelayHost);
  return options;
}

}  // namespace

FakeRelay::FakeRelay() : FakeRelay(Options{}) {}

// The /health route is registered here, so every FakeRelay answers it before any per-test routes
// are added.
FakeRelay::FakeRelay(Options options) : FakeServer(relay_options(std::move(options))) {
  set("GET", "/health", Reply::json(200, R"({"status":"ok"})"));
}

Reply FakeRelay::ok(const std::optional<Json>& data) {
  // The ordered JSON keeps the key order code, message, data in the dumped body.
  Json body = {{"code", 0}, {"message", "success"}};
  if (data) body["data"] = *data;
  return Reply::json(200, body.dump());
}

Reply FakeRelay::error(int status, const std::string& message, const std::string& reason) {
  // The numeric code repeats the HTTP status, so error(404, …) sends {"code":404,…} with status
  // 404.
  Json body = {{"code", status}, {"message", message}};
  if (!reason.empty()) body["reason"] = reason;
  return Reply::json(status, body.dump());
}

Reply FakeRelay::token_error(const std::string& code, const std::string& message) {
  // Unlike error(), the code here is text and the status is always 401.
  return Reply::json(401, Json{{"code", code}, {"message", message}}.dump());
}

Reply FakeRelay::rate_limited(int retry_after_seconds) {
  Reply reply =
      Reply::json(429, R"({"error":"rate limit exceeded","message":"Too many requests, please try again later"})");
  // The header value is the plain number of seconds, for example "60" with the default.
  reply.headers.emplace_back("Retry-After", std::to_string(retry_after_seconds));
  return reply;
}

// The relay's router answers unknown paths with its framework's plain 404.
Reply FakeRelay::unrouted(const RecordedRequest&) const { return Reply::text(404, "404 page not found"); }

}  // namespace tessera::testing
