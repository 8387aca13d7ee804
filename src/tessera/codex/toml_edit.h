// A small format-preserving editor for Codex's config.toml. It works on the file's own bytes: every edit
// replaces, removes or inserts whole lines or one value's text, so comments, blank lines, key order, quoting,
// line endings and a byte-order mark outside the edited spots stay exactly as they were. toml++ is the judge
// of what the text means: the document is parsed before editing, and after every edit the new text is
// parsed again and compared with the document the edit was meant to produce; an edit whose result differs
// is dropped and reported as failed, leaving the editor's text unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <toml++/toml.h>

namespace tessera::codex {

using KeyPath = std::vector<std::string>;

// A value the editor writes: a boolean, a text, or an inline table of texts.
struct InlineTextTable {
  std::vector<std::pair<std::string, std::string>> entries;
};
using TomlValue = std::variant<bool, std::string, InlineTextTable>;
using TomlEntries = std::vector<std::pair<std::string, TomlValue>>;

// Parses TOML text with toml++ without letting its exception out. Empty when the text is not valid TOML or
// nests deeper than any real configuration: more than 64 tables and arrays one inside the other, whether
// made by headers, dotted keys, inline tables or arrays (a text that surely goes deeper is refused before
// it is parsed).
std::optional<toml::table> parse_toml(std::string_view text);

// Whether two parsed nodes mean the same: same kinds, same keys, same values (NaN equals NaN, -0.0 and 0.0
// differ). Formatting flags and whether a table is written inline are not compared.
bool same_toml(const toml::node& a, const toml::node& b);

class TomlEditor {
 public:
  // Empty when `text` is not valid TOML.
  static std::optional<TomlEditor> open(std::string text);

  const std::string& text() const { return text_; }
  // The parsed document as the current text stands.
  const toml::table& table() const { return table_; }
  // The node at `path` (tables only are walked through), or null.
  const toml::node* find(const KeyPath& path) const;

  // Removes the key at `path` with everything under it, in whatever form it is written (a plain key, a
  // dotted key, a table header with its body, sub-tables, array-of-tables elements). Nothing to remove is a
  // success that leaves the text alone.
  [[nodiscard]] bool remove(const KeyPath& path);
  // Sets the key at `path` to `value`. A key written as `key = value` keeps its place and its line and only
  // its value text changes; otherwise whatever stood at `path` is removed and the key is added at the end of
  // its parent table (top-level keys after the last top-level key; a missing parent table is created).
  [[nodiscard]] bool set(const KeyPath& path, const TomlValue& value);
  // Replaces whatever stands at `path` by a standard table `[path]` holding `entries` in order. The table
  // takes the place of the old one when that was written as a table header, else it follows the last
  // table of its parent, else it ends the document.
  [[nodiscard]] bool put_table(const KeyPath& path, const TomlEntries& entries);

 private:
  TomlEditor(std::string text, toml::table table) : text_(std::move(text)), table_(std::move(table)) {}
  bool commit(std::string edited, const toml::table& intended);

  std::string text_;
  toml::table table_;
};

}  // namespace tessera::codex
