#include "tessera/codex/toml_edit.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tessera/util/ascii.h"
#include "tessera/util/utf8.h"

namespace tessera::codex {
namespace {

// ---------------------------------------------------------------------------------------------------------
// Layout: where each table header and each key/value line of the document stands. Values are only skipped
// over (their meaning comes from toml++); keys are decoded so that paths can be compared.

struct Statement {
  std::size_t line_begin = 0;   // start of the line holding the key (indentation included)
  std::size_t value_begin = 0;  // the value's text
  std::size_t value_end = 0;
  std::size_t end = 0;      // after the line break that ends the statement (or the end of the text)
  KeyPath path;             // full path: the table header's path followed by the (dotted) key
  std::size_t section = 0;  // index into Layout::sections
  std::string indent;
};

struct Section {
  KeyPath path;                 // empty for the top level
  bool array = false;           // [[path]]
  std::size_t line_begin = 0;   // start of the header line
  std::size_t header_end = 0;   // after the header line's line break
  std::size_t content_end = 0;  // after the last statement of the section, else header_end
  std::size_t statements = 0;
};

struct Layout {
  std::size_t body_begin = 0;  // after a byte-order mark
  std::string newline = "\n";
  std::vector<Section> sections;  // [0] is the top level
  std::vector<Statement> statements;
};

bool starts_with(const KeyPath& path, const KeyPath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  std::optional<Layout> scan() {
    Layout layout;
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
    layout.body_begin = i_;
    if (auto lf = s_.find('\n'); lf != std::string_view::npos && lf > 0 && s_[lf - 1] == '\r') {
      layout.newline = "\r\n";
    }
    layout.sections.push_back(Section{{}, false, i_, i_, i_, 0});
    while (i_ < s_.size()) {
      const std::size_t line_begin = i_;
      skip_ws();
      if (eof()) break;
      if (at_newline()) {
        skip_newline();
        continue;
      }
      if (s_[i_] == '#') {
        if (!end_of_line()) return std::nullopt;
        continue;
      }
      if (s_[i_] == '[') {
        Section section;
        section.array = i_ + 1 < s_.size() && s_[i_ + 1] == '[';
        i_ += section.array ? 2 : 1;
        if (!key(section.path)) return std::nullopt;
        skip_ws();
        if (!expect(']') || (section.array && !expect(']'))) return std::nullopt;
        if (!end_of_line()) return std::nullopt;
        section.line_begin = line_begin;
        section.header_end = section.content_end = i_;
        layout.sections.push_back(std::move(section));
        continue;
      }
      Statement st;
      st.line_begin = line_begin;
      st.indent = std::string(s_.substr(line_begin, i_ - line_begin));
      st.section = layout.sections.size() - 1;
      Section& section = layout.sections.back();
      st.path = section.path;
      if (!key(st.path)) return std::nullopt;
      skip_ws();
      if (!expect('=')) return std::nullopt;
      skip_ws();
      st.value_begin = i_;
      if (!value()) return std::nullopt;
      st.value_end = i_;
      if (!end_of_line()) return std::nullopt;
      st.end = i_;
      section.content_end = i_;
      ++section.statements;
      layout.statements.push_back(std::move(st));
    }
    return layout;
  }

 private:
  bool eof() const { return i_ >= s_.size(); }
  bool at(std::string_view text) const { return s_.substr(i_, text.size()) == text; }
  bool at_newline() const { return !eof() && (s_[i_] == '\n' || at("\r\n")); }
  void skip_newline() { i_ += s_[i_] == '\n' ? 1 : 2; }
  void skip_ws() {
    while (!eof() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  void skip_comment() {
    if (eof() || s_[i_] != '#') return;
    while (!eof() && !at_newline()) ++i_;
  }
  // White space, comments and line breaks (inside arrays and inline tables).
  void skip_blank() {
    for (;;) {
      skip_ws();
      skip_comment();
      if (!at_newline()) return;
      skip_newline();
    }
  }
  bool expect(char c) {
    if (eof() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool end_of_line() {
    skip_ws();
    skip_comment();
    if (eof()) return true;
    if (!at_newline()) return false;
    skip_newline();
    return true;
  }

  static bool is_bare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }

  bool key(KeyPath& out) {
    for (;;) {
      skip_ws();
      std::string part;
      if (!simple_key(part)) return false;
      out.push_back(std::move(part));
      skip_ws();
      if (eof() || s_[i_] != '.') return true;
      ++i_;
    }
  }

  bool simple_key(std::string& out) {
    if (eof()) return false;
    if (s_[i_] == '"') return basic_string(&out);
    if (s_[i_] == '\'') return literal_string(&out);
    const std::size_t begin = i_;
    while (!eof() && is_bare(s_[i_])) ++i_;
    if (i_ == begin) return false;
    out.assign(s_.substr(begin, i_ - begin));
    return true;
  }

  // A one-line basic string; decoded into `out` when given.
  bool basic_string(std::string* out) {
    ++i_;
    while (!eof() && !at_newline()) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c != '\\') {
        if (out) *out += c;
        ++i_;
        continue;
      }
      if (i_ + 1 >= s_.size()) return false;
      const char e = s_[i_ + 1];
      i_ += 2;
      if (!out) continue;
      switch (e) {
        case 'b':
          *out += '\b';
          break;
        case 't':
          *out += '\t';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'r':
          *out += '\r';
          break;
        case 'e':
          *out += '\x1B';
          break;
        case '"':
          *out += '"';
          break;
        case '\\':
          *out += '\\';
          break;
        case 'x':
        case 'u':
        case 'U': {
          const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          if (i_ + digits > s_.size()) return false;
          std::uint32_t cp = 0;
          for (std::size_t k = 0; k < digits; ++k) {
            const int d = util::hex_digit_value(s_[i_ + k]);
            if (d < 0) return false;
            cp = cp * 16 + static_cast<std::uint32_t>(d);
          }
          i_ += digits;
          if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
          util::append_utf8(*out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool literal_string(std::string* out) {
    const std::size_t begin = ++i_;
    while (!eof() && !at_newline()) {
      if (s_[i_] == '\'') {
        if (out) out->assign(s_.substr(begin, i_ - begin));
        ++i_;
        return true;
      }
      ++i_;
    }
    return false;
  }

  // A multi-line string opened by three `quote`s; up to two quotes may stand right before the closing three.
  bool multiline_string(char quote) {
    i_ += 3;
    while (!eof()) {
      if (quote == '"' && s_[i_] == '\\') {
        i_ += 2;
        continue;
      }
      if (s_[i_] == quote && i_ + 2 < s_.size() && s_[i_ + 1] == quote && s_[i_ + 2] == quote) {
        std::size_t run = 3;
        while (i_ + run < s_.size() && s_[i_ + run] == quote && run < 5) ++run;
        i_ += run;
        return true;
      }
      ++i_;
    }
    return false;
  }

  bool value() {
    if (eof()) return false;
    if (at("\"\"\"")) return multiline_string('"');
    if (at("'''")) return multiline_string('\'');
    const char c = s_[i_];
    if (c == '"') return basic_string(nullptr);
    if (c == '\'') return literal_string(nullptr);
    if (c == '[') return array();
    if (c == '{') return inline_table();
    return scalar();
  }

  bool array() {
    ++i_;
    for (;;) {
      skip_blank();
      if (expect(']')) return true;
      if (!value()) return false;
      skip_blank();
      if (expect(',')) continue;
      return expect(']');
    }
  }

  bool inline_table() {
    ++i_;
    skip_blank();
    if (expect('}')) return true;
    for (;;) {
      KeyPath ignored;
      if (!key(ignored)) return false;
      skip_ws();
      if (!expect('=')) return false;
      skip_ws();
      if (!value()) return false;
      skip_blank();
      if (expect(',')) {
        skip_blank();
        if (expect('}')) return true;
        continue;
      }
      return expect('}');
    }
  }

  static bool ends_scalar(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}' || c == '#';
  }

  // Numbers, booleans, dates and times. A date followed by one space and a time is one value.
  bool scalar() {
    const std::size_t begin = i_;
    while (!eof() && !ends_scalar(s_[i_])) ++i_;
    if (i_ == begin) return false;
    const std::string_view token = s_.substr(begin, i_ - begin);
    const bool is_date = token.size() == 10 && token[4] == '-' && token[7] == '-' && util::is_ascii_digit(token[0]) &&
                         util::is_ascii_digit(token[9]);
    if (is_date && i_ + 3 < s_.size() && s_[i_] == ' ' && util::is_ascii_digit(s_[i_ + 1]) &&
        util::is_ascii_digit(s_[i_ + 2]) && s_[i_ + 3] == ':') {
      ++i_;
      while (!eof() && !ends_scalar(s_[i_])) ++i_;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// ---------------------------------------------------------------------------------------------------------
// Rendering of what the editor writes.

bool bare_key(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::string render_string(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::string render_key(std::string_view key) { return bare_key(key) ? std::string(key) : render_string(key); }

std::string render_path(const KeyPath& path, std::size_t from = 0) {
  std::string out;
  for (std::size_t k = from; k < path.size(); ++k) {
    if (k > from) out += '.';
    out += render_key(path[k]);
  }
  return out;
}

std::string render_value(const TomlValue& value) {
  if (const bool* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (const std::string* s = std::get_if<std::string>(&value)) return render_string(*s);
  const auto& table = std::get<InlineTextTable>(value);
  if (table.entries.empty()) return "{}";
  std::string out = "{ ";
  for (std::size_t k = 0; k < table.entries.size(); ++k) {
    if (k > 0) out += ", ";
    out += render_key(table.entries[k].first) + " = " + render_string(table.entries[k].second);
  }
  return out + " }";
}

void insert_node(toml::table& table, const std::string& key, const TomlValue& value) {
  if (const bool* b = std::get_if<bool>(&value)) {
    table.insert_or_assign(key, *b);
  } else if (const std::string* s = std::get_if<std::string>(&value)) {
    table.insert_or_assign(key, *s);
  } else {
    toml::table inner;
    inner.is_inline(true);
    for (const auto& [k, v] : std::get<InlineTextTable>(value).entries) inner.insert_or_assign(k, v);
    table.insert_or_assign(key, std::move(inner));
  }
}

// Walks tables from the root; creates missing tables when asked. Null when a step is not a table.
toml::table* walk(toml::table& root, const KeyPath& path, std::size_t count, bool create) {
  toml::table* table = &root;
  for (std::size_t k = 0; k < count; ++k) {
    toml::node* next = table->get(path[k]);
    if (!next) {
      if (!create) return nullptr;
      next = &table->insert_or_assign(path[k], toml::table{}).first->second;
    }
    table = next->as_table();
    if (!table) return nullptr;
  }
  return table;
}

// ---------------------------------------------------------------------------------------------------------
// Edits on the text: non-overlapping replacements of byte ranges of the current text.

struct Edit {
  std::size_t begin;
  std::size_t end;
  std::string text;
};

std::optional<std::string> apply_edits(std::string_view text, std::vector<Edit> edits) {
  std::stable_sort(edits.begin(), edits.end(),
                   [](const Edit& a, const Edit& b) { return a.begin != b.begin ? a.begin < b.begin : a.end < b.end; });
  std::string out;
  std::size_t at = 0;
  for (const Edit& e : edits) {
    if (e.begin < at || e.end < e.begin || e.end > text.size()) return std::nullopt;
    out.append(text.substr(at, e.begin - at));
    out += e.text;
    at = e.end;
  }
  out.append(text.substr(at));
  return out;
}

bool blank_line_at(std::string_view text, std::size_t pos, std::size_t* next) {
  std::size_t k = pos;
  while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
  if (k < text.size() && text[k] == '\n') {
    *next = k + 1;
    return true;
  }
  if (k + 1 < text.size() && text[k] == '\r' && text[k + 1] == '\n') {
    *next = k + 2;
    return true;
  }
  return false;
}

// Whether the line before the line starting at `pos` is blank (the start of the document counts as blank).
bool blank_before(std::string_view text, std::size_t body_begin, std::size_t pos) {
  if (pos <= body_begin) return true;
  std::size_t k = pos - 1;  // the '\n' ending the previous line
  if (k > body_begin && text[k - 1] == '\r') --k;
  while (k > body_begin && (text[k - 1] == ' ' || text[k - 1] == '\t')) --k;
  return k == body_begin || text[k - 1] == '\n';
}

// Text inserted at `pos`: starts on a new line even when `pos` ends an unterminated last line.
std::string on_new_line(std::string_view text, const Layout& layout, std::size_t pos, std::string body) {
  if (pos > layout.body_begin && pos == text.size() && text.back() != '\n') return layout.newline + body;
  return body;
}

// Removal edits for everything at or under `path`. `keep_blank_after` names the header line of a section
// that gets new text in its place; the blank lines after other removed sections are dropped when a blank
// line or the document start precedes them, so removals leave no double gaps.
bool removal_edits(std::string_view text, const Layout& layout, const KeyPath& path, std::vector<Edit>& edits,
                   std::optional<std::size_t> keep_blank_after = std::nullopt) {
  std::vector<bool> section_removed(layout.sections.size(), false);
  for (std::size_t k = 1; k < layout.sections.size(); ++k) {
    const Section& s = layout.sections[k];
    if (!starts_with(s.path, path)) continue;
    section_removed[k] = true;
    std::size_t end = s.content_end;
    if (keep_blank_after != s.line_begin && blank_before(text, layout.body_begin, s.line_begin)) {
      std::size_t next = 0;
      while (blank_line_at(text, end, &next)) end = next;
    }
    edits.push_back(Edit{s.line_begin, end, {}});
  }
  for (const Statement& st : layout.statements) {
    if (section_removed[st.section]) continue;
    if (starts_with(st.path, path)) {
      edits.push_back(Edit{st.line_begin, st.end, {}});
    } else if (starts_with(path, st.path)) {
      return false;  // the path lies inside a value (an inline table): not edited in place
    }
  }
  return true;
}

const Section* first_removed_section(const Layout& layout, const KeyPath& path) {
  for (std::size_t k = 1; k < layout.sections.size(); ++k) {
    if (starts_with(layout.sections[k].path, path)) return &layout.sections[k];
  }
  return nullptr;
}

// Text for a new section appended at the end of the document, set off by one blank line.
Edit append_section(std::string_view text, const Layout& layout, const std::string& body) {
  std::string insert;
  if (text.size() > layout.body_begin) {
    if (text.back() != '\n') {
      insert += layout.newline + layout.newline;
    } else if (!blank_before(text, layout.body_begin, text.size())) {
      insert += layout.newline;
    }
  }
  insert += body;
  return Edit{text.size(), text.size(), std::move(insert)};
}

std::string section_text(const Layout& layout, const KeyPath& path, const TomlEntries& entries) {
  std::string out = "[" + render_path(path) + "]" + layout.newline;
  for (const auto& [key, value] : entries) out += render_key(key) + " = " + render_value(value) + layout.newline;
  return out;
}

}  // namespace

// -------------------------------------------------------------------------------------------------------------

namespace {

// Far deeper than any real configuration, far shallower than what exhausts a stack.
constexpr std::size_t kMaxTomlNesting = 64;

// The index of the last character of the string that opens at text[i] (or the end of the text).
std::size_t skip_string(std::string_view text, std::size_t i) {
  const char c = text[i];
  const bool multiline = text.substr(i, 3) == std::string_view(c == '"' ? "\"\"\"" : "'''");
  std::size_t j = i + (multiline ? 3 : 1);
  for (; j < text.size(); ++j) {
    if (c == '"' && text[j] == '\\') {
      ++j;
    } else if ((text[j] == c && (!multiline || text.substr(j, 3) == text.substr(i, 3))) ||
               (!multiline && text[j] == '\n')) {
      break;
    }
  }
  if (multiline) {
    // Up to two quotes of the text itself may come before the closing three.
    for (int extra = 0; extra < 2 && j + 3 < text.size() && text[j + 3] == c; ++extra) ++j;
    j = std::min(j + 2, text.size());
  }
  return j;
}

// Levels are counted below the root: every table and every array is one. "[a.b]" opens a table at level 2
// and "[[a.b]]" an element at level 3; "x.y = v" written in a table of level n puts v into a table of level
// n + 1; each array or inline table of a value is one level below what holds it, and dotted keys inside an
// inline table count as they do outside.
//
// Whether no table or array of the text stands deeper than kMaxTomlNesting by that count, in one pass
// before anything is parsed. The count never exceeds the document's real nesting; it falls short of it
// only where a header passes through arrays of tables ("[[a]]" then "[a.b]": b is at level 3), by at
// most one level per part of the header, so the parsed document is at most about twice as deep and
// parse_toml measures it exactly.
bool nesting_within_limit(std::string_view text) {
  struct Open {
    bool inline_table = false;  // else an array
    std::size_t level = 0;
  };
  std::vector<Open> open;       // arrays and inline tables not yet closed, innermost last
  std::size_t section = 0;      // level of the table the last header opened
  std::size_t base = 0;         // level of the table that the key being read is written in
  std::size_t dots = 0;         // dots of that key (or header) so far
  std::size_t value_level = 0;  // level of the table or array the value being read goes into
  bool in_key = true;           // reading a key, else a value (or what follows a header)
  bool in_header = false;
  std::size_t header_extra = 1;  // levels of a header beyond its dots: 1, or 2 for an array of tables
  bool line_start = true;        // at top level, nothing but blanks since the line began
  const auto enter = [&](bool inline_table) {
    const std::size_t level = (in_key ? base + dots : value_level) + 1;
    open.push_back({inline_table, level});
    in_key = inline_table;
    base = value_level = level;
    dots = 0;
    return level <= kMaxTomlNesting;
  };
  std::size_t i = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r') continue;
    const bool first_on_line = line_start && open.empty();
    line_start = false;
    switch (c) {
      case '"':
      case '\'':
        i = skip_string(text, i);
        break;
      case '#':
        while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
        break;
      case '\n':
        line_start = true;
        if (open.empty()) {
          in_key = true;
          in_header = false;
          base = section;
          dots = 0;
        }
        break;
      case '[':
        if (first_on_line) {
          in_header = true;
          header_extra = i + 1 < text.size() && text[i + 1] == '[' ? 2 : 1;
          if (header_extra == 2) ++i;
          dots = 0;
        } else if (!in_header && !enter(false)) {
          return false;
        }
        break;
      case '{':
        if (!in_header && !enter(true)) return false;
        break;
      case ']':
      case '}':
        if (in_header && c == ']') {
          if (header_extra == 2 && i + 1 < text.size() && text[i + 1] == ']') ++i;
          section = value_level = dots + header_extra;
          in_header = in_key = false;
        } else if (!open.empty()) {
          open.pop_back();
          in_key = false;  // a value ends here; a comma or the end of the line comes next
          value_level = open.empty() ? section : open.back().level;
        }
        break;
      case ',':
        if (!open.empty()) {
          in_key = open.back().inline_table;
          base = value_level = open.back().level;
          dots = 0;
        }
        break;
      case '=':
        if (in_key && !in_header) {
          in_key = false;
          value_level = base + dots;
        }
        break;
      case '.':
        if (in_header) {
          if (++dots + header_extra > kMaxTomlNesting) return false;
        } else if (in_key) {
          if (base + ++dots > kMaxTomlNesting) return false;
        }
        break;
      default:
        break;
    }
  }
  return true;
}

// Levels below `node` by the count above: one per table or array on the deepest path.
std::size_t levels_below(const toml::node& node) {
  std::size_t deepest = 0;
  if (const auto* table = node.as_table()) {
    for (const auto& [key, child] : *table) {
      deepest = std::max(deepest, (child.is_table() || child.is_array() ? 1 : 0) + levels_below(child));
    }
  } else if (const auto* array = node.as_array()) {
    for (const auto& child : *array) {
      deepest = std::max(deepest, (child.is_table() || child.is_array() ? 1 : 0) + levels_below(child));
    }
  }
  return deepest;
}

}  // namespace

std::optional<toml::table> parse_toml(std::string_view text) {
  if (!nesting_within_limit(text)) return std::nullopt;
  try {
    toml::table table = toml::parse(text);
    if (levels_below(table) > kMaxTomlNesting) return std::nullopt;
    return table;
  } catch (const toml::parse_error&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool same_toml(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case toml::node_type::table: {
      const auto& ta = *a.as_table();
      const auto& tb = *b.as_table();
      if (ta.size() != tb.size()) return false;
      for (const auto& [key, node] : ta) {
        const toml::node* other = tb.get(key.str());
        if (!other || !same_toml(node, *other)) return false;
      }
      return true;
    }
    case toml::node_type::array: {
      const auto& aa = *a.as_array();
      const auto& ab = *b.as_array();
      if (aa.size() != ab.size()) return false;
      for (std::size_t k = 0; k < aa.size(); ++k) {
        if (!same_toml(aa[k], ab[k])) return false;
      }
      return true;
    }
    case toml::node_type::string:
      return a.as_string()->get() == b.as_string()->get();
    case toml::node_type::integer:
      return a.as_integer()->get() == b.as_integer()->get();
    case toml::node_type::floating_point: {
      const double x = a.as_floating_point()->get();
      const double y = b.as_floating_point()->get();
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
    }
    case toml::node_type::boolean:
      return a.as_boolean()->get() == b.as_boolean()->get();
    case toml::node_type::date:
      return a.as_date()->get() == b.as_date()->get();
    case toml::node_type::time:
      return a.as_time()->get() == b.as_time()->get();
    case toml::node_type::date_time:
      return a.as_date_time()->get() == b.as_date_time()->get();
    case toml::node_type::none:
      return true;
  }
  return false;
}

std::optional<TomlEditor> TomlEditor::open(std::string text) {
  auto table = parse_toml(text);
  if (!table) return std::nullopt;
  return TomlEditor(std::move(text), std::move(*table));
}

const toml::node* TomlEditor::find(const KeyPath& path) const {
  if (path.empty()) return &table_;
  const toml::table* table = &table_;
  for (std::size_t k = 0; k + 1 < path.size(); ++k) {
    const toml::node* next = table->get(path[k]);
    table = next ? next->as_table() : nullptr;
    if (!table) return nullptr;
  }
  return table->get(path.back());
}

bool TomlEditor::commit(std::string edited, const toml::table& intended) {
  auto reparsed = parse_toml(edited);
  if (!reparsed || !same_toml(*reparsed, intended)) return false;
  text_ = std::move(edited);
  table_ = std::move(*reparsed);
  return true;
}

bool TomlEditor::remove(const KeyPath& path) {
  if (path.empty()) return false;
  toml::table intended = table_;
  if (toml::table* parent = walk(intended, path, path.size() - 1, false)) parent->erase(path.back());
  const auto layout = Scanner(text_).scan();
  if (!layout) return false;
  std::vector<Edit> edits;
  if (!removal_edits(text_, *layout, path, edits)) return false;
  if (edits.empty()) return same_toml(table_, intended);
  auto edited = apply_edits(text_, std::move(edits));
  return edited && commit(std::move(*edited), intended);
}

bool TomlEditor::set(const KeyPath& path, const TomlValue& value) {
  if (path.empty()) return false;
  toml::table intended = table_;
  toml::table* parent_table = walk(intended, path, path.size() - 1, true);
  if (!parent_table) return false;
  insert_node(*parent_table, path.back(), value);

  const auto layout = Scanner(text_).scan();
  if (!layout) return false;
  const std::string_view text = text_;
  const std::string rendered = render_value(value);

  // In place: the key stands as one `key = value` line.
  for (const Statement& st : layout->statements) {
    if (st.path == path) {
      auto edited = apply_edits(text, {Edit{st.value_begin, st.value_end, rendered}});
      return edited && commit(std::move(*edited), intended);
    }
  }

  std::vector<Edit> edits;
  if (!removal_edits(text, *layout, path, edits)) return false;
  const KeyPath parent(path.begin(), path.end() - 1);

  // After the last line of a section, indented like that line.
  auto add_line_after = [&](const Section& section, std::size_t section_index, const KeyPath& key) {
    std::string indent;
    for (const Statement& st : layout->statements) {
      if (st.section == section_index) indent = st.indent;
    }
    const std::size_t pos = section.content_end;
    std::string line = indent + render_path(key) + " = " + rendered + layout->newline;
    if (section_index == 0 && section.statements == 0) {
      // No top-level key yet: the new one opens the document, set off from what follows.
      std::size_t next = 0;
      if (text.size() > pos && !blank_line_at(text, pos, &next)) line += layout->newline;
    }
    edits.push_back(Edit{pos, pos, on_new_line(text, *layout, pos, std::move(line))});
  };

  bool placed = false;
  for (std::size_t k = 0; k < layout->sections.size() && !placed; ++k) {
    const Section& s = layout->sections[k];
    if (!s.array && s.path == parent) {
      add_line_after(s, k, {path.back()});
      placed = true;
    }
  }
  // A parent made by dotted keys gets one more dotted key in the same table.
  for (const Statement& st : layout->statements) {
    if (placed) break;
    const Section& s = layout->sections[st.section];
    if (s.path.size() < parent.size() && starts_with(parent, s.path) && starts_with(st.path, parent) &&
        st.path.size() > parent.size()) {
      add_line_after(s, st.section, KeyPath(path.begin() + static_cast<std::ptrdiff_t>(s.path.size()), path.end()));
      placed = true;
    }
  }
  if (!placed) {
    edits.push_back(append_section(text, *layout, section_text(*layout, parent, {{path.back(), value}})));
  }
  auto edited = apply_edits(text, std::move(edits));
  return edited && commit(std::move(*edited), intended);
}

bool TomlEditor::put_table(const KeyPath& path, const TomlEntries& entries) {
  if (path.empty()) return false;
  toml::table intended = table_;
  toml::table* parent_table = walk(intended, path, path.size() - 1, true);
  if (!parent_table) return false;
  toml::table fresh;
  for (const auto& [key, value] : entries) insert_node(fresh, key, value);
  parent_table->insert_or_assign(path.back(), std::move(fresh));

  const auto layout = Scanner(text_).scan();
  if (!layout) return false;
  const std::string_view text = text_;
  const std::string body = section_text(*layout, path, entries);
  const Section* old = first_removed_section(*layout, path);

  std::vector<Edit> edits;
  if (!removal_edits(text, *layout, path, edits, old ? std::optional(old->line_begin) : std::nullopt)) return false;
  if (old) {
    edits.push_back(Edit{old->line_begin, old->line_begin, body});
  } else {
    const KeyPath parent(path.begin(), path.end() - 1);
    const Section* last = nullptr;
    if (!parent.empty()) {
      for (std::size_t k = 1; k < layout->sections.size(); ++k) {
        if (starts_with(layout->sections[k].path, parent)) last = &layout->sections[k];
      }
    }
    if (last) {
      const std::size_t pos = last->content_end;
      edits.push_back(Edit{pos, pos, on_new_line(text, *layout, pos, layout->newline + body)});
    } else {
      edits.push_back(append_section(text, *layout, body));
    }
  }
  auto edited = apply_edits(text, std::move(edits));
  return edited && commit(std::move(*edited), intended);
}

}  // namespace tessera::codex
