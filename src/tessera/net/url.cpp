// The WHATWG URL Standard's basic URL parser (no state override: the setters are not needed here) and its
// serialisers; the host parser is in url_host.cpp. The input is handled as UTF-8 bytes: every byte of a
// non-ASCII code point is in every percent-encode set, so encoding byte by byte equals "UTF-8
// percent-encode" of the code point, and all the parser's decisions are on ASCII code points. Input that is
// not valid UTF-8 is first decoded the way a browser would (each bad sequence becomes U+FFFD), so the parser
// only ever sees scalar values.
#include "tessera/net/url.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "tessera/net/url_host.h"
#include "tessera/util/ascii.h"
#include "tessera/util/utf8.h"

namespace tessera::net {
namespace {

using detail::append_encoded;
using detail::EncodeSet;
using detail::parse_host;

// ---------------------------------------------------------------------------------------------------
// The state machine

bool is_special_scheme(std::string_view s) {
  // The six schemes the parser treats as special; for these, a backslash also ends components, an
  // empty host is refused, and PathStart swallows one leading separator. origin() uses its own
  // list, which leaves out "file".
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// A drive letter here also takes '|' ("C|"); the normalized form needs ':'. The path state
// rewrites a first file segment "C|" to "C:" (see below).
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && util::is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && util::is_ascii_alpha(s[0]) && s[1] == ':';
}
// True only when the two bytes form a drive letter and are followed by nothing or by '/', '\\',
// '?' or '#': "c:/x" and "c:" qualify, "c:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The path buffer already holds percent-encoded text, so encoded dots are matched
// case-insensitively: "%2E" counts as ".", ".%2e" as "..".
bool is_single_dot(std::string_view s) { return s == "." || util::ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || util::ascii_iequals(s, ".%2e") || util::ascii_iequals(s, "%2e.") ||
         util::ascii_iequals(s, "%2e%2e");
}

// Credentials, host and port travel together whenever a relative input keeps the base's authority.
void copy_authority(Url& url, const Url& from) {
  url.username = from.username;
  url.password = from.password;
  url.host = from.host;
  url.port = from.port;
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Returns nullopt wherever the standard's parser fails; `base` may be null, and then only absolute
// input parses.
std::optional<Url> run_parser(std::string_view raw, const Url* base) {
  // Strip leading and trailing C0 controls and spaces, remove tabs and newlines.
  std::size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string input;
  input.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const char c = raw[i];
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  // The repair runs after stripping, so the stripping works on raw bytes and the states below see
  // only valid UTF-8.
  if (!util::is_valid_utf8(input)) input = util::repair_utf8(input);

  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  // These flags span several characters: the '@' and ':' flags across the whole authority, the
  // bracket flag across an IPv6 literal in the host.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(input.size());
  // Looks at the byte after `p`, not at `p`; false at the last byte.
  const auto remaining_starts_with = [&](std::ptrdiff_t p, char ch) { return p + 1 < size && input[p + 1] == ch; };
  const auto rest = [&](std::ptrdiff_t p) { return std::string_view(input).substr(static_cast<std::size_t>(p)); };
  // Sets the query to present-but-empty, so "x?" and "x" differ in href() even though search()
  // gives "" for both.
  const auto start_query = [&] {
    url.query = "";
    state = State::Query;
  };
  const auto start_fragment = [&] {
    url.fragment = "";
    state = State::Fragment;
  };

  // `p` runs one past the end, where `c` is -1 for end of input. A state that steps back with --p
  // sees the same character again in its new state; at the end this lets the next state see end of
  // input too, and the loop stops only after a state handles it without stepping back.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = p < size ? static_cast<unsigned char>(input[p]) : -1;  // -1: EOF
    // Taken from the scheme before this character; the Scheme state, which sets the scheme, asks
    // url.is_special() afresh.
    const bool special = url.is_special();
    switch (state) {
      case State::SchemeStart:
        if (util::is_ascii_alpha(c)) {
          buffer += util::ascii_lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (util::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer += util::ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.is_special() && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.is_special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with(p, '/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // The bytes gathered so far were no scheme, so parsing restarts at byte 0 (the loop's
          // ++p makes -1 into 0): "a b" is reread as a relative reference.
          p = -1;
        }
        break;

      case State::NoScheme:
        // Without a base, or against an opaque-path base unless the input is only a fragment, a
        // scheme-less input cannot parse.
        if (!base || (base->opaque_path && c != '#')) return std::nullopt;
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.opaque = base->opaque;
          url.query = base->query;
          start_fragment();
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with(p, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        url.scheme = base->scheme;
        if (c == '/' || (url.is_special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority(url, *base);
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          } else if (c != -1) {
            url.query.reset();
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority(url, *base);
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && remaining_starts_with(p, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        // Each '@' folds the buffered text into the userinfo; a later '@' is kept as "%40", and
        // only the first ':' overall splits user from password. "a:b@c@h" gives user "a", password
        // "b%40c", host "h".
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(ch),
                           EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // Rewinds to the first byte after the last '@' (or to the authority's start when there
          // was none); with the loop's ++p, the Host state rereads exactly the buffered text.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        // Colons inside brackets belong to an IPv6 literal and do not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (util::is_ascii_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return std::nullopt;
            }
            const auto def = default_port(url.scheme);
            if (def && *def == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::File:
        url.scheme = "file";
        // A file URL always has a host, empty unless an authority or the base gives one.
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          } else if (c != -1) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(rest(p))) {
              shorten_path(url);
            } else {
              // A drive-letter input against a file base replaces the base path instead of
              // shortening it.
              url.path.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(rest(p)) && !base->path.empty() &&
                is_normalized_windows_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The buffer is kept: the path state takes it as the first segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, !special);
            if (!host) return std::nullopt;
            if (*host == "localhost") host->clear();
            url.host = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c != -1) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == -1 || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c == ' ') {
          // A space right before '?' or '#' is written as "%20"; other spaces stay literal.
          const bool before_end = p + 1 < size && (input[p + 1] == '?' || input[p + 1] == '#');
          url.opaque += before_end ? "%20" : " ";
        } else if (c != -1) {
          append_encoded(url.opaque, static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#' || c == -1) {
          // The query is gathered raw and encoded once, at '#' or end of input, with the encode
          // set chosen by whether the scheme is special.
          append_encoded(*url.query, buffer, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') start_fragment();
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Fragment:
        if (c != -1) append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    // Leaves after the end-of-input step; see the loop's comment.
    if (p >= size) break;
  }
  return url;
}

}  // namespace

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::href() const {
  std::string out = protocol();
  if (host) {
    out += "//";
    // The password and its ':' are written only when non-empty; "@" follows whenever either part
    // is set.
    if (has_credentials()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += host_port();
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::string Url::origin() const {
  // A blob URL takes the origin of the URL in its path, and only when that is http or https;
  // "file" and other schemes give "null".
  if (scheme == "blob") {
    auto inner = parse_url(pathname());
    return inner && (inner->scheme == "http" || inner->scheme == "https") ? inner->origin() : "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    return protocol() + "//" + host_port();
  }
  return "null";
}

std::string Url::protocol() const { return scheme + ':'; }

std::string Url::host_port() const {
  std::string out = hostname();
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  return out;
}

std::string Url::hostname() const { return host.value_or(""); }

// Each segment is preceded by '/'; an empty segment list gives "".
std::string Url::pathname() const {
  if (opaque_path) return opaque;
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

// An absent and an empty query both give ""; only href() tells them apart.
std::string Url::search() const { return query && !query->empty() ? '?' + *query : std::string(); }

std::string Url::hash() const { return fragment && !fragment->empty() ? '#' + *fragment : std::string(); }

std::optional<Url> parse_url(std::string_view input, const Url* base) { return run_parser(input, base); }

// Used by the Port state to drop an explicit default port; "file" and non-special schemes have
// none, so their ports are always kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace tessera::net
