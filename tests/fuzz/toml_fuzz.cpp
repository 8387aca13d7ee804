// The TOML reading and editing of Codex's configuration: the status read, then the apply's edits. The
// editor re-parses every edit itself; here every text it answers must still be TOML.
#include "fuzz_input.h"
#include "tessera/codex/toml_edit.h"

using namespace tessera;
using namespace tessera::codex;

namespace {

void check(const TomlEditor& editor) { fuzz::require(parse_toml(editor.text()).has_value(), "an edited text is TOML"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto table = parse_toml(text);
  auto editor = TomlEditor::open(std::string(text));
  fuzz::require(table.has_value() == editor.has_value(), "the editor opens what parses");
  if (!editor) return 0;
  fuzz::require(same_toml(*table, editor->table()), "a parsed text equals itself");
  (void)editor->find({"model_providers", "kovo", "base_url"});
  if (editor->remove({"model"}) && editor->remove({"model_reasoning_effort"})) check(*editor);
  if (editor->set({"model_provider"}, std::string("kovo"))) check(*editor);
  const TomlEntries provider = {
      {"name", std::string("name")},
      {"base_url", std::string("https://api.example/v1")},
      {"supports_websockets", false},
      {"experimental_bearer_token", std::string("sk-fuzz")},
      {"http_headers", InlineTextTable{{{"x-header", "value"}}}},
  };
  if (editor->put_table({"model_providers", "kovo"}, provider)) check(*editor);
  if (editor->set({"features", "image_generation"}, true)) check(*editor);
  if (editor->remove({"model_catalog_json"})) check(*editor);
  return 0;
}
