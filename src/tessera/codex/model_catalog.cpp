/*
 * Builds the catalogue of usable models from a relay answer in two passes. The first pass collects
 * pointers to candidate entries: either the answer's own `models` array, or the built-in
 * catalogue's entries whose slug is among the answer's `data` ids. The second pass validates every
 * candidate and then copies only those that are listed, usable in the API, not audio or
 * auto-review models, and not repeats. One invalid candidate fails the whole build. The lookup
 * functions afterwards read entries without checks, relying on that validation.
 */
#include "tessera/codex/model_catalog.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "tessera/codex/builtin_model_catalog_json.h"
#include "tessera/util/ascii.h"
#include "tessera/util/utf8.h"

namespace tessera::codex {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 4> kShellTypes = {"local", "disabled", "unified_exec", "shell_command"};
constexpr std::array<std::string_view, 2> kVisibilities = {"list", "hide"};
constexpr std::array<std::string_view, 8> kEfforts = {"none", "minimal", "low", "medium",
                                                      "high", "xhigh",   "max", "ultra"};
constexpr std::array<std::string_view, 2> kTruncationModes = {"tokens", "bytes"};

template <std::size_t N>
bool text_in(const json* value, const std::array<std::string_view, N>& allowed) {
  if (!value || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

// Null when the key is absent, so one pointer test in the checks below refuses a missing member
// and a member of the wrong type alike.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_bool(const json* value) { return value && value->is_boolean(); }
bool is_text(const json* value) { return value && value->is_string(); }

// A JSON integer within the signed 64-bit range (nlohmann reads fractions and exponents as floats and values
// above the signed range as unsigned).
bool is_i64(const json* value) {
  if (!value || !value->is_number_integer()) return false;
  if (value->is_number_unsigned()) {
    // Example: 9223372036854775807 passes, while 9223372036854775808 (stored unsigned) is refused;
    // negative integers are stored signed and pass at the next line.
    return value->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return true;
}

bool is_u64(const json* value) {
  if (!value || !value->is_number_integer()) return false;
  // Any unsigned value passes, and a signed one only when it is not negative: -1 is refused, 0
  // passes.
  return value->is_number_unsigned() || value->get<std::int64_t>() >= 0;
}

// Whether the text holds a character that is not Unicode white space.
bool has_visible_char(std::string_view text) { return !util::trim_unicode_space(text).empty(); }

bool has_non_slug_byte(std::string_view text) {
  // The bytes of multi-byte UTF-8 characters fall outside every range here, so any non-ASCII text
  // counts as holding a non-slug byte.
  return std::any_of(text.begin(), text.end(), [](char c) {
    return !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
             c == '_');
  });
}

// Whether some element of `supported_reasoning_levels` breaks the rule: an object with a known `effort` text
// and a `description` text.
bool first_bad_reasoning_level(const json& levels) {
  // A non-array counts as broken; an empty array has no element to break the rule and passes.
  if (!levels.is_array()) return true;
  return std::any_of(levels.begin(), levels.end(), [](const json& level) {
    return !level.is_object() || !text_in(member(level, "effort"), kEfforts) || !is_text(member(level, "description"));
  });
}

bool model_slug_in_set(const json& entry, const std::unordered_set<std::string>& ids) {
  const json* slug = entry.is_object() ? member(entry, "slug") : nullptr;
  return is_text(slug) && ids.contains(slug->get_ref<const std::string&>());
}

std::string catalog_incompatible_error() { return kCatalogIncompatible; }

bool is_nonblank_text(const json* value) {
  return is_text(value) && has_visible_char(value->get_ref<const std::string&>());
}

bool entry_is_valid(const json& entry) {
  if (!entry.is_object()) return false;
  const json* slug = member(entry, "slug");
  if (!is_text(slug) || !is_valid_model_slug(slug->get_ref<const std::string&>())) return false;
  if (!is_nonblank_text(member(entry, "display_name"))) return false;
  if (!text_in(member(entry, "shell_type"), kShellTypes)) return false;
  if (!text_in(member(entry, "visibility"), kVisibilities)) return false;
  if (!is_bool(member(entry, "supported_in_api"))) return false;
  if (!is_i64(member(entry, "priority"))) return false;
  if (!is_bool(member(entry, "support_verbosity"))) return false;
  const json* levels = member(entry, "supported_reasoning_levels");
  if (!levels || first_bad_reasoning_level(*levels)) return false;
  const json* truncation = member(entry, "truncation_policy");
  if (!truncation || !truncation->is_object() || !text_in(member(*truncation, "mode"), kTruncationModes) ||
      !is_u64(member(*truncation, "limit"))) {
    return false;
  }
  const json* tools = member(entry, "experimental_supported_tools");
  if (!tools || !tools->is_array() ||
      !std::all_of(tools->begin(), tools->end(), [](const json& t) { return t.is_string(); })) {
    return false;
  }
  // Instructions come from `base_instructions` when it holds visible text; otherwise it may be
  // missing, null or a blank text, and `model_messages.instructions_template` must supply them
  // instead. Example: "" falls through to that check, while 5 refuses the entry.
  const json* base = member(entry, "base_instructions");
  if (is_nonblank_text(base)) return true;
  if (base && !base->is_null() && !base->is_string()) return false;  // neither missing nor a text
  const json* messages = member(entry, "model_messages");
  return messages && messages->is_object() && is_nonblank_text(member(*messages, "instructions_template"));
}

bool kept(const json& entry, const std::unordered_set<std::string>& seen) {
  if (entry["visibility"] != "list" || entry["supported_in_api"] != true) return false;
  // The words are searched in the lower-cased slug, so "GPT-Audio-1" is dropped; the repeat test
  // below uses the slug as written, so "Model-A" and "model-a" are both kept.
  const std::string lower = util::ascii_lower(entry["slug"].get<std::string>());
  for (const char* word : {"audio", "auto-review", "auto_review"}) {
    if (lower.find(word) != std::string::npos) return false;
  }
  return !seen.contains(entry["slug"].get<std::string>());
}

}  // namespace

std::string_view builtin_model_catalog() {
  return {reinterpret_cast<const char*>(embedded::kBuiltinModelCatalogJson),
          sizeof(embedded::kBuiltinModelCatalogJson)};
}

bool is_valid_model_slug(std::string_view slug) {
  // Example: "gpt-5.1" passes, "..-_" is refused at the next line for holding no letter or digit,
  // and a 161-byte slug is refused here.
  if (slug.empty() || slug.size() > 160 || has_non_slug_byte(slug)) return false;
  return std::any_of(slug.begin(), slug.end(), [](char c) { return c != '-' && c != '.' && c != '_'; });
}

util::Result<ModelCatalog> build_model_catalog(const json& answer) {
  // Entries are checked where they stand and only those kept are copied: an answer may hold values nested
  // too deep to copy safely.
  std::vector<const json*> candidates;
  json builtin;
  // The presence of `models` alone picks Codex's own form, even when `data` is present too; a
  // `models` that is not an array fails instead of falling back.
  if (answer.is_object() && answer.contains("models")) {
    const json& models = *member(answer, "models");
    if (!models.is_array()) return util::fail(catalog_incompatible_error());
    for (const json& entry : models) candidates.push_back(&entry);
  } else {
    const json* data = answer.is_object() ? member(answer, "data") : nullptr;
    if (!data || !data->is_array() || data->size() > kMaxCatalogEntries)
      return util::fail(catalog_incompatible_error());
    std::unordered_set<std::string> ids;
    for (const json& item : *data) {
      const json* id = item.is_object() ? member(item, "id") : nullptr;
      // Every id must be a valid slug, so one bad id fails the whole answer; repeated ids collapse
      // into one in the set.
      if (!is_text(id) || !is_valid_model_slug(id->get_ref<const std::string&>())) {
        return util::fail(catalog_incompatible_error());
      }
      ids.insert(id->get<std::string>());
    }
    // Parsed without exceptions: a parse failure yields a discarded value, which is not an object
    // and fails below. `builtin` outlives the candidate pointers into it, which stay in use until
    // the entries are copied.
    builtin = json::parse(builtin_model_catalog(), nullptr, false);
    const json* models = builtin.is_object() ? member(builtin, "models") : nullptr;
    if (!models || !models->is_array()) return util::fail(catalog_incompatible_error());
    // Candidates follow the built-in catalogue's order, not the order of `data`, and ids with no
    // built-in entry are simply not offered.
    for (const json& entry : *models) {
      if (model_slug_in_set(entry, ids)) candidates.push_back(&entry);
    }
  }
  if (candidates.size() > kMaxCatalogEntries) return util::fail(catalog_incompatible_error());

  // Every candidate is validated before any filtering, so an invalid entry fails the build even if
  // kept would have dropped it.
  for (const json* entry : candidates) {
    if (!entry_is_valid(*entry)) return util::fail(catalog_incompatible_error());
  }
  ModelCatalog catalog;
  std::unordered_set<std::string> seen;
  for (const json* entry : candidates) {
    if (!kept(*entry, seen)) continue;
    seen.insert((*entry)["slug"].get<std::string>());
    catalog.entries.push_back(*entry);
  }
  // A separate error from the incompatible one: the answer was understood but, for example, every
  // entry was hidden or not supported in the API.
  if (catalog.entries.empty()) return util::fail(kCatalogEmpty);
  return catalog;
}

bool catalog_has_model(const ModelCatalog& catalog, std::string_view slug) {
  // Slugs are read unchecked, relying on every entry having passed entry_is_valid; matching is
  // exact and case-sensitive.
  return std::any_of(catalog.entries.begin(), catalog.entries.end(),
                     [&](const json& entry) { return entry["slug"].get_ref<const std::string&>() == slug; });
}

bool catalog_model_supports_effort(const ModelCatalog& catalog, std::string_view slug, std::string_view effort) {
  for (const json& entry : catalog.entries) {
    // Only the first entry with the slug is examined; kept drops exact repeats, so there is at
    // most one. An unknown slug answers false.
    if (entry["slug"].get_ref<const std::string&>() != slug) continue;
    const json& levels = entry["supported_reasoning_levels"];
    return std::any_of(levels.begin(), levels.end(),
                       [&](const json& level) { return level["effort"].get_ref<const std::string&>() == effort; });
  }
  return false;
}

}  // namespace tessera::codex
