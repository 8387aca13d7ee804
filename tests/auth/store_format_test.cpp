// Record formats, checks and locations of the remembered sign-in; nothing here needs the keyring.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tessera/auth/session_store.h"
#include "tessera/auth/store_records.h"
#include "tessera/net/relay.h"
#include "tessera/platform/link_guard.h"

namespace tessera::auth {
namespace {

namespace fs = std::filesystem;
using tessera::testing::TempDir;

// The texts the user reads, spelled out: a changed text fails these tests.
constexpr const char* kPathHasSymlink = "配置路径含符号链接，请先自行核对，助手未修改文件";

// The origin used throughout. The path tests hash it, and validation requires a saved session's
// origin to equal it.
const std::string kOrigin = net::api_origin();

// A valid session: access token, refresh token, expiry, empty proxy and the current origin.
SavedSession sample() { return SavedSession{"access.token", std::string("rt_refresh"), 1700000000, "", kOrigin}; }

TEST(StoreRecordsTest, MarkersAreWrittenCompactInRecordOrder) {
  // A 64-character scope, the length of a scope that store_paths produces.
  const std::string scope(64, 'a');
  auto disabled = serialize_marker(Marker{1, scope, false, std::nullopt});
  ASSERT_TRUE(disabled);
  // Keys come out in record order with no spaces, and a missing generation is written as null.
  EXPECT_EQ(*disabled, R"({"schemaVersion":1,"scope":")" + scope + R"(","enabled":false,"generation":null})");
  auto enabled = serialize_marker(Marker{1, scope, true, "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"});
  ASSERT_TRUE(enabled);
  EXPECT_EQ(*enabled, R"({"schemaVersion":1,"scope":")" + scope +
                          R"(","enabled":true,"generation":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"})");
}

TEST(StoreRecordsTest, EnvelopeEscapesOnlyWhatJsonRequires) {
  // The token mixes characters JSON must escape, control bytes, DEL and non-ASCII text. The expiry
  // is the largest uint64 value.
  SavedSession s{"a\"b\\c/d\b\t\n\f\r\x01\x1f\x7f é中", std::nullopt, 18446744073709551615u, "", kOrigin};
  auto bytes = serialize_envelope(Envelope{1, "g", s});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(platform::as_text(*bytes),
            R"({"schemaVersion":1,"generation":"g","session":{"accessToken":"a\"b\\c/d\b\t\n\f\r\u0001\u001f)"
            "\x7f é中"
            R"(","refreshToken":null,"expiresAt":18446744073709551615,"proxy":"","apiOrigin":")" +
                kOrigin + R"("}})");
  // Reading the bytes back yields the same session and generation.
  auto back = deserialize_envelope(platform::as_text(*bytes));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->session, s);
  EXPECT_EQ(back->generation, "g");

  // Text that is not UTF-8 cannot be written.
  s.access_token = "\xFF";
  EXPECT_FALSE(serialize_envelope(Envelope{1, "g", s}));
  EXPECT_FALSE(serialize_saved_session(s));
}

TEST(StoreRecordsTest, ReadersAreStrict) {
  const std::string ok_marker = R"({"schemaVersion":1,"scope":"s","enabled":true,"generation":"g"})";
  ASSERT_TRUE(deserialize_marker(ok_marker));
  // Whitespace around the object is accepted.
  EXPECT_TRUE(deserialize_marker(" \n" + ok_marker + "\r\n\t"));
  // Refused: an unknown key, a string boolean, version 256 (out of byte range), 1.0 and 1e0
  // spellings, -0, a negative, a duplicate key, a missing enabled, a key of different case, a
  // numeric generation, a BOM, trailing text and non-objects.
  const std::vector<std::string> bad_markers = {
      R"({"schemaVersion":1,"scope":"s","enabled":true,"generation":"g","extra":1})",
      R"({"schemaVersion":1,"scope":"s","enabled":"true"})",
      R"({"schemaVersion":256,"scope":"s","enabled":true})",
      R"({"schemaVersion":1.0,"scope":"s","enabled":true})",
      R"({"schemaVersion":1e0,"scope":"s","enabled":true})",
      R"({"schemaVersion":-0,"scope":"s","enabled":true})",
      R"({"schemaVersion":-1,"scope":"s","enabled":true})",
      R"({"schemaVersion":1,"schemaVersion":1,"scope":"s","enabled":true})",
      R"({"schemaVersion":1,"scope":"s"})",
      R"({"schemaVersion":1,"Scope":"s","enabled":true})",
      R"({"schemaVersion":1,"scope":"s","enabled":true,"generation":5})",
      "\xEF\xBB\xBF" + ok_marker,
      ok_marker + "x",
      R"([1])",
      "null",
  };
  for (const auto& text : bad_markers) {
    auto read = deserialize_marker(text);
    EXPECT_FALSE(read) << text;
    if (!read) {
      // Each refusal names the Marker struct in its error.
      EXPECT_NE(read.error().find("struct Marker"), std::string::npos) << read.error();
    }
  }

  // Any version 0 to 255 reads; only 1 is accepted later.
  auto v2 = deserialize_marker(R"({"schemaVersion":2,"scope":"s","enabled":false})");
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->schema_version, 2);
  EXPECT_FALSE(v2->generation);
  // An explicit null generation reads the same as an absent one.
  auto null_generation = deserialize_marker(R"({"schemaVersion":1,"scope":"s","enabled":true,"generation":null})");
  ASSERT_TRUE(null_generation);
  EXPECT_FALSE(null_generation->generation);

  // The ciphertext must be present as a string, and no other keys are allowed.
  EXPECT_TRUE(deserialize_cipher(R"({"schemaVersion":1,"ciphertext":"QQ=="})"));
  EXPECT_FALSE(deserialize_cipher(R"({"schemaVersion":1})"));
  EXPECT_FALSE(deserialize_cipher(R"({"schemaVersion":1,"ciphertext":null})"));
  EXPECT_FALSE(deserialize_cipher(R"({"schemaVersion":1,"ciphertext":"QQ==","x":0})"));
}

TEST(StoreRecordsTest, SavedSessionFields) {
  const std::string origin = R"("apiOrigin":"https://o")";
  // refreshToken may be left out entirely.
  auto without_refresh = deserialize_saved_session(R"({"accessToken":"a","expiresAt":0,"proxy":"",)" + origin + "}");
  ASSERT_TRUE(without_refresh) << without_refresh.error();
  EXPECT_FALSE(without_refresh->refresh_token);
  auto null_refresh =
      deserialize_saved_session(R"({"accessToken":"a","refreshToken":null,"expiresAt":0,"proxy":"",)" + origin + "}");
  ASSERT_TRUE(null_refresh);
  EXPECT_FALSE(null_refresh->refresh_token);
  auto max_expiry =
      deserialize_saved_session(R"({"accessToken":"a","expiresAt":18446744073709551615,"proxy":"",)" + origin + "}");
  ASSERT_TRUE(max_expiry);
  EXPECT_EQ(max_expiry->expires_at, 18446744073709551615u);

  const std::vector<std::string> refused = {
      R"({"accessToken":"a","expiresAt":0,)" + origin + "}",  // no proxy
      R"({"expiresAt":0,"proxy":"",)" + origin + "}",
      R"({"accessToken":"a","expiresAt":0,"proxy":""})",
      R"({"accessToken":"a","proxy":"",)" + origin + "}",
      R"({"accessToken":"a","expiresAt":18446744073709551616,"proxy":"",)" + origin + "}",
      R"({"accessToken":"a","expiresAt":-5,"proxy":"",)" + origin + "}",
      R"({"accessToken":"a","expiresAt":"0","proxy":"",)" + origin + "}",
      R"({"accessToken":1,"expiresAt":0,"proxy":"",)" + origin + "}",
      R"({"accessToken":"a","refreshToken":false,"expiresAt":0,"proxy":"",)" + origin + "}",
      R"({"accessToken":"a","expiresAt":0,"proxy":"","extra":"",)" + origin + "}",
  };
  for (const auto& text : refused) {
    auto read = deserialize_saved_session(text);
    EXPECT_FALSE(read) << text;
    if (!read) {
      EXPECT_NE(read.error().find("struct SavedSession"), std::string::npos) << read.error();
    }
  }
  // Inside an Envelope the same rules hold.
  EXPECT_FALSE(deserialize_envelope(R"({"schemaVersion":1,"generation":"g","session":{"accessToken":"a"}})"));
  // A valid session without the Envelope's generation is also refused.
  EXPECT_FALSE(deserialize_envelope(R"({"schemaVersion":1,"session":)" + *serialize_saved_session(sample()) + "}"));
}

TEST(StoreRecordsTest, MarkerGenerationMustBeAUuid) {
  // Accepted: hyphenated, upper-case, hyphenless, braced, and with a lower-case "urn:uuid:"
  // prefix. Refused: an upper-case prefix, braces without hyphens, 35 characters, a non-hex digit,
  // a misplaced hyphen and empty text.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", true},
      {"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", true},
      {"0f1e2d3c4b5a49788695a4b3c2d1e0f9", true},
      {"{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}", true},
      {"urn:uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", true},
      {"URN:UUID:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", false},
      {"{0f1e2d3c4b5a49788695a4b3c2d1e0f9}", false},
      {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f", false},
      {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fg", false},
      {"0f1e2d3c4-b5a-4978-8695-a4b3c2d1e0f9", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) {
    const auto g = marker_generation(text);
    EXPECT_EQ(g.has_value(), ok) << text;
    if (g) {
      EXPECT_EQ(*g, text);  // kept as stored, never normalised
    }
  }
  EXPECT_FALSE(marker_generation(std::nullopt));
}

TEST(StoreChecksTest, SessionsAreValidatedBeforeStoreOrUse) {
  constexpr const char* kToken = "登录凭据格式或长度无效，未保存";
  constexpr const char* kUnparsable = "记住登录的代理格式无效";
  constexpr const char* kRefused = "记住登录的代理格式无效，不能包含用户名或密码";
  struct Case {
    std::string name;
    SavedSession session;
    const char* error;  // null: valid
  };
  // Copies the sample and applies one change, so each case differs from a valid session in one
  // field.
  const auto with = [](auto change) {
    SavedSession s = sample();
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"sample", sample(), nullptr},
      {"other origin", with([](SavedSession& s) { s.api_origin += "/"; }),
       "记住登录凭据与当前服务地址不匹配，未使用该凭据"},
      {"token of 65536 bytes", with([](SavedSession& s) { s.access_token.assign(65536, 't'); }), nullptr},
      {"token of 65537 bytes", with([](SavedSession& s) { s.access_token.assign(65537, 't'); }), kToken},
      {"empty token", with([](SavedSession& s) { s.access_token.clear(); }), kToken},
      {"tab in token", with([](SavedSession& s) { s.access_token = "a\tb"; }), kToken},
      {"U+0085 in token", with([](SavedSession& s) {
         s.access_token =
             "a\xC2\x85"
             "b";
       }),
       kToken},
      {"DEL in token", with([](SavedSession& s) { s.access_token = "a\x7f"; }), kToken},
      {"U+00A0 in token", with([](SavedSession& s) {
         s.access_token =
             "a\xC2\xA0"
             "b";
       }),
       nullptr},
      {"empty refresh token", with([](SavedSession& s) { s.refresh_token = ""; }), kToken},
      {"no refresh token", with([](SavedSession& s) { s.refresh_token.reset(); }), nullptr},
      {"http proxy", with([](SavedSession& s) { s.proxy = "http://127.0.0.1:7890"; }), nullptr},
      {"socks5 proxy with /", with([](SavedSession& s) { s.proxy = "socks5://127.0.0.1:1080/"; }), nullptr},
      {"socks5h proxy", with([](SavedSession& s) { s.proxy = "socks5h://proxy.example:1080"; }), nullptr},
      {"socks5 longer path", with([](SavedSession& s) { s.proxy = "socks5://127.0.0.1:1080/x"; }), kRefused},
      {"credentials", with([](SavedSession& s) { s.proxy = "http://u:p@127.0.0.1:8080"; }), kRefused},
      {"query", with([](SavedSession& s) { s.proxy = "http://127.0.0.1:8080/?a=1"; }), kRefused},
      {"fragment", with([](SavedSession& s) { s.proxy = "http://127.0.0.1:8080/#f"; }), kRefused},
      {"ftp", with([](SavedSession& s) { s.proxy = "ftp://127.0.0.1:21"; }), kRefused},
      {"no host", with([](SavedSession& s) { s.proxy = "socks5://"; }), kRefused},
      {"no scheme", with([](SavedSession& s) { s.proxy = "127.0.0.1:8080"; }), kUnparsable},
      {"spaces", with([](SavedSession& s) { s.proxy = "not a proxy"; }), kUnparsable},
      {"4096 bytes", with([](SavedSession& s) { s.proxy = "socks5://" + std::string(4096 - 14, 'a') + ":1080"; }),
       nullptr},
      {"4097 bytes", with([](SavedSession& s) { s.proxy = "socks5://" + std::string(4097 - 14, 'a') + ":1080"; }),
       kRefused},
      {"over 4096 bytes, unparsable", with([](SavedSession& s) { s.proxy = std::string(5000, ' '); }), kUnparsable},
  };
  for (const auto& c : cases) {
    // Validation compares against the origin passed in, which for these cases is kOrigin.
    auto checked = validate_saved_session(c.session, kOrigin);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), c.error) << c.name;
    }
  }
}

TEST(StorePathsTest, ScopeAndFileNames) {
  TempDir dir;
  fs::create_directories(dir / "home/sub");
  auto paths = store_paths(dir / "home", kOrigin);
  ASSERT_TRUE(paths) << paths.error();
  // 64 lower-case hex digits, the hex length of a SHA-256 digest.
  ASSERT_EQ(paths->scope.size(), 64u);
  EXPECT_EQ(paths->scope.find_first_not_of("0123456789abcdef"), std::string::npos);
  const fs::path folder = fs::canonical(dir / "home") / ".kovo-assistant";
  // Both files sit in one folder under the canonical home, and their names share the scope.
  EXPECT_EQ(paths->status_path, folder / ("session-" + paths->scope + ".status.json"));
  EXPECT_EQ(paths->cipher_path, folder / ("session-" + paths->scope + ".dpapi.json"));
  EXPECT_FALSE(fs::exists(folder));  // nothing is created

  // The scope is SHA-256 over a fixed 14-byte prefix, the canonical folder, NUL, the origin. A change of
  // any of these would make every remembered sign-in unreachable.
  std::string hashed("store-1\0linux\0", 14);
  // The canonical form, so the scope does not depend on how the home folder was spelled.
  hashed += fs::canonical(dir / "home").native();
  hashed.push_back('\0');
  hashed += kOrigin;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(hashed.data()), hashed.size());
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  // sodium_bin2hex writes lower-case hex plus a terminating NUL, so the buffer holds 65 bytes.
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  EXPECT_EQ(paths->scope, hex);

  // Another spelling of the same folder gives the same scope; another folder another one.
  auto same = store_paths(dir.path().string() + "/home/sub/.././/", kOrigin);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->scope, paths->scope);
  // A different folder gives a different scope.
  auto other = store_paths(dir / "home/sub", kOrigin);
  ASSERT_TRUE(other);
  EXPECT_NE(other->scope, paths->scope);
}

TEST(StorePathsTest, Refusals) {
  TempDir dir;
  fs::create_directories(dir / "home/.kovo-assistant");
  fs::create_directories(dir / "real");
  // A home folder reached through a directory link.
  fs::create_directory_symlink(dir / "real", dir / "linked-home");
  fs::create_directories(dir / "home2");
  // A real home whose store folder is a link.
  fs::create_directory_symlink(dir / "real", dir / "home2/.kovo-assistant");
  std::string upper_origin = kOrigin;
  // Changes the case of the character at index 8, and the origin must match exactly.
  upper_origin[8] = static_cast<char>(std::toupper(upper_origin[8]));

  struct Case {
    std::string name;
    fs::path home;
    std::string origin;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"trailing slash", dir / "home", kOrigin + "/", "登录存储的服务地址不符合安全要求"},
      {"letter case", dir / "home", upper_origin, "登录存储的服务地址不符合安全要求"},
      {"origin checked first", "relative", kOrigin + "/", "登录存储的服务地址不符合安全要求"},
      {"relative home", "relative/home", kOrigin, "安全登录存储需要绝对用户目录"},
      {"empty home", "", kOrigin, "安全登录存储需要绝对用户目录"},
      {"home is a link", dir / "linked-home", kOrigin, kPathHasSymlink},
      {"home below a link", dir / "linked-home/x", kOrigin, kPathHasSymlink},
      {"missing home", dir / "missing", kOrigin, "无法核对登录存储目录"},
      {"store folder is a link", dir / "home2", kOrigin, kPathHasSymlink},
  };
  for (const auto& c : cases) {
    auto paths = store_paths(c.home, c.origin);
    ASSERT_FALSE(paths) << c.name;
    EXPECT_EQ(paths.error(), c.error) << c.name;
  }

  // A link at the status file is refused here; one at the protected record only when it is touched.
  auto paths = store_paths(dir / "home", kOrigin);
  ASSERT_TRUE(paths);
  fs::create_symlink(dir / "real", paths->cipher_path);
  // A link at the protected record's path does not stop store_paths.
  EXPECT_TRUE(store_paths(dir / "home", kOrigin));
  fs::create_symlink(dir / "real", paths->status_path);
  // A link at the status file does.
  auto refused = store_paths(dir / "home", kOrigin);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kPathHasSymlink);
}

}  // namespace
}  // namespace tessera::auth
