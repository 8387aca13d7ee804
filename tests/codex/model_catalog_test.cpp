/*
 * Checks build_model_catalog on two answer shapes: a "data" list of ids, matched against the
 * built-in catalogue, and a "models" array whose entries are validated one by one. Any malformed
 * entry, even a hidden one, refuses the whole answer with kCatalogIncompatible. A well-formed
 * answer that leaves no usable model fails with kCatalogEmpty. The helpers build a fully valid
 * entry, so each case changes one field and shows which rule refused it. The effort, lookup and
 * slug queries on the resulting catalogue are tested too.
 */
#include "tessera/codex/model_catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessera::codex {
namespace {

using nlohmann::json;

// The texts the user reads, spelled out: a changed text fails these tests.
constexpr const char* kCatalogEmpty = "此密钥没有可供Codex选择的兼容模型，未修改配置；请核对分组或联系云栈支持";
// Incompatible covers shape and field errors; the empty message is only for well-formed answers
// that keep nothing.
constexpr const char* kCatalogIncompatible = "模型目录格式不兼容，未修改Codex配置；请联系云栈支持";

// Every required key holds a valid value, with visibility "list" unless given. The efforts are low
// and high. "unread_key" is a key the validator does not check; AcceptedEdgesOfTheRules expects it
// to be carried into the catalogue unchanged.
json entry(const std::string& slug, const std::string& visibility = "list") {
  return json{{"slug", slug},
              {"display_name", slug},
              {"shell_type", "unified_exec"},
              {"visibility", visibility},
              {"supported_in_api", true},
              {"priority", 1},
              {"support_verbosity", false},
              {"supported_reasoning_levels",
               json::array({{{"effort", "low"}, {"description", ""}}, {{"effort", "high"}, {"description", "deep"}}})},
              {"truncation_policy", {{"mode", "tokens"}, {"limit", 10000}}},
              {"experimental_supported_tools", json::array()},
              {"base_instructions", "Be helpful."},
              {"unread_key", {{"kept", true}}}};
}

json models(std::vector<json> entries) { return json{{"models", std::move(entries)}}; }

// Builds an answer in the list-of-models shape: an object "list" whose "data" holds {id, object,
// owned_by} records.
json id_list(const std::vector<std::string>& ids) {
  json list = json::array();
  for (const auto& id : ids) list.push_back({{"id", id}, {"object", "model"}, {"owned_by", "openai"}});
  return json{{"object", "list"}, {"data", list}};
}

// Slugs of the kept entries, in catalogue order.
std::vector<std::string> slugs(const ModelCatalog& catalog) {
  std::vector<std::string> out;
  for (const auto& e : catalog.entries) out.push_back(e["slug"]);
  return out;
}

TEST(ModelCatalog, BuiltinCatalogueHoldsTheKnownModelsAndPassesItsOwnChecks) {
  const json builtin = json::parse(builtin_model_catalog());
  std::vector<std::string> all;
  for (const auto& e : builtin["models"]) all.push_back(e["slug"]);
  EXPECT_EQ(all, (std::vector<std::string>{"gpt-6-astra", "gpt-6.1-sol", "gpt-6-sol", "gpt-6-luna", "gpt-5.6-sol",
                                           "gpt-5.6-terra", "gpt-5.6-luna", "gpt-daybreak-blue-latest",
                                           "gpt-daybreak-red-latest", "gpt-5.5", "codex-auto-review"}));
  // Every id asked for: only the eight listed models come out, in the catalogue's order.
  auto catalog = build_model_catalog(id_list(all));
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(slugs(*catalog), (std::vector<std::string>{"gpt-6-astra", "gpt-6.1-sol", "gpt-6-sol", "gpt-6-luna",
                                                       "gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna", "gpt-5.5"}));
  // Effort support is read from the copied built-in entries: gpt-5.5 lists xhigh but not max, and
  // only gpt-6-astra of these two lists ultra.
  EXPECT_TRUE(catalog_model_supports_effort(*catalog, "gpt-5.5", "xhigh"));
  EXPECT_FALSE(catalog_model_supports_effort(*catalog, "gpt-5.5", "max"));
  EXPECT_TRUE(catalog_model_supports_effort(*catalog, "gpt-6-astra", "ultra"));
  EXPECT_FALSE(catalog_model_supports_effort(*catalog, "gpt-6-luna", "ultra"));
}

TEST(ModelCatalog, ListFormIsMatchedAgainstTheBuiltinCatalogue) {
  // The duplicate gpt-5.5 collapses, and the output follows catalogue order: the request gpt-5.5,
  // gpt-6-astra, gpt-5.5 yields gpt-6-astra, gpt-5.5.
  auto two = build_model_catalog(id_list({"gpt-5.5", "gpt-6-astra", "gpt-5.5"}));
  ASSERT_TRUE(two);
  EXPECT_EQ(slugs(*two), (std::vector<std::string>{"gpt-6-astra", "gpt-5.5"}));
  EXPECT_EQ(two->entries[0], json::parse(builtin_model_catalog())["models"][0]);  // kept whole

  // Unknown ids, codex-auto-review alone (which is never kept) and an empty list all give the
  // empty message. A slash-prefixed id refuses the whole list even next to a valid id, as do a
  // numeric id and a bare string in place of a record.
  EXPECT_EQ(build_model_catalog(id_list({"some-model"})).error(), kCatalogEmpty);
  EXPECT_EQ(build_model_catalog(id_list({"codex-auto-review"})).error(), kCatalogEmpty);
  EXPECT_EQ(build_model_catalog(id_list({})).error(), kCatalogEmpty);
  EXPECT_EQ(build_model_catalog(id_list({"gpt-5.5", "openai/gpt-5.5"})).error(), kCatalogIncompatible);
  EXPECT_EQ(build_model_catalog(json{{"data", json::array({{{"id", 5}}})}}).error(), kCatalogIncompatible);
  EXPECT_EQ(build_model_catalog(json{{"data", json::array({"gpt-5.5"})}}).error(), kCatalogIncompatible);

  // 512 ids pass and 513 are refused, even though all are the same id, so the count is checked
  // before duplicates collapse.
  std::vector<std::string> many(512, "gpt-5.5");
  EXPECT_TRUE(build_model_catalog(id_list(many)));
  many.push_back("gpt-5.5");
  EXPECT_EQ(build_model_catalog(id_list(many)).error(), kCatalogIncompatible);
}

// Arrays nested `depth` deep, built without recursion.
json nested_arrays(std::size_t depth) { return json::parse(std::string(depth, '[') + std::string(depth, ']')); }

TEST(ModelCatalog, AnswerShapes) {
  EXPECT_EQ(build_model_catalog(models({})).error(), kCatalogEmpty);
  // Entries are checked where they stand: one nested far too deep to copy is refused like any other.
  json deep_entry = models({entry("good")});
  deep_entry["models"].push_back(nested_arrays(100000));
  EXPECT_EQ(build_model_catalog(deep_entry).error(), kCatalogIncompatible);
  // Deep nesting inside one field of an otherwise valid entry is refused in the same way.
  json deep_slug = entry("bad");
  deep_slug["slug"] = nested_arrays(100000);
  json deep_slug_answer = models({entry("good")});
  deep_slug_answer["models"].push_back(std::move(deep_slug));
  EXPECT_EQ(build_model_catalog(deep_slug_answer).error(), kCatalogIncompatible);
  // A present but null "models" key is refused rather than ignored in favour of the valid "data"
  // list.
  json null_models = id_list({"gpt-5.5"});
  null_models["models"] = nullptr;
  EXPECT_EQ(build_model_catalog(null_models).error(), kCatalogIncompatible);
  // Answers that are an array, a string, an object with neither key, or an object whose "data" is
  // not an array are all refused.
  for (const json& answer : {json::array(), json("x"), json::object(), json{{"data", json::object()}}}) {
    EXPECT_EQ(build_model_catalog(answer).error(), kCatalogIncompatible) << answer.dump();
  }
  // 513 entries are refused and 512 accepted. All of them share the slug "m" and only one
  // survives, so the limit counts raw entries.
  std::vector<json> many(513, entry("m"));
  EXPECT_EQ(build_model_catalog(models(many)).error(), kCatalogIncompatible);
  many.pop_back();
  auto ok = build_model_catalog(models(many));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->entries.size(), 1u);
}

// Each case sets one field, by JSON pointer, in an entry marked "hide" and pairs it with a good
// entry. Because the answer is refused, hidden entries are validated too, and a single bad one
// spoils the rest. Priority must be an integer within i64, so 1.0, 1e2 and 2^63 fail. The limit
// must be a non-negative integer. Effort names are case-sensitive. Slugs stop at 160 characters.
TEST(ModelCatalog, OneBadEntryRefusesTheWholeAnswer) {
  struct Bad {
    const char* what;
    json::json_pointer where;
    json value;
  };
  const Bad cases[] = {
      {"fractional priority", json::json_pointer("/priority"), 1.0},
      {"exponent priority", json::json_pointer("/priority"), json::parse("1e2")},
      {"priority above i64", json::json_pointer("/priority"), json::parse("9223372036854775808")},
      {"negative limit", json::json_pointer("/truncation_policy/limit"), -1},
      {"fractional limit", json::json_pointer("/truncation_policy/limit"), 2.5},
      {"truncation mode", json::json_pointer("/truncation_policy/mode"), "lines"},
      {"effort case", json::json_pointer("/supported_reasoning_levels/0/effort"), "Medium"},
      {"effort description", json::json_pointer("/supported_reasoning_levels/1/description"), nullptr},
      {"level not object", json::json_pointer("/supported_reasoning_levels/1"), "high"},
      {"levels not array", json::json_pointer("/supported_reasoning_levels"), json::object()},
      {"long slug", json::json_pointer("/slug"), std::string(161, 'a')},
      {"dots slug", json::json_pointer("/slug"), "..."},
      {"blank display name", json::json_pointer("/display_name"), " \t\u3000\u00a0"},
      {"shell type", json::json_pointer("/shell_type"), "bash"},
      {"visibility", json::json_pointer("/visibility"), "hidden"},
      {"supported_in_api text", json::json_pointer("/supported_in_api"), "true"},
      {"support_verbosity null", json::json_pointer("/support_verbosity"), nullptr},
      {"tool not text", json::json_pointer("/experimental_supported_tools"), json::array({1})},
      {"blank instructions", json::json_pointer("/base_instructions"), "  \n"},
      {"instructions number", json::json_pointer("/base_instructions"), 5},
  };
  for (const auto& c : cases) {
    json bad = entry("bad", "hide");  // hidden entries are checked too
    bad[c.where] = c.value;
    EXPECT_EQ(build_model_catalog(models({entry("good"), bad})).error(), kCatalogIncompatible) << c.what;
  }
  // Removes each required key in turn. base_instructions is required here only because entry() has
  // no model_messages template; see AcceptedEdgesOfTheRules.
  for (const char* key :
       {"slug", "display_name", "shell_type", "visibility", "supported_in_api", "priority", "support_verbosity",
        "supported_reasoning_levels", "truncation_policy", "experimental_supported_tools", "base_instructions"}) {
    json bad = entry("bad");
    bad.erase(key);
    EXPECT_EQ(build_model_catalog(models({bad})).error(), kCatalogIncompatible) << key;
  }
}

TEST(ModelCatalog, AcceptedEdgesOfTheRules) {
  // Accepts, at the edges: an empty levels list (after which no effort is supported), the i64
  // minimum priority, the u64 maximum limit, a display name that is a full-width space followed by
  // a visible character, and missing base_instructions when model_messages supplies an
  // instructions_template.
  json e = entry("a_1");
  e["supported_reasoning_levels"] = json::array();
  e["priority"] = -9223372036854775807LL - 1;
  e["truncation_policy"]["limit"] = json::parse("18446744073709551615");
  e["display_name"] = "\u3000x";
  e.erase("base_instructions");
  e["model_messages"] = {{"instructions_template", "Template."}};
  auto catalog = build_model_catalog(models({e}));
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(catalog->entries[0]["unread_key"], (json{{"kept", true}}));
  EXPECT_FALSE(catalog_model_supports_effort(*catalog, "a_1", "low"));

  // Blank base_instructions is accepted when a template is present, unlike the "blank
  // instructions" case, which has none.
  json blank_base = entry("b");
  blank_base["base_instructions"] = " ";
  blank_base["model_messages"] = {{"instructions_template", "T"}};
  EXPECT_TRUE(build_model_catalog(models({blank_base})));
}

TEST(ModelCatalog, KeepRules) {
  json second = entry("dup");
  second["supported_reasoning_levels"] = json::array({{{"effort", "max"}, {"description", ""}}});
  json not_api = entry("offline");
  not_api["supported_in_api"] = false;
  // The audio, auto-review and not-in-API entries are valid but dropped without refusing the
  // answer. Of the three "dup" entries, the third, which lists only max, does not answer effort
  // queries.
  auto catalog =
      build_model_catalog(models({entry("dup", "hide"), entry("dup"), second, entry("GPT-Audio-Mini"),
                                  entry("codex-auto-review"), entry("x-AUTO_REVIEW"), not_api, entry("gpt-5.5")}));
  ASSERT_TRUE(catalog);
  EXPECT_EQ(slugs(*catalog), (std::vector<std::string>{"dup", "gpt-5.5"}));
  EXPECT_TRUE(catalog_model_supports_effort(*catalog, "dup", "high"));  // the first "dup" answers
  EXPECT_FALSE(catalog_model_supports_effort(*catalog, "dup", "max"));
  EXPECT_TRUE(catalog_has_model(*catalog, "gpt-5.5"));
  // Model lookup is case-sensitive.
  EXPECT_FALSE(catalog_has_model(*catalog, "GPT-5.5"));
  EXPECT_FALSE(catalog_model_supports_effort(*catalog, "missing", "low"));
}

TEST(ModelCatalog, SlugRule) {
  // A slug is 1 to 160 ASCII letters, digits, '.', '-' and '_'. A slug made only of dots, dashes
  // and underscores is refused, as are spaces, slashes, colons and non-ASCII letters.
  EXPECT_TRUE(is_valid_model_slug("a"));
  EXPECT_TRUE(is_valid_model_slug("gpt-5.5_x"));
  EXPECT_TRUE(is_valid_model_slug(std::string(160, '9')));
  for (const char* bad : {"", ".", "-", "_._", "a b", "a/b", "é", "a:b"}) EXPECT_FALSE(is_valid_model_slug(bad)) << bad;
  EXPECT_FALSE(is_valid_model_slug(std::string(161, 'a')));
}

}  // namespace
}  // namespace tessera::codex
