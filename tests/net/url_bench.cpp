// Parsing speed on the kinds of addresses the assistant handles: proxy texts, relay and site addresses
// with paths and queries, relative references, and the rarer hosts (IPv6, internationalised names).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tessera/net/url.h"

namespace {

using tessera::net::parse_url;

const std::vector<std::string>& typical_addresses() {
  static const std::vector<std::string> addresses = {
      "http://127.0.0.1:7890",
      "socks5://127.0.0.1:1080",
      "HTTP://Proxy.Example.com:3128/",
      "https://api.kovo.example/v1/models?limit=50&after=abc#top",
      "https://shop.kovo.example/checkout/session/7f3c2a?ref=assistant&lang=zh-CN",
      "https://forum.kovo.example/d/1234-how-do-i-configure-codex/5",
      "https://user:secret@example.com:8443/a/./b/../c/%7Euser/index.html?q=%20x",
      "http://[2001:db8::1]:8080/status",
      "https://xn--n3h.example/\xe4\xbd\xa0\xe5\xa5\xbd?\xe6\x9f\xa5=\xe8\xaf\xa2",
      "https://\xe4\xbe\x8b\xe5\xad\x90.\xe6\xb5\x8b\xe8\xaf\x95/path",
      "file:///home/user/.codex/config.toml",
      "mailto:support@kovo.example",
  };
  return addresses;
}

void BM_ParseTypical(benchmark::State& state) {
  const auto& addresses = typical_addresses();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& a : addresses) {
      auto url = parse_url(a);
      benchmark::DoNotOptimize(url);
      bytes += a.size();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * addresses.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ParseTypical);

void BM_ParseRelative(benchmark::State& state) {
  const auto base = parse_url("https://api.kovo.example/v1/accounts/me/keys?page=2");
  const std::vector<std::string> refs = {"../models",     "?page=3", "#k1", "/v2/status", "//cdn.kovo.example/x.js",
                                         "keys/42/rotate"};
  for (auto _ : state) {
    for (const auto& r : refs) {
      auto url = parse_url(r, &*base);
      benchmark::DoNotOptimize(url);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * refs.size()));
}
BENCHMARK(BM_ParseRelative);

void BM_Href(benchmark::State& state) {
  const auto url = parse_url("https://user:secret@api.kovo.example:8443/v1/models?limit=50#top");
  for (auto _ : state) {
    auto href = url->href();
    benchmark::DoNotOptimize(href);
  }
}
BENCHMARK(BM_Href);

}  // namespace
