// The sign-on helpers' readers of outside text: the JSON answers of the relay and the shop, the forum's
// callback page, and the callback address with its query.
#include "fuzz_input.h"
#include "tessera/commerce/sign_on_helpers.h"
#include "tessera/net/form_urlencoded.h"

using namespace tessera;
using namespace tessera::commerce;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  net::HttpResponse answer;
  answer.status = 200;
  answer.headers = {{"Content-Type", "application/json"}};
  answer.body = std::string(text);
  (void)fetch_sign_on_json(answer);
  (void)parse_community_callback_page(text);
  (void)is_sign_on_token(text);
  (void)verify_sign_on_callback(text, "https://shop.example", "/auth/callback", "state-1234", CallbackFlow::Required);
  (void)query_values_named(net::parse_form_urlencoded(text), "code");
  return 0;
}
