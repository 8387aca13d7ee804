/*
 * Turns the stored sign-in records into compact JSON text, reads them back strictly, and checks a
 * session before it is stored or used. The writers all go through CompactWriter. It appends to
 * either a std::string or a SecureBytes buffer and clears a flag when a string is not valid UTF-8,
 * so each serialize function tests ok() once at the end. The readers first pass the bytes through
 * parse_record and then walk the object's keys. They refuse unknown keys and wrong types, and they
 * track which required keys were seen. write_saved_session and saved_session_from serve both the
 * standalone SavedSession record and the session nested inside an Envelope, so the two share one
 * layout.
 */
#include "tessera/auth/store_records.h"

#include <array>
#include <cstdint>
#include <utility>

#include "tessera/auth/auth_messages.h"
#include "tessera/net/url.h"
#include "tessera/util/strict_json.h"
#include "tessera/util/utf8.h"
#include "tessera/util/uuid.h"

namespace tessera::auth {

using platform::SecureBytes;

namespace {

// ---------------------------------------------------------------------------------------------------
// Compact JSON writing, exactly as the records are specified: no white space, the short escapes for
// \b \t \n \f \r, \u00xx for other control characters, everything else (including "/" and non-ASCII
// text) as raw UTF-8.

template <class Out>
class CompactWriter {
 public:
  // Keeps a reference to the output, so the writer must not outlive the buffer; bytes are appended
  // after whatever the buffer already holds.
  explicit CompactWriter(Out& out) : out_(out) {}

  // Stays true until a string fails the UTF-8 check; later writes still go ahead, so callers test
  // it once after the whole record is written.
  bool ok() const { return ok_; }
  // Resets first_ so the first key inside this object gets no leading comma.
  void begin_object() {
    put("{");
    first_ = true;
  }
  // Marks a value as just completed, so a key that follows in the enclosing object, as after the
  // nested session of an Envelope, gets a comma before it.
  void end_object() {
    put("}");
    first_ = false;
  }
  // Writes the separator when a key was already written at this level, then the key as an escaped
  // string and the colon; the value comes with the next call. One flag is enough for nesting in
  // these records because each nested object is closed by end_object before the next key.
  void key(std::string_view k) {
    if (!first_) put(",");
    first_ = false;
    string(k);
    put(":");
  }
  // On invalid UTF-8 nothing is written for this string, so only ok() tells the caller. Otherwise
  // each stretch that needs no escape is appended in one piece, and only the escaped byte is
  // replaced.
  void string(std::string_view s) {
    if (!util::is_valid_utf8(s)) {
      ok_ = false;
      return;
    }
    put("\"");
    std::size_t run = 0;  // start of the current stretch of bytes written as they are
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      const char* escape = nullptr;
      std::array<char, 7> hex{};
      switch (c) {
        case '"':
          escape = "\\\"";
          break;
        case '\\':
          escape = "\\\\";
          break;
        case '\b':
          escape = "\\b";
          break;
        case '\t':
          escape = "\\t";
          break;
        case '\n':
          escape = "\\n";
          break;
        case '\f':
          escape = "\\f";
          break;
        case '\r':
          escape = "\\r";
          break;
        default:
          if (c < 0x20) {
            static constexpr char kDigits[] = "0123456789abcdef";
            hex = {'\\', 'u', '0', '0', kDigits[c >> 4], kDigits[c & 0xF], '\0'};
            escape = hex.data();
          }
      }
      // A byte that needs no escape just extends the current run; nothing is written for it yet.
      if (escape == nullptr) continue;
      // Flushes the pending run, writes the escape, and moves run past the escaped byte. For
      // "a\nb": at i = 1 it writes "a" and \n, run becomes 2, and the final put writes "b".
      put(s.substr(run, i - run));
      put(escape);
      run = i + 1;
    }
    put(s.substr(run));
    put("\"");
  }
  // Plain decimal with no sign, fraction or exponent, which is the form read_unsigned accepts
  // back.
  void number(std::uint64_t v) { put(std::to_string(v)); }
  void boolean(bool v) { put(v ? "true" : "false"); }
  void null() { put("null"); }
  // An absent optional becomes null, and the readers turn null back into an empty optional.
  void optional_string(const std::optional<std::string>& s) {
    if (s) {
      string(*s);
    } else {
      null();
    }
  }

 private:
  // Uses only insert at end(), so both std::string and SecureBytes work as Out.
  void put(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }
  Out& out_;
  bool ok_ = true;
  bool first_ = true;
};

// Writes the keys in record order. The reader accepts them in any order, and refreshToken is the
// one key it lets be absent.
template <class Out>
void write_saved_session(CompactWriter<Out>& w, const SavedSession& s) {
  w.begin_object();
  w.key("accessToken");
  w.string(s.access_token);
  w.key("refreshToken");
  w.optional_string(s.refresh_token);
  w.key("expiresAt");
  w.number(s.expires_at);
  w.key("proxy");
  w.string(s.proxy);
  w.key("apiOrigin");
  w.string(s.api_origin);
  w.end_object();
}

// ---------------------------------------------------------------------------------------------------
// Strict record reading.

using Json = nlohmann::ordered_json;

// Builds the failure text as the reason followed by the record name, for example "unknown field
// foo, expected struct Marker".
util::Err<std::string> refuse(const char* record, const std::string& why) {
  return util::fail(why + ", expected " + record);
}

// Unsigned integers: written as a non-negative integer without fraction or exponent, within range.
bool read_unsigned(const Json& v, std::uint64_t max, std::uint64_t& out) {
  // Only values the parser stored as unsigned integers pass, so negatives and numbers with a
  // fraction fail. With max 255 for schemaVersion, the later cast to uint8_t cannot wrap.
  if (!v.is_number_unsigned()) return false;
  const auto n = v.get<std::uint64_t>();
  if (n > max) return false;
  out = n;
  return true;
}

// Keys may come in any order, and the first bad key stops the walk with its own message.
util::Result<SavedSession> saved_session_from(const Json& j) {
  constexpr const char* kRecord = "struct SavedSession";
  if (!j.is_object()) return refuse(kRecord, "not an object");
  SavedSession s;
  bool access = false, expires = false, proxy = false, origin = false;
  for (const auto& [k, v] : j.items()) {
    if (k == "accessToken") {  // saved_session_field
      if (!v.is_string()) return refuse(kRecord, "invalid type for accessToken");
      s.access_token = v.get<std::string>();
      access = true;
    } else if (k == "refreshToken") {
      // null leaves no refresh token, the same as leaving the key out.
      if (v.is_null()) {
        s.refresh_token.reset();
      } else if (v.is_string()) {
        s.refresh_token = v.get<std::string>();
      } else {
        return refuse(kRecord, "invalid type for refreshToken");
      }
    } else if (k == "expiresAt") {
      // With UINT64_MAX as the limit, the only values ruled out are those that are not unsigned
      // integers.
      if (!read_unsigned(v, UINT64_MAX, s.expires_at)) return refuse(kRecord, "invalid value for expiresAt");
      expires = true;
    } else if (k == "proxy") {
      if (!v.is_string()) return refuse(kRecord, "invalid type for proxy");
      s.proxy = v.get<std::string>();
      proxy = true;
    } else if (k == "apiOrigin") {
      if (!v.is_string()) return refuse(kRecord, "invalid type for apiOrigin");
      s.api_origin = v.get<std::string>();
      origin = true;
    } else {
      return refuse(kRecord, "unknown field " + k);
    }
  }
  // Checked after the walk because keys may come in any order; refreshToken is not among the
  // required keys.
  if (!access || !expires || !proxy || !origin) return refuse(kRecord, "missing field");
  return s;
}

// Parses strictly under the depth limit and requires a top-level object. A parse error keeps the
// parser's message with the record name appended.
util::Result<Json> parse_record(std::string_view bytes, const char* record) {
  auto json = util::parse_json_strict(bytes, util::kMaxOutsideJsonDepth);
  if (!json) return refuse(record, json.error());
  if (!json->is_object()) return refuse(record, "not an object");
  return std::move(*json);
}

// ---------------------------------------------------------------------------------------------------
// Checks.

// Well-formed UTF-8 without control characters.
bool is_valid_token(std::string_view token) {
  // Empty tokens and tokens over MAX_STORED_TOKEN_BYTES fail first, so the UTF-8 and
  // control-character scans never run on oversize input.
  return !token.empty() && token.size() <= MAX_STORED_TOKEN_BYTES && util::is_valid_utf8(token) &&
         !util::has_control_character(token);
}

}  // namespace

// The checks run in a fixed order and the first failure decides the message: origin, access token,
// refresh token (only when present), then the proxy. An empty proxy means no proxy and is accepted
// without parsing.
util::Status validate_saved_session(const SavedSession& session, std::string_view origin) {
  // Exact byte comparison; the origin is not normalised here.
  if (session.api_origin != origin) return util::fail(kSessionOriginMismatch);
  if (!is_valid_token(session.access_token)) return util::fail(kTokenInvalid);
  if (session.refresh_token && !is_valid_token(*session.refresh_token)) return util::fail(kTokenInvalid);
  if (session.proxy.empty()) return {};

  const auto url = net::parse_url(session.proxy);
  if (!url) return util::fail(kProxyUnparsable);
  // Any parsed scheme other than these four falls into the refusal below.
  const bool scheme_ok =
      url->scheme == "http" || url->scheme == "https" || url->scheme == "socks5" || url->scheme == "socks5h";
  const std::string path = url->pathname();
  if (session.proxy.size() > MAX_PROXY_TEXT_BYTES || !scheme_ok || !url->host || url->host->empty() ||
      !url->username.empty() || !url->password.empty() || url->opaque_path || (path != "" && path != "/") ||
      url->query || url->fragment) {
    return util::fail(kProxyRefused);
  }
  return {};
}

// Keys are written in record order; a missing generation is written as null.
util::Result<std::string> serialize_marker(const Marker& marker) {
  std::string out;
  CompactWriter w(out);
  w.begin_object();
  w.key("schemaVersion");
  w.number(marker.schema_version);
  w.key("scope");
  w.string(marker.scope);
  w.key("enabled");
  w.boolean(marker.enabled);
  w.key("generation");
  w.optional_string(marker.generation);
  w.end_object();
  // On failure, the partly written bytes in out are dropped along with it.
  if (!w.ok()) return util::fail("text is not UTF-8");
  return out;
}

// The ciphertext is written like any other string; its Base64 form is not checked here.
util::Result<std::string> serialize_cipher(const Cipher& cipher) {
  std::string out;
  CompactWriter w(out);
  w.begin_object();
  w.key("schemaVersion");
  w.number(cipher.schema_version);
  w.key("ciphertext");
  w.string(cipher.ciphertext);
  w.end_object();
  if (!w.ok()) return util::fail("text is not UTF-8");
  return out;
}

util::Result<std::string> serialize_saved_session(const SavedSession& session) {
  std::string out;
  CompactWriter w(out);
  write_saved_session(w, session);
  if (!w.ok()) return util::fail("text is not UTF-8");
  return out;
}

// Builds the text straight into SecureBytes, so the tokens are not copied into a plain std::string
// on the way. The nested session uses the same writer, so the comma state carries across it.
util::Result<SecureBytes> serialize_envelope(const Envelope& envelope) {
  SecureBytes out;
  CompactWriter w(out);
  w.begin_object();
  w.key("schemaVersion");
  w.number(envelope.schema_version);
  w.key("generation");
  w.string(envelope.generation);
  w.key("session");
  write_saved_session(w, envelope.session);
  w.end_object();
  if (!w.ok()) return util::fail("text is not UTF-8");
  return out;
}

// Follows the same pattern as the other readers: the first unknown key, wrong type or out-of-range
// version is refused, and generation may be absent or null. The schema version is only
// range-checked, not compared with STORE_SCHEMA_VERSION.
util::Result<Marker> deserialize_marker(std::string_view bytes) {
  constexpr const char* kRecord = "struct Marker";
  auto json = parse_record(bytes, kRecord);
  if (!json) return util::fail(json.error());
  Marker m;
  bool version = false, scope = false, enabled = false;
  for (const auto& [k, v] : json->items()) {
    if (k == "schemaVersion") {  // marker_field
      std::uint64_t n = 0;
      if (!read_unsigned(v, 255, n)) return refuse(kRecord, "invalid value for schemaVersion");
      m.schema_version = static_cast<std::uint8_t>(n);
      version = true;
    } else if (k == "scope") {
      if (!v.is_string()) return refuse(kRecord, "invalid type for scope");
      m.scope = v.get<std::string>();
      scope = true;
    } else if (k == "enabled") {
      if (!v.is_boolean()) return refuse(kRecord, "invalid type for enabled");
      m.enabled = v.get<bool>();
      enabled = true;
    } else if (k == "generation") {
      if (v.is_null()) {
        m.generation.reset();
      } else if (v.is_string()) {
        m.generation = v.get<std::string>();
      } else {
        return refuse(kRecord, "invalid type for generation");
      }
    } else {
      return refuse(kRecord, "unknown field " + k);
    }
  }
  // generation is the one key that may be left out.
  if (!version || !scope || !enabled) return refuse(kRecord, "missing field");
  return m;
}

// Both keys are required, and nothing else is accepted.
util::Result<Cipher> deserialize_cipher(std::string_view bytes) {
  constexpr const char* kRecord = "struct Cipher";
  auto json = parse_record(bytes, kRecord);
  if (!json) return util::fail(json.error());
  Cipher c;
  bool version = false, ciphertext = false;
  for (const auto& [k, v] : json->items()) {
    if (k == "schemaVersion") {  // cipher_field
      std::uint64_t n = 0;
      if (!read_unsigned(v, 255, n)) return refuse(kRecord, "invalid value for schemaVersion");
      c.schema_version = static_cast<std::uint8_t>(n);
      version = true;
    } else if (k == "ciphertext") {
      if (!v.is_string()) return refuse(kRecord, "invalid type for ciphertext");
      c.ciphertext = v.get<std::string>();
      ciphertext = true;
    } else {
      return refuse(kRecord, "unknown field " + k);
    }
  }
  if (!version || !ciphertext) return refuse(kRecord, "missing field");
  return c;
}

// The nested session goes through saved_session_from, so its refusals name struct SavedSession
// rather than the envelope.
util::Result<Envelope> deserialize_envelope(std::string_view bytes) {
  constexpr const char* kRecord = "struct Envelope";
  auto json = parse_record(bytes, kRecord);
  if (!json) return util::fail(json.error());
  Envelope e;
  bool version = false, generation = false, session = false;
  for (const auto& [k, v] : json->items()) {
    if (k == "schemaVersion") {  // envelope_field
      std::uint64_t n = 0;
      if (!read_unsigned(v, 255, n)) return refuse(kRecord, "invalid value for schemaVersion");
      e.schema_version = static_cast<std::uint8_t>(n);
      version = true;
    } else if (k == "generation") {
      if (!v.is_string()) return refuse(kRecord, "invalid type for generation");
      e.generation = v.get<std::string>();
      generation = true;
    } else if (k == "session") {
      auto s = saved_session_from(v);
      if (!s) return util::fail(s.error());
      e.session = std::move(*s);
      session = true;
    } else {
      return refuse(kRecord, "unknown field " + k);
    }
  }
  if (!version || !generation || !session) return refuse(kRecord, "missing field");
  return e;
}

// Applies the same checks as the nested case, after the top-level object test in parse_record.
util::Result<SavedSession> deserialize_saved_session(std::string_view bytes) {
  auto json = parse_record(bytes, "struct SavedSession");
  if (!json) return util::fail(json.error());
  return saved_session_from(*json);
}

// Returns the text unchanged, not in normalised form, because normalize_uuid serves only as a
// check. An absent generation or one it rejects gives none.
std::optional<std::string> marker_generation(const std::optional<std::string>& generation) {
  if (!generation || !util::normalize_uuid(*generation)) return std::nullopt;
  return generation;
}

}  // namespace tessera::auth
