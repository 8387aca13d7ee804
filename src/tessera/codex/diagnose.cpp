/*
 * Builds the connection check. It makes one HTTP client from the proxy setting, sends each
 * built-in target a GET that stops after the response head, and times each request. Every outcome,
 * including a transport failure, becomes one item of a JSON array.
 */
#include "tessera/codex/diagnose.h"

#include <chrono>

#include "tessera/build_config.h"
#include "tessera/codex/codex_messages.h"
#include "tessera/net/http_client.h"
#include "tessera/net/relay.h"

namespace tessera::codex {

namespace {

using Clock = std::chrono::steady_clock;

DiagnoseItem ask(const net::HttpClient& client, const DiagnoseTarget& target) {
  net::HttpRequest request;
  request.url = target.url;
  // A GET like any other visitor's, but only its head matters: the body is never read, so a health page
  // that streams without end still answers at once.
  request.on_head = [](const net::HttpResponse&) { return net::AfterHead::Stop; };

  DiagnoseItem item;
  item.service = target.service;
  const auto start = Clock::now();
  // The steady clock measures the whole send: connecting, the request and the response head, but
  // never a body.
  auto answer = client.send(request);
  item.latency_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  // Any answer, even a 4xx or 5xx, fills detail with its status, while only a success status sets
  // ok. On a transport failure ok stays false.
  if (answer) {
    item.ok = net::is_success(answer->status);
    item.detail = "HTTP " + std::to_string(answer->status);
  } else {
    item.detail = net::transport_error_message(answer.error());
  }
  return item;
}

}  // namespace

nlohmann::ordered_json serialize_diagnose_item(const DiagnoseItem& item) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["service"] = item.service;
  json["ok"] = item.ok;
  json["latencyMs"] = item.latency_ms;
  json["detail"] = item.detail;
  return json;
}

std::vector<DiagnoseTarget> diagnose_targets() {
  return {
      {kRelayServiceName, net::api_origin() + "/health"},
      {kShopServiceName, std::string("https://") + build::kShopHost + "/health"},
  };
}

util::Result<nlohmann::ordered_json> check_connections(const net::ProxySetting& proxy) {
  // A client that cannot be built fails the whole check before any target is asked.
  auto client = net::build_http_client(proxy);
  if (!client) return util::fail(net::client_error_message(client.error()));
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  // A failed request still produces an item, so the array always holds one item per target, in the
  // order diagnose_targets gives.
  for (const DiagnoseTarget& target : diagnose_targets())
    items.push_back(serialize_diagnose_item(ask(*client, target)));
  return items;
}

}  // namespace tessera::codex
