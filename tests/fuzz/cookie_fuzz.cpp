// The Set-Cookie parser and what the web window keeps of a cookie.
#include "fuzz_input.h"
#include "tessera/net/cookie.h"

using namespace tessera;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  (void)net::parse_cookie_date(text);
  auto cookie = net::parse_set_cookie(text);
  if (!cookie) return 0;
  constexpr std::int64_t kNow = 1'765'000'000;
  (void)net::cookie_expiry(*cookie, kNow);
  static const net::Url request = *net::parse_url("https://forum.example/auth/tessera");
  (void)net::receive_cookie(*cookie, request, kNow);
  return 0;
}
