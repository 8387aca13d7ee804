#include "tessera/net/proxy_setting.h"

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "tessera/net/url.h"
#include "tessera/util/utf8.h"

namespace tessera::net {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The proxy address handed to libcurl: scheme, host and always an explicit port (libcurl would
// otherwise take 1080 for a port-less http proxy).
util::Result<std::string, ClientError> proxy_address(std::string_view text) {
  const std::optional<Url> url = parse_url(text);
  if (!url) return util::Err(ClientError::ProxyFormat);
  std::uint16_t default_port = 0;
  if (url->scheme == "http") {
    default_port = 80;
  } else if (url->scheme == "https") {
    default_port = 443;
  } else if (url->scheme == "socks5" || url->scheme == "socks5h") {
    default_port = 1080;
  } else {
    return util::Err(ClientError::ProxyRefused);
  }
  const std::string path = url->pathname();
  if (!url->host || url->host->empty() || !url->username.empty() || !url->password.empty() ||
      !(path.empty() || path == "/") || url->query || url->fragment) {
    return util::Err(ClientError::ProxyRefused);
  }
  return url->scheme + "://" + *url->host + ":" + std::to_string(url->port.value_or(default_port));
}

// Whether libcurl's own URL parser takes the address; what it refuses it could not use as a proxy.
bool curl_accepts(const std::string& address) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  return url && curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

}  // namespace

ProxySetting::ProxySetting(std::string_view text) : text_(text), trimmed_(util::trim_unicode_space(text)) {
  if (trimmed_.empty()) return;
  address_ = proxy_address(trimmed_);
  if (address_ && !curl_accepts(*address_)) address_ = util::Err(ClientError::ProxyUnusable);
}

}  // namespace tessera::net
