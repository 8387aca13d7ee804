// The record formats read back from files: the remembered sign-in's marker, cipher file, envelope and
// saved session, and the restore record of Codex's configuration. The first byte picks the reader.
#include "fuzz_input.h"
#include "tessera/auth/store_records.h"
#include "tessera/codex/codex_files.h"

using namespace tessera;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto m = auth::deserialize_marker(text)) (void)auth::serialize_marker(*m);
      break;
    case 1:
      if (auto c = auth::deserialize_cipher(text)) (void)auth::serialize_cipher(*c);
      break;
    case 2:
      if (auto e = auth::deserialize_envelope(text)) (void)auth::serialize_envelope(*e);
      break;
    case 3:
      if (auto s = auth::deserialize_saved_session(text)) {
        (void)auth::validate_saved_session(*s, "https://api.example");
        (void)auth::serialize_saved_session(*s);
      }
      break;
    default:
      if (auto b = codex::deserialize_backup(text)) {
        auto compact = codex::serialize_backup(*b);
        fuzz::require(compact.ok(), "a record read is written again");
        auto again = codex::deserialize_backup(*compact);
        fuzz::require(again.ok() && again->id == b->id && again->original == b->original,
                      "a written record reads back");
      }
      break;
  }
  return 0;
}
