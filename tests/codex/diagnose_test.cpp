// The connection check over real sockets: the relay and the shop are TLS fakes reached at their built-in
// addresses, directly or through real proxies.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/proxies.h"
#include "tessera/build_config.h"
#include "tessera/codex/diagnose.h"
#include "tessera/net/http_client.h"

namespace tessera::codex {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::Reply;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// Detail expected whenever no connection can be made, whether nothing listens at the relay's
// address or the proxy is absent.
constexpr const char* kConnectText = "连接失败，请检查网络、系统证书或代理";
// The same text the slow test expects for a relay that never answers; here it is used only in the
// serialization check.
constexpr const char* kTimeoutText = "请求超时，请检查网络或代理";

// The answer without the latencies, which are checked on their own.
std::string without_latency(Json answer) {
  // Latency changes from run to run, so every item's latencyMs is zeroed before dumping, matching
  // the zero that expected() puts in.
  for (auto& item : answer) item["latencyMs"] = 0;
  return answer.dump();
}

// Builds the answer the check should give, relay first and shop second, through the same
// serializer, so key order and wording are compared too.
std::string expected(bool relay_ok, const std::string& relay_detail, bool shop_ok, const std::string& shop_detail) {
  Json answer = Json::array();
  answer.push_back(serialize_diagnose_item({"中转服务", relay_ok, 0, relay_detail}));
  answer.push_back(serialize_diagnose_item({"云栈商城", shop_ok, 0, shop_detail}));
  return answer.dump();
}

// The relay is held by pointer so a case can destroy it and leave its host with nothing listening;
// the shop lives for the whole test.
struct Sites {
  std::unique_ptr<FakeServer> relay =
      std::make_unique<FakeServer>(FakeServer::Options{.routed_hosts = {build::kRelayHost}});
  FakeServer shop{FakeServer::Options{.routed_hosts = {build::kShopHost}}};
};

TEST(Diagnose, AnswersBothSitesInOrderWithTheirStatus) {
  Sites sites;
  // The 300 ms delay gives the lower bound checked on the relay's latency below.
  sites.relay->set("GET", "/health", Reply{.status = 204, .delay = 300ms});
  // Only the status reaches the detail; the JSON body is not looked at, and 503 gives ok false.
  sites.shop.set("GET", "/health", Reply::json(503, R"({"status":"down"})"));
  auto answer = check_connections(net::ProxySetting());
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(answer->is_array());
  ASSERT_EQ(answer->size(), 2u);
  // Checking the raw prefix pins the key order and that a 204 counts as ok.
  EXPECT_TRUE((*answer)[0].dump().starts_with(R"({"service":"中转服务","ok":true,"latencyMs":)")) << answer->dump();
  EXPECT_EQ(without_latency(*answer), expected(true, "HTTP 204", false, "HTTP 503"));
  // Whole milliseconds from the request to the head: at least the relay's delay.
  EXPECT_TRUE((*answer)[0]["latencyMs"].is_number_unsigned());
  EXPECT_GE((*answer)[0]["latencyMs"].get<std::uint64_t>(), 300u);
  // A latency measured in microseconds would give about 300000 here and fail this bound.
  EXPECT_LT((*answer)[0]["latencyMs"].get<std::uint64_t>(), 10000u);

  // A plain GET of each health address, nothing of our own beside the user agent.
  for (FakeServer* site : {sites.relay.get(), &sites.shop}) {
    const auto seen = site->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/health");
    EXPECT_EQ(seen[0].header("User-Agent"), build::kUserAgent);
    // The check sends no credentials to either site.
    EXPECT_FALSE(seen[0].header("Authorization"));
  }
}

TEST(Diagnose, EachOutcomeShowsInItsItemAndTheShopIsAlwaysAsked) {
  struct Case {
    const char* what;
    std::optional<Reply> relay;  // none: nothing listens where the relay should be
    std::string relay_detail;
    bool relay_ok;
  };
  // A redirect counts as not ok and is not followed; the loop later checks that "/elsewhere" was
  // never requested.
  Reply moved = Reply::text(301, "");
  moved.headers = {{"Location", "/elsewhere"}};
  // A head, then a body without end: only the head is waited for.
  Reply endless{.chunked = true,
                .generated = testing::GeneratedBody{
                    std::size_t{1} << 40, [](std::size_t, char* out, std::size_t n) { std::fill_n(out, n, 'x'); }}};
  // A body that stops partway still gives HTTP 200 and ok, since only the head is waited for.
  Reply stalled{.body = std::string(4096, 'x'), .stall_after = 10};
  // Only 2xx answers are ok; any other status or a failed connection is not.
  const std::vector<Case> cases = {
      {"moved", moved, "HTTP 301", false},
      {"refused", std::nullopt, kConnectText, false},
      {"endless body", endless, "HTTP 200", true},
      {"body that stalls", stalled, "HTTP 200", true},
      {"not found", Reply::text(404, "no"), "HTTP 404", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sites sites;
    std::unique_ptr<testing::SeamRoute> dead;
    if (c.relay) {
      sites.relay->set("GET", "/health", *c.relay);
    } else {
      // With the fake gone, the seam route sends the relay host to an unused port, so the
      // connection is refused and kConnectText is expected.
      sites.relay.reset();
      dead = std::make_unique<testing::SeamRoute>(build::kRelayHost, testing::unused_port());
    }
    sites.shop.set("GET", "/health", Reply::text(200, "ok"));
    const auto start = Clock::now();
    auto answer = check_connections(net::ProxySetting());
    ASSERT_TRUE(answer) << answer.error();
    // A check that waited for a body would reach the whole-request time-out.
    EXPECT_LT(Clock::now() - start, net::kRequestTimeout);
    EXPECT_EQ(without_latency(*answer), expected(c.relay_ok, c.relay_detail, true, "HTTP 200"));
    // The shop is asked exactly once whatever happened to the relay.
    EXPECT_EQ(sites.shop.count("GET", "/health"), 1u);
    // The relay is null in the refused case, so there is nothing to count.
    if (sites.relay) {
      EXPECT_EQ(sites.relay->count("GET", "/elsewhere"), 0u);
    }
  }
}

// A malformed proxy setting fails the whole call with its own message, before any request is made.
TEST(Diagnose, AnUnusableProxyAnswersItsMessageAndAsksNothing) {
  Sites sites;
  // Cases: a proxy with a user name, one without a scheme, and a host with a character that is not
  // allowed.
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"http://user@127.0.0.1:7890", "代理格式无效；请使用不含用户名密码的HTTP或SOCKS5代理"},
      {"127.0.0.1:7890", "代理格式应为http://地址:端口或socks5://地址:端口"},
      {"socks5://a!b:1080", "代理不可用"},
  };
  for (const auto& [proxy, message] : cases) {
    SCOPED_TRACE(proxy);
    auto answer = check_connections(net::ProxySetting(proxy));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), message);
  }
  // Proves that neither site was contacted for any bad proxy.
  EXPECT_EQ(sites.relay->total_count() + sites.shop.total_count(), 0u);
}

TEST(Diagnose, RealProxiesCarryBothRequests) {
  Sites sites;
  sites.relay->set("GET", "/health", Reply::text(200, "ok"));
  sites.shop.set("GET", "/health", Reply{.status = 204});
  // Each proxy listens on its own loopback address, so remote_addr shows which proxy carried a
  // request.
  testing::ProxyProcess tinyproxy(testing::ProxyProcess::Kind::Tinyproxy, "127.0.0.2");
  testing::ProxyProcess microsocks(testing::ProxyProcess::Kind::Microsocks, "127.0.0.3");
  // Both socks5 and socks5h go through the same microsocks process.
  for (const auto& [proxy, from] :
       {std::pair{tinyproxy.address("http"), "127.0.0.2"}, std::pair{microsocks.address("socks5"), "127.0.0.3"},
        std::pair{microsocks.address("socks5h"), "127.0.0.3"}}) {
    SCOPED_TRACE(proxy);
    auto answer = check_connections(net::ProxySetting(proxy));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(without_latency(*answer), expected(true, "HTTP 200", true, "HTTP 204"));
    EXPECT_EQ(sites.relay->requests().back().remote_addr, from);
    EXPECT_EQ(sites.shop.requests().back().remote_addr, from);
  }
  // A proxy that is not there: both items fail, the answer still stands.
  auto answer = check_connections(net::ProxySetting("http://127.0.0.1:" + std::to_string(testing::unused_port())));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(without_latency(*answer), expected(false, kConnectText, false, kConnectText));
}

TEST(DiagnoseItem, KeysInTheirOrder) {
  // The exact text fixes the key order: service, ok, latencyMs, detail.
  EXPECT_EQ(serialize_diagnose_item({"云栈商城", false, 25003, kTimeoutText}).dump(),
            R"({"service":"云栈商城","ok":false,"latencyMs":25003,"detail":"请求超时，请检查网络或代理"})");
  // The targets come in the same order as the answer's items, relay then shop, each at its /health
  // path over https.
  const auto targets = diagnose_targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].url, std::string("https://") + build::kRelayHost + "/health");
  EXPECT_EQ(targets[1].url, std::string("https://") + build::kShopHost + "/health");
}

}  // namespace
}  // namespace tessera::codex
