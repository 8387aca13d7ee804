// The connection check: asks the relay's and the shop's health addresses once each, one after the other,
// through one client built for the user's proxy, and tells for each whether it answered 2xx and how long
// the answer's head took.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessera/net/proxy_setting.h"
#include "tessera/util/result.h"

namespace tessera::codex {

struct DiagnoseItem {
  std::string service;
  bool ok = false;
  std::uint64_t latency_ms = 0;
  std::string detail;  // "HTTP <status>" when an answer came, else the transport message
};

// {"service", "ok", "latencyMs", "detail"} in this order.
nlohmann::ordered_json serialize_diagnose_item(const DiagnoseItem& item);

struct DiagnoseTarget {
  std::string service;
  std::string url;
};

// The built-in targets in the order they are asked: the relay (kRelayServiceName), then the shop
// (kShopServiceName).
std::vector<DiagnoseTarget> diagnose_targets();

// The work of the connection check after the window check: the JSON array of the two items, or the
// message of client_error_message when the proxy text cannot be used (then nothing is asked). Blocks for
// up to twice the client's 25 s; run it on a worker thread.
util::Result<nlohmann::ordered_json> check_connections(const net::ProxySetting& proxy);

}  // namespace tessera::codex
