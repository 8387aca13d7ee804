// The models one key can really use in Codex, built from the relay's answer to the model-list request. The
// relay answers either in Codex's own catalogue form (`models`) or in the common list form (`data` with model
// ids, matched against the catalogue built into the program). Every entry is checked strictly; one bad entry
// refuses the whole answer, so Codex is never configured from an answer the assistant does not understand.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessera/codex/codex_messages.h"
#include "tessera/util/result.h"

namespace tessera::codex {

inline constexpr std::size_t kMaxCatalogEntries = 512;

// The accepted entries, in order, each kept whole in Codex's catalogue form.
struct ModelCatalog {
  std::vector<nlohmann::json> entries;
};

// The catalogue compiled into the program, as JSON text.
std::string_view builtin_model_catalog();

// 1 to 160 bytes of ASCII letters, digits, "-", "." and "_", at least one of them a letter or digit.
bool is_valid_model_slug(std::string_view slug);

util::Result<ModelCatalog> build_model_catalog(const nlohmann::json& answer);

bool catalog_has_model(const ModelCatalog& catalog, std::string_view slug);
// Whether the first entry named `slug` lists `effort` among its reasoning levels.
bool catalog_model_supports_effort(const ModelCatalog& catalog, std::string_view slug, std::string_view effort);

}  // namespace tessera::codex
