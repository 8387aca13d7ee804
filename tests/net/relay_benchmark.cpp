// One relay call on loopback: client set-up, TLS handshake, request, answer and envelope mapping.
#include <benchmark/benchmark.h>

#include "support/fake_relay.h"
#include "tessera/net/http_client.h"
#include "tessera/net/relay.h"

namespace {

using Json = nlohmann::ordered_json;

void BM_RelayRoundTrip(benchmark::State& state) {
  tessera::testing::FakeRelay relay;
  relay.set("GET", "/api/v1/auth/me",
            tessera::testing::FakeRelay::ok(Json{{"id", 1}, {"email", "a@example.com"}, {"balance", 12.5}}));
  const std::optional<std::string> bearer = "token";
  for (auto _ : state) {
    auto result =
        tessera::net::service_request("GET", "/api/v1/auth/me", std::nullopt, tessera::net::ProxySetting(), bearer);
    if (!result.ok()) {
      state.SkipWithError(result.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_RelayRoundTrip)->Unit(benchmark::kMillisecond);

void BM_BuildHttpClient(benchmark::State& state) {
  for (auto _ : state) {
    auto client = tessera::net::build_http_client(tessera::net::ProxySetting(" socks5h://127.0.0.1:1080 "));
    benchmark::DoNotOptimize(client);
  }
}
BENCHMARK(BM_BuildHttpClient);

}  // namespace
