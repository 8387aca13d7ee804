/*
 * Decides whether a calling window may run commands by parsing its page address down to scheme and
 * host. It compares these with the embedded interface's scheme and host, and also serialises page
 * origins, giving an empty string when there is no usable origin.
 */
#include "tessera/app/origin_guard.h"

#include <optional>
#include <string>
#include <utility>

#include "tessera/build_config.h"
#include "tessera/command/command_messages.h"
#include "tessera/net/url.h"

namespace tessera::app {

namespace {

struct SchemeHost {
  std::string scheme;  // lower case
  std::string host;    // serialised; an opaque host keeps its letter case
};

std::optional<SchemeHost> scheme_and_host(const std::string& url) {
  auto parsed = net::parse_url(url);
  if (!parsed) return std::nullopt;
  // A URL without a host yields an empty host, which never equals the interface host.
  return SchemeHost{parsed->scheme, parsed->host.value_or("")};
}

}  // namespace

bool is_interface_address(const std::string& url) {
  auto parts = scheme_and_host(url);
  return parts && parts->scheme == kInterfaceScheme && parts->host == kInterfaceHost;
}

std::string page_origin(const char* address) {
  if (!address) return {};
  const auto url = net::parse_url(address);
  if (!url) return {};
  std::string origin = url->origin();
  // An opaque origin serialises as "null" and becomes empty, the same result as an unparsable
  // address.
  return origin == "null" ? std::string() : origin;
}

util::Status check_window_origin(const command::WindowInfo& window) {
  // Checks run in a fixed order (label, then a readable address, then scheme and host), so the
  // first failing check picks the message.
  if (window.label != build::kMainWindowLabel) return util::fail(command::kWindowNotAllowed);
  if (!window.url) return util::fail(command::kOriginUnreadable);
  auto parts = scheme_and_host(*window.url);
  if (!parts) return util::fail(command::kOriginUnreadable);
  if (parts->scheme != kInterfaceScheme || parts->host != kInterfaceHost) {
    return util::fail(command::kPageNotAllowed);
  }
  return {};
}

}  // namespace tessera::app
