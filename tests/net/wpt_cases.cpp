/*
 * Loads the Web Platform Tests URL cases and checks one case against the URL parser, producing
 * readable messages. load_wpt_cases finds the data file, passes its text through
 * replace_lone_surrogates so nlohmann-json accepts it, and turns each object record into a
 * numbered WptCase that keeps the whole record as its expectations. check_wpt_case parses the
 * input (and base), then compares each expected field against the parsed Url, using printable to
 * quote values. expected_probe_line gives the same expectation in the one-line form the probe
 * prints.
 */
#include "net/wpt_cases.h"

#include <cstdlib>
#include <stdexcept>

#include "support/temp_dir.h"
#include "tessera/net/url.h"

namespace tessera::net::testing {
namespace {

// Reads exactly four hex digits starting at `at`, either case, with no sign or prefix; for example
// "00e9" gives 0xE9 = 233. Returns nullopt when fewer than four characters remain or any of them
// is not a hex digit.
std::optional<unsigned> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    v *= 16;
    if (c >= '0' && c <= '9') {
      v += static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v += static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v += static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// A missing value is neither high nor low, so a malformed escape is never treated as half of a
// surrogate pair.
bool is_high(std::optional<unsigned> v) { return v && *v >= 0xD800 && *v <= 0xDBFF; }
bool is_low(std::optional<unsigned> v) { return v && *v >= 0xDC00 && *v <= 0xDFFF; }

std::filesystem::path data_file() {
  // CTest passes the folder in the environment; a direct run of the binary uses the source tree's.
  const char* dir = std::getenv("PATHWELL_TESTDATA_DIR");
  return std::filesystem::path(dir && *dir ? dir : PATHWELL_TESTDATA_DIR) / "url" / "urltestdata.json";
}

}  // namespace

std::string replace_lone_surrogates(std::string_view json, std::size_t& replaced) {
  replaced = 0;
  std::string out;
  out.reserve(json.size());
  // Outside strings JSON has no backslash, so every backslash starts an escape of two or six characters.
  for (std::size_t i = 0; i < json.size();) {
    // A backslash that is the last character has nothing after it to escape, so it is copied as a
    // plain character.
    if (json[i] != '\\' || i + 1 >= json.size()) {
      out += json[i++];
      continue;
    }
    if (json[i + 1] != 'u') {
      out.append(json.substr(i, 2));
      i += 2;
      continue;
    }
    const auto unit = hex4(json, i + 2);
    const bool paired_high =
        is_high(unit) && i + 7 < json.size() && json[i + 6] == '\\' && json[i + 7] == 'u' && is_low(hex4(json, i + 8));
    if (paired_high) {
      out.append(json.substr(i, 12));
      i += 12;
    } else if (is_high(unit) || is_low(unit)) {
      out += "\\uFFFD";
      ++replaced;
      i += 6;
    } else {
      // An escape that is not a surrogate, or whose hex is malformed, is copied as it stands;
      // substr stops at the end of the text, so nlohmann-json sees and rejects the bad escape
      // itself.
      out.append(json.substr(i, 6));
      i += 6;
    }
  }
  return out;
}

std::vector<WptCase> load_wpt_cases() {
  const auto path = data_file();
  const std::string text = tessera::testing::read_file(path);
  // An empty read is treated as an unreadable file, so a data file that is really empty would also
  // fail here.
  if (text.empty()) throw std::runtime_error("cannot read " + path.string());
  std::size_t replaced = 0;
  const auto doc = nlohmann::json::parse(replace_lone_surrogates(text, replaced));
  std::vector<WptCase> cases;
  std::size_t number = 0;
  for (const auto& item : doc) {
    if (!item.is_object()) continue;
    WptCase c;
    // Only object records are counted, so the first case is #1 even when comment strings come
    // before it.
    c.number = ++number;
    // at() throws when a record has no "input", which stops the whole load.
    c.input = item.at("input").get<std::string>();
    if (item.contains("base") && item["base"].is_string()) c.base = item["base"].get<std::string>();
    c.failure = item.value("failure", false);
    c.expected = item;
    cases.push_back(std::move(c));
  }
  return cases;
}

std::string printable(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string check_wpt_case(const WptCase& c) {
  std::optional<Url> base;
  if (c.base) base = parse_url(*c.base);
  std::optional<Url> url;
  // When the base fails to parse, url stays empty and the case takes the failure path below.
  if (!c.base || base) url = parse_url(c.input, base ? &*base : nullptr);

  std::string where = "#" + std::to_string(c.number) + " " + printable(c.input) +
                      (c.base ? " against " + printable(*c.base) : std::string()) + ": ";
  // A failure case passes only when nothing parsed.
  if (c.failure) return url ? where + "parsed as " + printable(url->href()) + ", expected failure" : std::string();
  if (!url) return where + "failed, expected " + printable(c.expected.value("href", ""));

  std::string diffs;
  const auto compare = [&](const char* name, const std::string& got) {
    // Fields missing from the record are not checked, so a record may list only some of them.
    if (!c.expected.contains(name)) return;
    const auto want = c.expected[name].get<std::string>();
    if (want != got)
      diffs += std::string(diffs.empty() ? "" : "; ") + name + " " + printable(got) + " != " + printable(want);
  };
  compare("href", url->href());
  compare("origin", url->origin());
  compare("protocol", url->protocol());
  compare("username", url->username);
  compare("password", url->password);
  compare("host", url->host_port());
  compare("hostname", url->hostname());
  // A URL with no port is compared as the empty string, matching the WPT form for a default or
  // absent port.
  compare("port", url->port ? std::to_string(*url->port) : std::string());
  compare("pathname", url->pathname());
  compare("search", url->search());
  compare("hash", url->hash());
  return diffs.empty() ? std::string() : where + diffs;
}

std::string expected_probe_line(const WptCase& c) {
  // A non-failure record without "href" makes at() throw.
  return c.failure ? std::string("failure") : c.expected.at("href").get<std::string>();
}

}  // namespace tessera::net::testing
