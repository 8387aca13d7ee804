// The proxy setting of a command: what the page sent, read once where the command's arguments are decoded.
// Commands carry it to the HTTP client (http_client.h), which is built from it.
#pragma once

#include <string>
#include <string_view>

#include "tessera/util/result.h"

namespace tessera::net {

// Why no client was built.
enum class ClientError {
  ProxyFormat,    // the proxy text is no address at all
  ProxyRefused,   // a scheme other than http, https, socks5 and socks5h, a user name, a path, ...
  ProxyUnusable,  // an address libcurl cannot use as a proxy
  Setup,          // the network library could not start
};

// The proxy text the page sent: the text as given, and the address handed to libcurl (empty for direct
// connections) or why the text cannot be a proxy. The failure is answered only where a client is built
// from it.
class ProxySetting {
 public:
  // Direct connections.
  ProxySetting() = default;
  explicit ProxySetting(std::string_view text);

  // The text as the page sent it, and without the white space around it.
  const std::string& text() const { return text_; }
  const std::string& trimmed() const { return trimmed_; }
  // "scheme://host:port" as libcurl takes it, empty for direct connections; or why there is none.
  const util::Result<std::string, ClientError>& address() const { return address_; }

 private:
  std::string text_;
  std::string trimmed_;
  util::Result<std::string, ClientError> address_ = std::string();
};

}  // namespace tessera::net
