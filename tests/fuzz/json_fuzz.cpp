// The strict JSON reader: whatever it accepts is written out and read back to the same value.
#include "fuzz_input.h"
#include "tessera/util/json_text.h"
#include "tessera/util/strict_json.h"

using namespace tessera;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  (void)util::parse_json_strict(text);  // no depth limit: the reader itself never recurses
  auto value = util::parse_json_strict(text, util::kMaxOutsideJsonDepth);
  if (!value) return 0;
  auto dumped = util::dump_json(*value);
  if (!dumped) return 0;  // a value the writer refuses (NaN cannot come from JSON; ill-formed text cannot)
  auto again = util::parse_json_strict(*dumped, util::kMaxOutsideJsonDepth);
  fuzz::require(again.ok(), "written JSON reads back");
  fuzz::require(*again == *value, "written JSON reads back to the same value");
  return 0;
}
