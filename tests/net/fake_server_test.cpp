// The fake server's scripting, which the concurrency tests of other modules build on: one-shot answers
// before the standing one, handlers, delays, and answers held until the test lets them go.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "support/fake_server.h"
#include "tessera/net/http_client.h"

namespace tessera::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string fetch(const FakeServer& server, const std::string& path) {
  auto client = net::build_http_client(net::ProxySetting());
  net::HttpRequest request;
  request.url = server.url(path);
  auto answer = client->send(request);
  return answer.ok() ? std::to_string(answer->status) + " " + answer->body : "failed";
}

TEST(FakeServer, AnswersOneShotsFirstThenTheStandingAnswerOrTheHandler) {
  FakeServer server;
  server.set("GET", "/a", Reply::text(200, "standing"));
  server.push("GET", "/a", Reply::text(500, "first"));
  server.push("GET", "/a", Reply::text(201, "second"));
  EXPECT_EQ(fetch(server, "/a"), "500 first");
  EXPECT_EQ(fetch(server, "/a"), "201 second");
  EXPECT_EQ(fetch(server, "/a?x=1"), "200 standing");
  server.on("GET", "/a", [](const RecordedRequest& r) { return Reply::text(200, "handled " + r.target); });
  EXPECT_EQ(fetch(server, "/a?y=2"), "200 handled /a?y=2");
  EXPECT_EQ(fetch(server, "/b"), "404 not found");
  EXPECT_EQ(server.count("GET", "/a"), 4u);
  EXPECT_EQ(server.total_count(), 5u);
}

TEST(FakeServer, HoldsAnswersUntilReleasedAndDelaysOthers) {
  FakeServer server;
  auto gate = std::make_shared<Gate>();
  server.set("GET", "/held", Reply{.body = "released", .hold = gate});
  server.set("GET", "/slow", Reply{.body = "late", .delay = std::chrono::milliseconds(300)});

  auto first = std::async(std::launch::async, [&] { return fetch(server, "/held"); });
  auto second = std::async(std::launch::async, [&] { return fetch(server, "/held"); });
  ASSERT_TRUE(gate->wait_for_waiting(2));
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  const auto start = Clock::now();
  EXPECT_EQ(fetch(server, "/slow"), "200 late");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));

  gate->open();
  EXPECT_EQ(first.get(), "200 released");
  EXPECT_EQ(second.get(), "200 released");
  EXPECT_EQ(gate->waiting(), 0u);
}

}  // namespace
}  // namespace tessera::testing
