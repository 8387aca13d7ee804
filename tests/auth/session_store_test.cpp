// Saving, loading and clearing the remembered sign-in through the real Secret Service. Run by
// support/with_keyring.sh inside a private D-Bus session with an unlocked gnome-keyring; the NoKeyring cases run
// with no session bus at all, and the LockedKeyring case in a session of its own.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tessera/auth/session_store.h"
#include "tessera/net/relay.h"
#include "tessera/platform/atomic_write.h"
#include "tessera/platform/data_protection.h"
#include "tessera/platform/link_guard.h"

namespace tessera::auth {
namespace {

namespace fs = std::filesystem;
using tessera::testing::read_file;
using tessera::testing::TempDir;
using tessera::testing::write_file;

// The texts the user reads, spelled out: a changed text fails these tests.
constexpr const char* kStoreUnavailable = "安全登录存储暂不可用";

// GDBus's default call time-out: a store that waited for a prompt, or for a Secret Service to appear, would
// answer only there.
constexpr std::chrono::seconds kBusCallTimeout{25};

// The store is keyed by this origin, so every helper passes it unchanged; SaveRefusesBadSessions
// shows that even a trailing slash added to it is refused.
const std::string kOrigin = net::api_origin();
// Expected when sealed data does not open, including when the keyring is missing or locked, so a
// broken blob and a missing key give the same answer.
constexpr const char* kUnavailable = "桌面钥匙串安全登录加密存储不可用或凭据无法解密，请重新登录；未回退到明文存储";
// Expected when the record's generation, or its envelope version, does not agree with what the
// status file names.
constexpr const char* kChanged = "记住登录记录已变更，未恢复旧账号，请重新登录";
// Expected when the record file itself is unreadable: truncated, or holding base64 that is not in
// strict form.
constexpr const char* kCipherDamaged = "加密登录记录损坏，请重新登录";
// Expected when the status file cannot be parsed, or is enabled without a well-formed generation.
constexpr const char* kMarkerDamaged = "自动登录状态记录损坏，请重新登录";
// Expected when the status file parses but its schema version or scope is not this store's.
constexpr const char* kMarkerMismatch = "自动登录状态记录不匹配，请重新登录";
// Expected when a file is over its size limit and is refused without being parsed.
constexpr const char* kAbnormal = "安全登录记录格式或大小异常，未恢复登录";

SavedSession sample() {
  return SavedSession{"eyJhbGciOi.access-token-text", std::string("rt_0123456789abcdef"), 1700000000,
                      "socks5://127.0.0.1:1080", kOrigin};
}

// sodium_base64_ENCODED_LEN counts the terminating NUL, so the string is one byte too long until
// pop_back; for example, 4 bytes give 8 characters, with a length of 9 before the trim.
std::string base64(std::span<const unsigned char> bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // Drops the NUL that sodium_bin2base64 writes into the last slot.
  out.pop_back();
  return out;
}

// Decoded data is always shorter than its text, so text.size() bytes is a safe upper bound; the
// null ignore-set means any whitespace makes decoding fail.
std::vector<unsigned char> unbase64(const std::string& text) {
  std::vector<unsigned char> out(text.size());
  std::size_t length = 0;
  EXPECT_EQ(sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  // Trims the buffer to the byte count the decoder reports.
  out.resize(length);
  return out;
}

// lstat rather than stat, so a symbolic link reports its own mode and not its target's; masking
// with 07777 keeps only the permission and special bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Each test gets its own temporary home, and every helper reads home_path_ when it is called, so
// repointing home_path_ moves all of them at once.
class StoreTest : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns a
  // value; the result is dereferenced either way.
  StorePaths paths() const {
    auto p = store_paths(home_path_, kOrigin);
    EXPECT_TRUE(p) << p.error();
    return *p;
  }
  util::Status save(const SavedSession& s = sample()) { return save_remembered_session(home_path_, kOrigin, s); }
  util::Result<std::optional<SavedSession>> load() { return load_remembered_session(home_path_, kOrigin); }
  util::Result<void, ClearFailure> clear() { return clear_remembered_session(home_path_, kOrigin); }

  // The ASSERT only leaves this helper, so the calling test keeps running after a wrong result.
  void expect_load_fails(const std::string& message, const std::string& why) {
    auto loaded = load();
    ASSERT_FALSE(loaded) << why;
    EXPECT_EQ(loaded.error(), message) << why;
  }
  void expect_nothing_remembered(const std::string& why) {
    auto loaded = load();
    ASSERT_TRUE(loaded) << why << ": " << loaded.error();
    EXPECT_FALSE(*loaded) << why;
  }
  // Reads the status file exactly as the store left it on disk.
  Marker marker() {
    auto m = deserialize_marker(read_file(paths().status_path));
    EXPECT_TRUE(m);
    return *m;
  }
  // An empty scope stands for this home's own scope; passing another scope is how the mismatch
  // cases are built. The schema version is always 1.
  void write_marker_file(bool enabled, std::optional<std::string> generation, std::string scope = "") {
    auto bytes = serialize_marker(Marker{1, scope.empty() ? paths().scope : scope, enabled, std::move(generation)});
    ASSERT_TRUE(platform::write_file_atomically(paths().status_path, *bytes));
  }
  // Seals any plaintext as this store would, and writes it as the protected record.
  void write_sealed(std::string_view plaintext, std::uint8_t version = 1) {
    auto blob = platform::protect_data(
        std::span(reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size()), paths().scope);
    ASSERT_TRUE(blob);
    write_cipher_text(base64(*blob), version);
  }
  // Writes the text unsealed, so cases can plant ciphertext that is not valid base64 or does not
  // open.
  void write_cipher_text(const std::string& ciphertext, std::uint8_t version = 1) {
    auto bytes = serialize_cipher(Cipher{version, ciphertext});
    ASSERT_TRUE(bytes);
    write_file(paths().cipher_path, *bytes);
  }
  // Builds a version-1 envelope that ties the session to a generation; the text is then sealed by
  // write_sealed, or padded or altered first.
  std::string envelope_text(const std::string& generation, const SavedSession& s = sample()) {
    auto bytes = serialize_envelope(Envelope{1, generation, s});
    EXPECT_TRUE(bytes);
    return std::string(platform::as_text(*bytes));
  }

  // home_ must be declared before home_path_: members are initialized in declaration order, so
  // reversing the two would read the path of a TempDir that does not exist yet.
  TempDir home_;
  fs::path home_path_ = home_.path();
};

TEST_F(StoreTest, SaveThenLoadGivesTheSessionBackAndNoTokenReachesTheDisk) {
  ASSERT_TRUE(save());
  const StorePaths p = paths();
  // The folder is private to its owner (0700) and each file is 0600.
  EXPECT_EQ(mode_of(p.status_path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(p.status_path), 0600u);
  EXPECT_EQ(mode_of(p.cipher_path), 0600u);

  const Marker m = marker();
  EXPECT_TRUE(m.enabled);
  EXPECT_EQ(m.scope, p.scope);
  ASSERT_TRUE(m.generation);
  // A generation is a UUID in text form: 36 lowercase hex digits and hyphens.
  EXPECT_EQ(m.generation->size(), 36u);
  EXPECT_EQ(m.generation->find_first_not_of("0123456789abcdef-"), std::string::npos);
  // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), which holds the UUID version.
  EXPECT_EQ((*m.generation)[14], '4');  // version 4

  for (const fs::path& f : {p.status_path, p.cipher_path}) {
    const std::string bytes = read_file(f);
    EXPECT_EQ(bytes.find("access-token-text"), std::string::npos) << f;
    EXPECT_EQ(bytes.find("rt_0123456789abcdef"), std::string::npos) << f;
    EXPECT_EQ(bytes.find("127.0.0.1"), std::string::npos) << f;
    // Neither file has a line break, so a stray newline in a planted file can be told apart from
    // one the store wrote.
    EXPECT_EQ(bytes.find('\n'), std::string::npos) << f;
  }

  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, sample());

  // A session without a refresh token, with text that needs escaping, is kept as it was.
  SavedSession odd{"tok\"en\\/é中", std::nullopt, 0, "", kOrigin};
  ASSERT_TRUE(save(odd));
  loaded = load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, odd);
  EXPECT_NE(marker().generation, m.generation);  // every save draws a new generation
}

TEST_F(StoreTest, WhatTheTwoFilesMeanTogether) {
  // A well-formed version-4 UUID, reused by every case that needs a matching generation.
  const std::string generation = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    const char* error;  // null: nothing remembered
  };
  const std::vector<Case> cases = {
      {"no status file, a damaged record beside it",
       [&] {
         fs::create_directories(paths().cipher_path.parent_path());
         write_file(paths().cipher_path, "not even JSON");
       },
       nullptr},
      {"disabled status file, a valid record beside it",
       [&] {
         write_marker_file(false, std::nullopt);
         write_sealed(envelope_text(generation));
       },
       nullptr},
      {"disabled status file with a generation",
       [&] {
         write_marker_file(false, generation);
         write_sealed(envelope_text(generation));
       },
       nullptr},
      {"enabled status file, no record", [&] { write_marker_file(true, generation); }, nullptr},
      {"record of another generation",
       [&] {
         write_marker_file(true, generation);
         write_sealed(envelope_text("1f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"));
       },
       kChanged},
      {"braced generation matches only its own text",
       [&] {
         write_marker_file(true, "{" + generation + "}");
         write_sealed(envelope_text(generation));
       },
       kChanged},
      {"envelope of version 2",
       [&] {
         write_marker_file(true, generation);
         write_sealed(R"({"schemaVersion":2,"generation":")" + generation + R"(","session":)" +
                      *serialize_saved_session(sample()) + "}");
       },
       kChanged},
      {"envelope that is no envelope",
       [&] {
         write_marker_file(true, generation);
         write_sealed(R"({"schemaVersion":1,"generation":")" + generation + R"("})");
       },
       "系统安全存储中的登录记录损坏，请重新登录"},
      {"envelope over 64 KiB",
       [&] {
         write_marker_file(true, generation);
         std::string big = envelope_text(generation);
         big.append(65537 - big.size(), ' ');
         write_sealed(big);
       },
       "系统安全存储中的登录记录过大，请重新登录"},
      {"envelope for another origin",
       [&] {
         write_marker_file(true, generation);
         SavedSession s = sample();
         s.api_origin = "https://other.example";
         write_sealed(envelope_text(generation, s));
       },
       "记住登录凭据与当前服务地址不匹配，未使用该凭据"},
      {"envelope with a bad token",
       [&] {
         write_marker_file(true, generation);
         SavedSession s = sample();
         s.access_token = "a\nb";
         write_sealed(envelope_text(generation, s));
       },
       "登录凭据格式或长度无效，未保存"},
      {"status file of version 2",
       [&] {
         fs::create_directories(paths().status_path.parent_path());
         write_file(paths().status_path, R"({"schemaVersion":2,"scope":")" + paths().scope +
                                             R"(","enabled":true,"generation":")" + generation + R"("})");
       },
       kMarkerMismatch},
      {"status file of another scope", [&] { write_marker_file(true, generation, std::string(64, 'f')); },
       kMarkerMismatch},
      {"status file not JSON",
       [&] {
         fs::create_directories(paths().status_path.parent_path());
         write_file(paths().status_path, "{");
       },
       kMarkerDamaged},
      {"status file with a byte-order mark",
       [&] {
         fs::create_directories(paths().status_path.parent_path());
         write_file(paths().status_path,
                    "\xEF\xBB\xBF" + *serialize_marker(Marker{1, paths().scope, true, generation}));
       },
       kMarkerDamaged},
      {"enabled without a generation", [&] { write_marker_file(true, std::nullopt); }, kMarkerDamaged},
      {"enabled with a generation that is no UUID", [&] { write_marker_file(true, "g-1"); }, kMarkerDamaged},
      {"record of version 2",
       [&] {
         write_marker_file(true, generation);
         write_sealed(envelope_text(generation), 2);
       },
       "加密登录记录版本不支持，请重新登录"},
      {"record truncated",
       [&] {
         write_marker_file(true, generation);
         write_sealed(envelope_text(generation));
         const std::string whole = read_file(paths().cipher_path);
         write_file(paths().cipher_path, whole.substr(0, whole.size() / 2));
       },
       kCipherDamaged},
      {"ciphertext with a line break",
       [&] {
         write_marker_file(true, generation);
         write_sealed(envelope_text(generation));
         auto c = deserialize_cipher(read_file(paths().cipher_path));
         write_cipher_text(c->ciphertext.substr(0, 40) + "\n" + c->ciphertext.substr(40));
       },
       kCipherDamaged},
      {"ciphertext without its padding",
       [&] {
         write_marker_file(true, generation);
         write_cipher_text(
             "QUJD"
             "RA");  // "ABCD" needs "RA=="
       },
       kCipherDamaged},
      {"ciphertext with non-zero trailing bits",
       [&] {
         write_marker_file(true, generation);
         write_cipher_text("QUJDRB==");
       },
       kCipherDamaged},
      {"ciphertext tampered with",
       [&] {
         write_marker_file(true, generation);
         write_sealed(envelope_text(generation));
         auto c = deserialize_cipher(read_file(paths().cipher_path));
         auto blob = unbase64(c->ciphertext);
         blob[blob.size() / 2] ^= 0x01;
         write_cipher_text(base64(blob));
       },
       kUnavailable},
      {"sealed data cut short",
       [&] {
         write_marker_file(true, generation);
         write_sealed(envelope_text(generation));
         auto c = deserialize_cipher(read_file(paths().cipher_path));
         auto blob = unbase64(c->ciphertext);
         blob.resize(blob.size() - 1);
         write_cipher_text(base64(blob));
       },
       kUnavailable},
      {"empty ciphertext",
       [&] {
         write_marker_file(true, generation);
         write_cipher_text("");
       },
       kUnavailable},
  };
  // Each case runs in a fresh home. The lambdas call paths() only when run, so they write into the
  // new home; the TempDir is removed at the end of each pass, before home_path_ is repointed
  // again.
  for (const auto& c : cases) {
    TempDir fresh;
    home_path_ = fresh.path();
    c.arrange();
    if (c.error == nullptr) {
      expect_nothing_remembered(c.name);
    } else {
      expect_load_fails(c.error, c.name);
    }
  }
}

TEST_F(StoreTest, RecordsOfAnotherProfileOrUserDoNotOpen) {
  // Both files copied from another home: the status file names another scope.
  TempDir other;
  // Saves a real session in a second home, so both of its files are genuine.
  ASSERT_TRUE(save_remembered_session(other.path(), kOrigin, sample()));
  auto other_paths = store_paths(other.path(), kOrigin);
  ASSERT_TRUE(other_paths);
  fs::create_directories(paths().status_path.parent_path());
  fs::copy_file(other_paths->status_path, paths().status_path);
  fs::copy_file(other_paths->cipher_path, paths().cipher_path);
  // The copied status file names the other home's scope, so loading stops at the status check.
  expect_load_fails(kMarkerMismatch, "copied status file");

  // Only the protected record copied, with a status file of this home that names its generation: the
  // record is sealed to the other scope, so it does not open here.
  auto other_marker = deserialize_marker(read_file(other_paths->status_path));
  ASSERT_TRUE(other_marker);
  // The status file now names the copied record's generation in this home's own scope, so only the
  // sealing, bound to the other scope, stands in the way.
  write_marker_file(true, other_marker->generation);
  expect_load_fails(kUnavailable, "copied protected record");

  // Another user's keyring holds another master key: forget this user's key and let a new one be made.
  ASSERT_TRUE(save());
  // The value-initialized schema leaves every other attribute entry zeroed, which ends libsecret's
  // attribute list after the one entry set here.
  SecretSchema schema{};
  schema.name = platform::master_key_schema_name();
  schema.attributes[0] = {platform::kMasterKeyAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
  GError* error = nullptr;
  // The variadic attribute name/value list is closed by nullptr; clearing removes the stored
  // master key, so sealed data can no longer be opened.
  EXPECT_TRUE(secret_password_clear_sync(&schema, nullptr, &error, platform::kMasterKeyAttribute,
                                         platform::kMasterKeyPurpose, nullptr));
  ASSERT_EQ(error, nullptr);
  expect_load_fails(kUnavailable, "no master key");
  // A save in any home makes a new key under the same attribute, and this home's record, sealed
  // under the old key, still does not open.
  ASSERT_TRUE(save_remembered_session(other.path(), kOrigin, sample()));  // makes a new key
  expect_load_fails(kUnavailable, "another master key");
}

TEST_F(StoreTest, TwoSavesInARowRetireTheFirstRecord) {
  ASSERT_TRUE(save());
  const std::string first_record = read_file(paths().cipher_path);
  SavedSession second = sample();
  second.access_token = "second-account";
  ASSERT_TRUE(save(second));
  auto loaded = load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->access_token, "second-account");

  // The status file still names the second save's generation, so putting the first record back is
  // seen as a change.
  write_file(paths().cipher_path, first_record);  // an old record put back
  expect_load_fails(kChanged, "old record");
}

TEST_F(StoreTest, StoreFilesAreReadOnlyWhenPlainAndSmall) {
  const std::string generation = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  const StorePaths p = paths();  // taken now: a link at the status file makes store_paths refuse
  // A status file of exactly 4,096 bytes is read; one more byte and it is refused unread.
  write_marker_file(false, std::nullopt);
  std::string exact = read_file(p.status_path);
  // Trailing spaces after the JSON are accepted, so padding reaches exactly the 4,096-byte limit.
  exact.append(4096 - exact.size(), ' ');
  write_file(p.status_path, exact);
  expect_nothing_remembered("4096 bytes");
  write_file(p.status_path, exact + " ");
  expect_load_fails(kAbnormal, "4097 bytes");

  // The protected record: 98,304 bytes at most.
  write_marker_file(true, generation);
  // 98,305 is one byte over the 98,304 limit.
  write_file(p.cipher_path, std::string(98305, ' '));
  expect_load_fails(kAbnormal, "98305 bytes");

  fs::remove(p.status_path);
  // The link's target does not exist; the store refuses the link itself without following it.
  fs::create_symlink(home_path_ / "elsewhere", p.status_path);
  expect_load_fails("配置路径含符号链接，请先自行核对，助手未修改文件", "status file is a link");
  fs::remove(p.status_path);
  fs::create_directory(p.status_path);
  expect_load_fails("无法读取安全登录记录，请检查用户目录权限", "status file is a folder");
  fs::remove(p.status_path);
  // A FIFO gets its own refusal, distinct from the one for a folder.
  ASSERT_EQ(::mkfifo(p.status_path.c_str(), 0600), 0);
  expect_load_fails("配置路径含重解析点，助手未修改文件", "status file is a FIFO");
  fs::remove(p.status_path);

  write_marker_file(true, generation);
  fs::remove(p.cipher_path);
  fs::create_symlink(home_path_ / "elsewhere", p.cipher_path);
  expect_load_fails("配置路径含符号链接，请先自行核对，助手未修改文件", "protected record is a link");
}

TEST_F(StoreTest, SaveRefusesBadSessionsBeforeWritingAnything) {
  SavedSession other_origin = sample();
  other_origin.api_origin = "https://elsewhere.example";
  SavedSession too_big = sample();
  // Together the two tokens make 80,000 bytes, over the 64 KiB envelope limit, and the refusal
  // comes before any write.
  too_big.access_token.assign(40000, 'a');
  too_big.refresh_token = std::string(40000, 'r');
  const std::vector<std::pair<SavedSession, std::string>> cases = {
      {other_origin, "记住登录凭据与当前服务地址不匹配，未使用该凭据"},
      {too_big, "登录记录超过64KiB，未保存"},
  };
  for (const auto& [session, message] : cases) {
    auto saved = save(session);
    ASSERT_FALSE(saved) << message;
    EXPECT_EQ(saved.error(), message);
    // Not even the store's folder under the home is created.
    EXPECT_FALSE(fs::exists(home_path_ / ".kovo-assistant")) << message;
  }
  // The origin given must itself be the relay's.
  auto saved = save_remembered_session(home_path_, kOrigin + "/", sample());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "登录存储的服务地址不符合安全要求");
}

TEST_F(StoreTest, SaveFailuresLeaveAutomaticSignInOff) {
  // The status file cannot be written (a folder holds its place): the old record is removed.
  ASSERT_TRUE(save());
  fs::remove(paths().status_path);
  // A folder with something inside it takes the status file's place, so the status file can be
  // neither written nor replaced.
  fs::create_directories(paths().status_path / "blocker");
  auto saved = save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "无法写入自动登录停用记录，请检查用户目录权限；记住登录未完成，请重新登录后重试");
  // When the status file cannot be written, the old record is removed rather than left next to a
  // stale status file.
  EXPECT_FALSE(fs::exists(paths().cipher_path));
  fs::remove_all(paths().status_path);

  // The protected record cannot be written: the status file stays disabled.
  fs::create_directories(paths().cipher_path / "blocker");
  saved = save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "加密登录记录写入失败，自动登录保持停用");
  // The status file stays disabled because the record is written after the disabling status write
  // and before the enabling one.
  EXPECT_FALSE(marker().enabled);
  fs::remove_all(paths().cipher_path);
  expect_nothing_remembered("after a failed record write");
}

// Blocks the third write of a save (the enabling status write) by putting a folder in its target's place.
fs::path g_blocked_status;
// The hook reads its target and its call count from these globals, which the test sets before
// installing the hook.
int g_status_writes = 0;
void block_enabling_write(platform::WriteStep step, const fs::path& temp) {
  // Only the moment a temporary file is named is of interest, and only for temporary files of the
  // status file, which start with its name followed by ".tmp.".
  if (step != platform::WriteStep::TempNamed) return;
  // rfind(prefix, 0) == 0 is a prefix test: it matches only at position zero.
  if (temp.filename().string().rfind(g_blocked_status.filename().string() + ".tmp.", 0) != 0) return;
  // The first status write is the disabling one and the second is the enabling one; record writes
  // have another name and are not counted.
  if (++g_status_writes == 2) {
    fs::remove(g_blocked_status);
    fs::create_directories(g_blocked_status / "blocker");
  }
}

TEST_F(StoreTest, EnablingWriteFailureKeepsTheSignInUsableButNotRemembered) {
  g_blocked_status = paths().status_path;
  g_status_writes = 0;
  platform::set_write_hook_for_test(block_enabling_write);
  auto saved = save();
  // The hook is removed before any ASSERT, so a failure here cannot leave it installed for later
  // tests.
  platform::set_write_hook_for_test(nullptr);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "本次登录可继续使用，但记住登录未启用；旧账号不会自动恢复，请检查目录权限后重试");
  EXPECT_TRUE(fs::is_regular_file(paths().cipher_path));  // the new record stays, unused
  // Exactly two status writes happened, which shows the failure came from the enabling write.
  EXPECT_EQ(g_status_writes, 2);
}

TEST_F(StoreTest, ClearOutcomes) {
  // Nothing there: a disabled status file is written, folder and all.
  ASSERT_TRUE(clear());
  EXPECT_FALSE(marker().enabled);
  EXPECT_FALSE(marker().generation);
  EXPECT_EQ(mode_of(paths().status_path.parent_path()), 0700u);

  ASSERT_TRUE(save());
  ASSERT_TRUE(clear());
  EXPECT_FALSE(marker().enabled);
  EXPECT_FALSE(fs::exists(paths().cipher_path));
  expect_nothing_remembered("after clear");

  struct Case {
    std::string name;
    bool block_status;
    bool block_record;
    // Done tells the caller which half of the clear succeeded.
    ClearFailure::Done done;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"record not removable", false, true, ClearFailure::Done::Disabled,
       "自动登录已停用，但系统安全存储中的旧记录未能删除；请检查系统钥匙串或加密存储权限"},
      {"status not writable", true, false, ClearFailure::Done::Removed,
       "登录凭据已删除，但自动登录状态未能写入；请检查用户目录权限"},
      {"neither", true, true, ClearFailure::Done::Nothing,
       "无法停用并删除记住登录记录，请检查用户目录和系统安全存储权限；关闭后可能仍需手动退出旧账号"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh save, so both files exist before one or both are blocked.
    ASSERT_TRUE(save()) << c.name;
    if (c.block_status) {
      fs::remove(paths().status_path);
      fs::create_directories(paths().status_path / "blocker");
    }
    if (c.block_record) {
      fs::remove(paths().cipher_path);
      fs::create_directories(paths().cipher_path / "blocker");
    }
    auto cleared = clear();
    ASSERT_FALSE(cleared) << c.name;
    EXPECT_EQ(cleared.error().message, c.message);
    EXPECT_EQ(cleared.error().done, c.done) << c.name;
    // The half that was not blocked must still have been carried out.
    if (!c.block_record) {
      EXPECT_FALSE(fs::exists(paths().cipher_path)) << c.name;  // the other half still happened
    }
    if (!c.block_status) {
      EXPECT_FALSE(marker().enabled) << c.name;
      expect_nothing_remembered(c.name);
    }
    // remove_all clears the blocker folders before the next case.
    fs::remove_all(paths().status_path);
    fs::remove_all(paths().cipher_path);
  }

  // A link in the record's place is not followed and not removed.
  ASSERT_TRUE(save());
  // The link's target has known content, which must be left as it is.
  write_file(home_path_ / "target", "keep");
  fs::remove(paths().cipher_path);
  fs::create_symlink(home_path_ / "target", paths().cipher_path);
  auto cleared = clear();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message,
            "自动登录已停用，但系统安全存储中的旧记录未能删除；请检查系统钥匙串或加密存储权限");
  EXPECT_EQ(read_file(home_path_ / "target"), "keep");
}

TEST_F(StoreTest, BrokenLockStopsEveryOperation) {
  ASSERT_TRUE(save());
  const std::string before = read_file(paths().status_path);
  {
    // While this object is in scope, every operation must fail with the same message.
    BrokenStoreLockForTest broken;
    auto saved = save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), kStoreUnavailable);
    auto loaded = load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), kStoreUnavailable);
    auto cleared = clear();
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().message, kStoreUnavailable);
  }
  // The failed save and clear left the status file byte-for-byte as it was.
  EXPECT_EQ(read_file(paths().status_path), before);
}

// A locked keyring is never unlocked (that would prompt): the store fails at once, as without a keyring.
class LockedKeyring : public StoreTest {};

TEST_F(LockedKeyring, FailsWithoutPrompting) {
  ASSERT_TRUE(save());
  GError* error = nullptr;
  // Loading the collections lets them all be locked in a single call.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr);
  GList* collections = secret_service_get_collections(service);
  // At least one collection must actually be locked, or the test proves nothing.
  ASSERT_GE(secret_service_lock_sync(service, collections, nullptr, nullptr, &error), 1);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);

  const auto start = std::chrono::steady_clock::now();
  expect_load_fails(kUnavailable, "locked keyring");
  TempDir other;
  // A save into a new home needs the master key too, so it fails the same way as load.
  auto saved = save_remembered_session(other.path(), kOrigin, sample());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), kUnavailable);
  // Both calls answered well before the bus time-out, so neither waited for an unlock prompt.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBusCallTimeout);
}

// No Secret Service at all: the sign-in cannot be remembered and nothing is stored in plain text.
class NoKeyring : public StoreTest {};

TEST_F(NoKeyring, SaveAndLoadFailFastAndClearStillWorks) {
  const auto start = std::chrono::steady_clock::now();
  auto saved = save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), kUnavailable);
  // Even with no keyring, the status file is written and left disabled, and no record is created.
  EXPECT_FALSE(marker().enabled);
  EXPECT_FALSE(fs::exists(paths().cipher_path));

  write_marker_file(true, "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
  // Any well-formed base64 blob will do here: without a keyring nothing can be opened.
  write_cipher_text(base64(std::vector<unsigned char>(80, 7)));
  expect_load_fails(kUnavailable, "no keyring");
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBusCallTimeout);

  // Clearing needs no keyring: it removes the record file and writes a disabled status file.
  ASSERT_TRUE(clear());
  EXPECT_FALSE(fs::exists(paths().cipher_path));
  expect_nothing_remembered("cleared without a keyring");
}

}  // namespace
}  // namespace tessera::auth
