// The connection check against a relay that takes the connection and never answers: the client's whole
// 25 s run out. Kept apart (label "slow") for its length.
#include <gtest/gtest.h>

#include "support/fake_server.h"
#include "tessera/build_config.h"
#include "tessera/codex/diagnose.h"

namespace tessera::codex {
namespace {

using testing::FakeServer;
using testing::Reply;

TEST(DiagnoseSlow, ASiteThatNeverAnswersTimesOutAfterTheClientsTwentyFiveSeconds) {
  FakeServer relay({.routed_hosts = {build::kRelayHost}});
  FakeServer shop({.routed_hosts = {build::kShopHost}});
  relay.set("GET", "/health", Reply::never());
  shop.set("GET", "/health", Reply::text(200, "ok"));
  auto answer = check_connections(net::ProxySetting());
  ASSERT_TRUE(answer) << answer.error();
  const auto& item = (*answer)[0];
  EXPECT_EQ(item["ok"], false);
  EXPECT_EQ(item["detail"], "请求超时，请检查网络或代理");
  EXPECT_GE(item["latencyMs"].get<std::uint64_t>(), 25000u);
  EXPECT_LT(item["latencyMs"].get<std::uint64_t>(), 27000u);
  EXPECT_EQ((*answer)[1]["detail"], "HTTP 200");
  EXPECT_EQ(shop.count("GET", "/health"), 1u);
}

}  // namespace
}  // namespace tessera::codex
