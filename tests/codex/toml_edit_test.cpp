/*
 * Checks the TOML editor by the exact text it produces. Each Case pairs a starting document with
 * one edit, wrapped as an Op closure, and the text expected afterwards. FormsTest runs open, then
 * the edit, then compares text, then reparses that text and checks that its meaning equals the
 * editor's own table. Other tests check several things: refused edits return false and leave the
 * text unchanged; every key of the sample files can be edited; open and parse_toml refuse nesting
 * past 64 levels; and same_toml compares meaning rather than form.
 */
#include "tessera/codex/toml_edit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace tessera::codex {
namespace {

using Op = std::function<bool(TomlEditor&)>;

// Captures the path by value, so the Case table can hold the edit until the parameterised test
// runs it. The Op returns the editor's own success flag.
Op remove(KeyPath path) {
  return [path](TomlEditor& e) { return e.remove(path); };
}
// Like remove, but both the path and the value are copied into the closure.
Op set(KeyPath path, TomlValue value) {
  return [path, value](TomlEditor& e) { return e.set(path, value); };
}
// Wraps put_table, which replaces or creates the whole table at the path with the given entries.
Op put(KeyPath path, TomlEntries entries) {
  return [path, entries](TomlEditor& e) { return e.put_table(path, entries); };
}

// Entries written by the put cases. The last one is an inline table, so it stays on its key's line
// and does not become a sub-table.
const TomlEntries kProvider = {{"name", std::string("Relay")},
                               {"wire_api", std::string("responses")},
                               {"http_headers", InlineTextTable{{{"x-h", "v"}}}}};
// The exact text put_table is expected to write for kProvider under model_providers.kovo. It is a
// header followed by the entries in their given order, each ending in a line break.
const char* const kProviderText =
    "[model_providers.kovo]\nname = \"Relay\"\nwire_api = \"responses\"\nhttp_headers = { x-h = \"v\" }\n";

// name labels failures and test names; after is compared byte for byte with the edited text.
struct Case {
  const char* name;
  std::string before;
  Op op;
  std::string after;
};

// Found by gtest when it prints a parameter, so a failing case shows its name instead of a byte
// dump of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FormsTest : public ::testing::TestWithParam<Case> {};

// The ASSERTs stop the case before a failed open is dereferenced, or before text is compared after
// a refused edit.
TEST_P(FormsTest, EditsOnlyWhatItMust) {
  const Case& c = GetParam();
  auto editor = TomlEditor::open(c.before);
  ASSERT_TRUE(editor) << c.name;
  ASSERT_TRUE(c.op(*editor)) << c.name;
  EXPECT_EQ(editor->text(), c.after) << c.name;
  // The result means what the editor says it means.
  auto reparsed = parse_toml(editor->text());
  ASSERT_TRUE(reparsed);
  // Ties the exact text to the editor's model: writing the right bytes is not enough if the editor
  // believes the document means something else.
  EXPECT_TRUE(same_toml(*reparsed, editor->table()));
}

// Places the provider block between two fragments. For example, with_provider("", "\n[p]\n") gives
// kProviderText, a blank line, then [p].
std::string with_provider(const std::string& before, const std::string& after) {
  return before + kProviderText + after;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormsTest,
    ::testing::Values(
        // Plain keys: the comment above stays, the line with its trailing comment goes.
        Case{"plain key", "# chosen model\nmodel = \"gpt-5.5\" # mine\napproval_policy = \"never\"\n",
             remove({"model"}), "# chosen model\napproval_policy = \"never\"\n"},
        Case{"absent key", "a = 1 # x\n", remove({"model"}), "a = 1 # x\n"},
        // A multi-line string whose lines look like TOML is one value.
        Case{"multi-line basic string", "model = \"\"\"\n[fake]\nx = \\\"\"\" \"\"\n\"\"\"\"\"\n[a]\nb = 1\n",
             remove({"model"}), "[a]\nb = 1\n"},
        Case{"multi-line literal string", "note = '''\nmodel = 'no'\n'''\nmodel = '''x'''''\nkeep = 1\n",
             remove({"model"}), "note = '''\nmodel = 'no'\n'''\nkeep = 1\n"},
        Case{"multi-line array with comments",
             "model_reasoning_effort = [\n  \"low\", # cheap\n  [\"]\", '#'],\n  { a = 1 },\n]\nx = 1\n",
             remove({"model_reasoning_effort"}), "x = 1\n"},
        Case{"date-time with a space", "when = 1979-05-27 07:32:00Z\nmodel = 'x'\n", remove({"model"}),
             "when = 1979-05-27 07:32:00Z\n"},
        // Dotted keys at the top level and inside a table.
        Case{"dotted keys", "model.name = 'x'\nkeep = 1\nmodel . size = 2\n", remove({"model"}), "keep = 1\n"},
        Case{"dotted key in a table", "[model_providers]\nkovo.name = 'x'\nother.name = 'y'\nkovo . base_url = 'z'\n",
             remove({"model_providers", "kovo"}), "[model_providers]\nother.name = 'y'\n"},
        // Tables, sub-tables and arrays of tables, also out of order; the gap they leave is closed.
        Case{"table with sub-tables out of order",
             "a = 1\n\n[model]\nx = 1\n\n[other]\ny = 2\n\n[model.sub]\nz = 3\n\n# tail\n", remove({"model"}),
             "a = 1\n\n[other]\ny = 2\n\n# tail\n"},
        Case{"array of tables", "[[model]]\nn = 1\n[[model]]\nn = 2\n[model.x]\nk = 1\n[keep]\n", remove({"model"}),
             "[keep]\n"},
        Case{"quoted header keys",
             "[ \"model_providers\" . 'kovo' ]\nname = "
             "'x'\n[model_providers.o]\n[\"model_providers\".\"k\\u006Fvo\".h]\nq=1\n",
             remove({"model_providers", "kovo"}), "[model_providers.o]\n"},
        // CRLF and a byte-order mark survive.
        Case{"crlf", "a = 1\r\nmodel = 'x'\r\n\r\n[t]\r\nb = 2\r\n", remove({"model"}),
             "a = 1\r\n\r\n[t]\r\nb = 2\r\n"},
        Case{"bom", "\xEF\xBB\xBFmodel = 'x'\n[t]\n", remove({"model"}), "\xEF\xBB\xBF[t]\n"},
        Case{"nan elsewhere", "x = nan\nmodel = 'x'\n", remove({"model"}), "x = nan\n"},

        // Setting: in place keeps the line, the comment and the key's place.
        Case{"set in place", "a = 1\nmodel_provider = 'openai'  # old\nb = 2\n",
             set({"model_provider"}, std::string("kovo")), "a = 1\nmodel_provider = \"kovo\"  # old\nb = 2\n"},
        Case{"set new top-level key after the last one", "a = 1\r\n\r\n[t]\r\nb = 2\r\n",
             set({"model_provider"}, std::string("kovo")),
             "a = 1\r\nmodel_provider = \"kovo\"\r\n\r\n[t]\r\nb = 2\r\n"},
        Case{"set first top-level key", "\xEF\xBB\xBF[t]\nb = 2\n", set({"model_provider"}, std::string("kovo")),
             "\xEF\xBB\xBFmodel_provider = \"kovo\"\n\n[t]\nb = 2\n"},
        Case{"set into empty document", "", set({"model_provider"}, std::string("kovo")),
             "model_provider = \"kovo\"\n"},
        Case{"set over a table", "[model_provider]\nx = 1\n\n[t]\n", set({"model_provider"}, std::string("kovo")),
             "model_provider = \"kovo\"\n\n[t]\n"},
        Case{"set escapes", "", set({"k"}, std::string("a\"b\\c\x01")), "k = \"a\\\"b\\\\c\\u0001\"\n"},
        Case{"set in a table section", "[features]\n  web_search = true\n\n[x]\n",
             set({"features", "image_generation"}, true),
             "[features]\n  web_search = true\n  image_generation = true\n\n[x]\n"},
        Case{"set in an empty table section", "[features]\n[x]\n", set({"features", "image_generation"}, true),
             "[features]\nimage_generation = true\n[x]\n"},
        Case{"set replaces in a table", "[features]\nimage_generation = \"no\" # was off\n",
             set({"features", "image_generation"}, true), "[features]\nimage_generation = true # was off\n"},
        Case{"set beside dotted keys", "features.web = true\n[x]\ny = 1\n", set({"features", "image_generation"}, true),
             "features.web = true\nfeatures.image_generation = true\n[x]\ny = 1\n"},
        Case{"set over a sub-table", "[features]\na = 1\n[features.image_generation]\nq = 1\n",
             set({"features", "image_generation"}, true), "[features]\na = 1\nimage_generation = true\n"},
        Case{"set under an implicit table", "[features.sub]\nq = 1\n", set({"features", "image_generation"}, true),
             "[features.sub]\nq = 1\n\n[features]\nimage_generation = true\n"},
        Case{"set under a missing table, no final line break", "a = 1", set({"features", "image_generation"}, true),
             "a = 1\n\n[features]\nimage_generation = true\n"},

        // Whole tables.
        Case{"put in place of the old table", "[model_providers.kovo]\nname = 'old'\nextra = [\n 1,\n]\n\n[p]\n",
             put({"model_providers", "kovo"}, kProvider), with_provider("", "\n[p]\n")},
        Case{"put over scattered definitions",
             "[model_providers]\nkovo.env_key = 'E'\n\n[x]\n\n[model_providers.kovo.http_headers]\nA = 'b'\n\n[y]\n",
             put({"model_providers", "kovo"}, kProvider), with_provider("[model_providers]\n\n[x]\n\n", "\n[y]\n")},
        Case{"put after the parent's last table", "[model_providers.openai]\nname = 'o'\n\n[profiles.p]\nm = 1\n",
             put({"model_providers", "kovo"}, kProvider),
             with_provider("[model_providers.openai]\nname = 'o'\n\n", "\n[profiles.p]\nm = 1\n")},
        Case{"put under a dotted parent", "model_providers.openai.name = 'o'\n",
             put({"model_providers", "kovo"}, kProvider), with_provider("model_providers.openai.name = 'o'\n\n", "")},
        Case{"put into an empty document", "", put({"model_providers", "kovo"}, kProvider), kProviderText},
        Case{"put at the end without final line break", "# only a comment", put({"model_providers", "kovo"}, kProvider),
             with_provider("# only a comment\n\n", "")}),
    [](const ::testing::TestParamInfo<Case>& info) {
      // gtest accepts only letters, digits and underscores in parameter names, so every other
      // character becomes '_', as in "set in place" to "set_in_place". The unsigned char cast
      // keeps isalnum defined for bytes above 127.
      std::string name = info.param.name;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// Each refused edit must return false and leave the text byte for byte as it was. The refused
// edits are: a key inside an inline table, a key added to one, a put under a plain string, and a
// put under an array of tables.
TEST(TomlEditor, RefusesEditsItCannotMakeAndKeepsTheText) {
  struct Refused {
    std::string text;
    Op op;
  };
  const Refused cases[] = {
      {"model_providers = { kovo = { name = 'x' } }\n", remove({"model_providers", "kovo"})},
      {"features = { a = true }\n", set({"features", "image_generation"}, true)},
      {"model_providers = 'text'\n", put({"model_providers", "kovo"}, kProvider)},
      {"[[model_providers]]\nname = 'x'\n", put({"model_providers", "kovo"}, kProvider)},
      // Dropping the only sub-table of an implicit table would drop that table too: the check sees it.
      {"[model_providers.kovo]\nname = 'x'\n", remove({"model_providers", "kovo"})},
  };
  for (const auto& c : cases) {
    auto editor = TomlEditor::open(c.text);
    ASSERT_TRUE(editor);
    EXPECT_FALSE(c.op(*editor)) << c.text;
    EXPECT_EQ(editor->text(), c.text);
  }
}

// Depth-first: each key's path is pushed before the paths of its children. For example, "[a]\nb =
// 1" yields {a} then {a, b}. Only tables that are not inline are entered, so keys inside inline
// tables are not listed.
void collect_paths(const toml::table& table, const KeyPath& prefix, std::vector<KeyPath>& out) {
  for (const auto& [key, node] : table) {
    KeyPath path = prefix;
    path.emplace_back(key.str());
    out.push_back(path);
    if (const auto* sub = node.as_table(); sub && !sub->is_inline()) collect_paths(*sub, path, out);
  }
}

// Every key and table of every sample file, in whatever form it is written, can be set and replaced as a
// whole, and every top-level one removed.
TEST(TomlEditor, EditsEveryKeyOfTheSampleFiles) {
  // Reads the sample files from the codex/corpus directory under the test-data directory the build
  // defines.
  const auto corpus = std::filesystem::path(PATHWELL_TESTDATA_DIR) / "codex" / "corpus";
  for (const auto& file : std::filesystem::directory_iterator(corpus)) {
    auto editor = TomlEditor::open(tessera::testing::read_file(file.path()));
    ASSERT_TRUE(editor) << file.path();
    std::vector<KeyPath> paths;
    collect_paths(editor->table(), {}, paths);
    for (const auto& path : paths) {
      std::string name = file.path().filename().string();
      for (const auto& part : path) name += " " + part;
      // Each edit runs on a fresh copy of the opened editor, so edits never accumulate and every
      // path is tried against the unedited file.
      EXPECT_TRUE(TomlEditor(*editor).set(path, std::string("x"))) << name;
      EXPECT_TRUE(TomlEditor(*editor).put_table(path, kProvider)) << name;
      // Removal is expected to succeed only at the top level, since removing a nested key can be
      // refused, as in the last refused case above.
      if (path.size() == 1) {
        EXPECT_TRUE(TomlEditor(*editor).remove(path)) << name;
      }
    }
  }
}

TEST(TomlEditor, OpenRefusesInvalidToml) {
  // A key with no value, and the same table defined twice, are both invalid; an empty document is
  // valid.
  EXPECT_FALSE(TomlEditor::open("a = \n"));
  EXPECT_FALSE(TomlEditor::open("[a]\n[a]\n"));
  EXPECT_TRUE(TomlEditor::open(""));
  // Keys and headers nested far past any real configuration are refused before they are parsed: the
  // parser and the comparison of the editor both recurse once per level.
  std::string deep = "a";
  // 35000 parts joined by dots, far past the 64-level limit checked below. The headers use the
  // first 40000 characters of this key.
  for (int i = 1; i < 35000; ++i) deep += ".a";
  EXPECT_FALSE(TomlEditor::open(deep + " = 1\n"));
  EXPECT_FALSE(TomlEditor::open("[" + deep.substr(0, 40000) + "]\n"));
  EXPECT_FALSE(TomlEditor::open("[" + deep.substr(0, 40000) + "]\nx = 1\n"));
}

// A document whose deepest value is reached through a header, a dotted key, inline tables that each hold
// a dotted key (the table and its key's dots are levels) and arrays. Header parts and keys are quoted with dots inside,
// which are no levels; the innermost value is a float, whose dot is none either.
struct Nesting {
  const char* name;
  int header_parts;
  bool array_header;  // [[...]]: its element is one level more
  int key_dots;
  int inline_tables;
  int arrays;
  int inline_key_dots = 1;
  // Sums every level on the way to the innermost value. Each inline table counts once itself plus
  // once per dot of its key. For example, "all of them" is 16 + 1 + 15 + 8 × 2 + 16 = 64, and the
  // last case is 60 + 60 + 30 × 61 = 1950.
  int levels() const { return header_parts + array_header + key_dots + inline_tables * (1 + inline_key_dots) + arrays; }
  // For header_parts 2, key_dots 1, inline_tables 1 and arrays 1, this writes ["h.x" . "h.x"],
  // then k.'k.x' = { a."b.c" = [1.5] }. That is 2 + 1 + 2 + 1 = 6 levels.
  std::string text() const {
    std::string out;
    if (header_parts > 0) {
      std::string path;
      for (int i = 0; i < header_parts; ++i) path += std::string(i ? " . " : "") + "\"h.x\"";
      out += array_header ? "[[" + path + "]]\n" : "[" + path + "]\n";
    }
    out += "k";
    for (int i = 0; i < key_dots; ++i) out += ".'k.x'";
    out += " = ";
    std::string inline_key = "a";
    for (int i = 0; i < inline_key_dots; ++i) inline_key += ".\"b.c\"";
    for (int i = 0; i < inline_tables; ++i) out += "{ " + inline_key + " = ";
    // Brackets are balanced on both sides of the float, so the arrays nest inside the innermost
    // inline table.
    out += std::string(arrays, '[') + "1.5" + std::string(arrays, ']');
    for (int i = 0; i < inline_tables; ++i) out += " }";
    return out + "\n";
  }
};

TEST(TomlEditor, NestingCountsHeadersKeysInlineTablesAndArraysTogether) {
  const Nesting cases[] = {
      {"header", 64, false, 0, 0, 0},
      {"header of an array of tables", 63, true, 0, 0, 0},
      {"dotted key", 0, false, 64, 0, 0},
      {"inline tables with dotted keys", 0, false, 0, 32, 0},
      {"arrays", 0, false, 0, 0, 64},
      {"all of them", 16, true, 15, 8, 16},
      {"each within the limit, 80 together", 20, false, 20, 10, 20},
      {"long header and key, inline tables of long dotted keys", 60, false, 60, 30, 0, 60},
  };
  // Each case is taken by value because a case at the limit gets one more array added below.
  for (Nesting c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.levels()) + " levels");
    // The parser and open must agree with the count: a document is accepted exactly when it has at
    // most 64 levels.
    EXPECT_EQ(parse_toml(c.text()).has_value(), c.levels() <= 64);
    EXPECT_EQ(TomlEditor::open(c.text()).has_value(), c.levels() <= 64);
    // Cases sitting exactly at 64 are pushed to 65 to show that the limit is inclusive and sharp.
    if (c.levels() == 64) {
      ++c.arrays;  // one more level
      EXPECT_FALSE(parse_toml(c.text())) << "65 levels";
    }
  }
}

// chain(n) writes n array-of-tables headers, the last with n parts. Each part counts twice, so
// chain(32) is 64 levels and chain(33) is 66.
TEST(TomlEditor, NestingThroughArraysOfTablesIsMeasuredOnTheDocument) {
  // [[h]], [[h.h]], [[h.h.h]], ...: every part of the last header stands for an array and its element.
  const auto chain = [](int parts) {
    std::string out;
    std::string path = "h";
    for (int i = 0; i < parts; ++i, path += ".h") out += "[[" + path + "]]\n";
    return out;
  };
  EXPECT_TRUE(parse_toml(chain(32)));   // 64 levels
  EXPECT_FALSE(parse_toml(chain(33)));  // 66
  // A plain header placed after a long chain is measured through the arrays its parts pass through
  // in the document, not by the header's own text.
  EXPECT_FALSE(
      parse_toml(chain(40) + "[h.h.h.h.h.h.h.h.h.h.h.h.h.h.h.h.h.h.h.h.h.h.h.h.h.h.h.h.h.h.h.h.h.h.h.h.h.h.h.h.x]\n"));
}

// a and b differ because b lacks x and has an extra table x2. a and d match although t is written
// inline in one and as a dotted key in the other, and nan matches nan. Zero and negative zero
// differ, and so do an integer and a float of equal value.
TEST(SameToml, ComparesMeaningNotForm) {
  auto a = parse_toml("x = nan\nt = { a = 1 }\nd = 1979-05-27\n");
  auto b = parse_toml("d = 1979-05-27\n[t]\na = 1\n# c\n[x2]\n");
  auto c = parse_toml("x = nan\n[t]\na = 1\nd = 1979-05-27\n");
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(same_toml(*a, *b));
  auto d = parse_toml("t.a = 1\nx = nan\nd = 1979-05-27\n");
  ASSERT_TRUE(d);
  EXPECT_TRUE(same_toml(*a, *d));
  EXPECT_FALSE(same_toml(*parse_toml("x = 0.0"), *parse_toml("x = -0.0")));
  EXPECT_FALSE(same_toml(*parse_toml("x = 1"), *parse_toml("x = 1.0")));
}

}  // namespace
}  // namespace tessera::codex
