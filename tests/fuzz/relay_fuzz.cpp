// What the program makes of a relay answer: the status and envelope mapping, and the model catalogue
// built from a model list. The first byte's low bit picks the path; the rest of the first two bytes is
// the status less 100.
#include "fuzz_input.h"
#include "tessera/codex/model_catalog.h"
#include "tessera/net/relay.h"
#include "tessera/util/strict_json.h"

using namespace tessera;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const long status = 100 + (((data[0] >> 1) << 8 | data[1]) % 500);
  const std::string_view body = fuzz::as_text(data + 2, size - 2);
  if (data[0] & 1) {
    auto answer = net::relay_answer(status, body);
    if (!answer) fuzz::require(!answer.error().message.empty(), "a failure has a message");
  } else if (auto parsed = util::parse_json_strict(body, util::kMaxOutsideJsonDepth)) {
    (void)codex::build_model_catalog(nlohmann::json(*parsed));
  }
  return 0;
}
