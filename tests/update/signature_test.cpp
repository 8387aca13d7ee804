// Verification of update packages against signatures made by the real minisign tool, with the key pair
// this test build made at configure time (the program's built-in key) and others made here.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/update_signing.h"
#include "tessera/build_config.h"
#include "tessera/update/signature.h"

namespace tessera::update {
namespace {

using testing::base64;
using testing::build_key_pair;
using testing::minisign_sign;
using testing::MinisignForm;
using testing::split_lines;

// The texts the user reads, spelled out: a changed text fails these tests.
constexpr const char* kSignatureTextInvalid = "更新签名格式无效";
constexpr const char* kVerificationFailed = "更新包签名验证失败，已保留当前版本";

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

std::string decode(const std::string& b64) {
  auto text = decode_base64_text(b64);
  return text ? *text : std::string();
}

const std::string kPackage = "!<arch>\ndebian-binary   a package's bytes\n" + std::string(5000, '\x7f');
// The version the package is announced as, and the signatures made for it as scripts/release.sh makes them.
const std::string kVersion = "0.2.0";

std::string sign(MinisignForm form = MinisignForm::Prehashed) {
  return minisign_sign(build_key_pair(), kPackage, form, trusted_comment_for(kVersion));
}

TEST(DecodeBase64Text, StandardPaddedBase64OfUtf8AroundWhichBlanksAreTolerated) {
  struct Case {
    std::string text;
    const char* decoded;  // none: "更新签名格式无效"
  };
  const std::vector<Case> cases = {
      {"aGVsbG8=", "hello"},
      {"  aGVsbG8=\n", "hello"},
      {"\t\r\naGVsbG8=\r\n\r\n", "hello"},
      {"\u3000aGVsbG8=\u00a0", "hello"},
      {base64("更新"), "更新"},
      {"", ""},
      {"aGVsbG8", nullptr},     // padding left out
      {"aGVsbG8==", nullptr},   // too much padding
      {"aGVsbG9=", nullptr},    // stray bits in the last character
      {"aGVs bG8=", nullptr},   // a blank inside
      {"aGVs\nbG8=", nullptr},  // a line break inside
      {"a-_b", nullptr},        // the URL-safe alphabet
      {"====", nullptr},
      {base64("\xff\xfe"), nullptr},    // not UTF-8
      {base64("a\xc0\xafz"), nullptr},  // an overlong form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_base64_text(c.text);
    if (c.decoded) {
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(*decoded, c.decoded);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), kSignatureTextInvalid);
    }
  }
}

TEST(UpdateSignature, TheBuiltInKeyIsTheBuildsKeyFileAsText) {
  const std::string key_text = build::kUpdatePublicKey;
  ASSERT_EQ(key_text.size(), 152u);
  const std::string file = decode(key_text);
  ASSERT_EQ(file.size(), 113u);
  const auto lines = split_lines(file);
  ASSERT_EQ(lines.size(), 2u);
  // The key line is minisign's own; the comment names the whole key id, the hexadecimal digits of its
  // little-endian bytes with leading zeros kept.
  EXPECT_EQ(lines[1], split_lines(testing::read_file(build_key_pair().public_key))[1]);
  unsigned char key[42];
  std::size_t key_size = 0;
  ASSERT_EQ(sodium_base642bin(key, sizeof key, lines[1].data(), lines[1].size(), nullptr, &key_size, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  ASSERT_EQ(key_size, sizeof key);
  char id[17];
  for (int i = 0; i < 8; ++i) std::snprintf(id + 2 * i, 3, "%02X", key[2 + 7 - i]);
  EXPECT_EQ(lines[0], std::string("untrusted comment: minisign public key ") + id);
  ASSERT_TRUE(parse_minisign_public_key(file));
}

TEST(UpdateSignature, PrehashedAndLegacySignaturesOfMinisignVerify) {
  for (auto form : {MinisignForm::Prehashed, MinisignForm::Legacy}) {
    SCOPED_TRACE(form == MinisignForm::Prehashed ? "prehashed" : "legacy");
    const std::string signature = sign(form);
    const auto parsed = parse_minisign_signature(signature);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->form, form == MinisignForm::Prehashed ? SignatureForm::Prehashed : SignatureForm::Legacy);
    EXPECT_EQ(parsed->trusted_comment, "pathwell " + kVersion);

    EXPECT_TRUE(verify_update_signature(kPackage, base64(signature), kVersion).ok());
    // As the manifest may wrap it; minisign's own line ends may be CR LF.
    EXPECT_TRUE(verify_update_signature(kPackage, "\n  " + base64(signature) + " \n", kVersion).ok());
    std::string crlf;
    for (const auto& line : split_lines(signature)) crlf += line + "\r\n";
    EXPECT_TRUE(verify_update_signature(kPackage, base64(crlf), kVersion).ok());

    // One bit of the package changed.
    std::string changed = kPackage;
    changed[100] ^= 0x01;
    auto refused = verify_update_signature(changed, base64(signature), kVersion);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kVerificationFailed);
    // Nothing at all, or one byte more.
    EXPECT_FALSE(verify_update_signature("", base64(signature), kVersion));
    EXPECT_FALSE(verify_update_signature(kPackage + "x", base64(signature), kVersion));
  }
}

TEST(UpdateSignature, ASignatureMadeForAnotherVersionIsRefusedThoughItVerifies) {
  for (auto form : {MinisignForm::Prehashed, MinisignForm::Legacy}) {
    SCOPED_TRACE(form == MinisignForm::Prehashed ? "prehashed" : "legacy");
    // Each is a good signature of these bytes by the built-in key; only its trusted comment differs.
    const std::vector<std::string> comments = {
        "pathwell 0.0.1",  // an older release's
        "pathwell 0.2.0-rc.1",
        "pathwell 0.2.0 ",
        "pathwell 0.2.0.1",
        "Pathwell 0.2.0",
        "pathwell  0.2.0",
        "0.2.0",
        "pathwell test package",
        "timestamp:1750000000\tfile:pathwell_0.2.0_amd64.deb\thashed",  // minisign's own default
    };
    const auto key = parse_minisign_public_key(decode(build::kUpdatePublicKey));
    ASSERT_TRUE(key);
    for (const std::string& comment : comments) {
      SCOPED_TRACE(comment);
      const std::string signature = minisign_sign(build_key_pair(), kPackage, form, comment);
      const auto parsed = parse_minisign_signature(signature);
      ASSERT_TRUE(parsed);
      ASSERT_TRUE(verify_minisign(kPackage, *key, *parsed));
      auto refused = verify_update_signature(kPackage, base64(signature), kVersion);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), kVerificationFailed);
    }
    // The same package announced as the version it was signed for.
    EXPECT_TRUE(verify_update_signature(
                    kPackage, base64(minisign_sign(build_key_pair(), kPackage, form, "pathwell 0.0.1")), "0.0.1")
                    .ok());
  }
}

TEST(UpdateSignature, AnotherKeyOrAnAlteredSignatureFailsVerification) {
  testing::TempDir dir;
  const auto other = testing::make_minisign_key_pair(dir.path(), "other");
  const std::string own = sign();
  const std::string foreign = minisign_sign(other, kPackage, MinisignForm::Prehashed, trusted_comment_for(kVersion));
  const auto own_lines = split_lines(own);
  const auto foreign_lines = split_lines(foreign);

  const auto own_sig = parse_minisign_signature(own);
  const auto foreign_sig = parse_minisign_signature(foreign);
  ASSERT_TRUE(own_sig && foreign_sig);
  ASSERT_NE(own_sig->key_id, foreign_sig->key_id);

  std::vector<std::string> tampered_comment = own_lines;
  tampered_comment[2] = "trusted comment: pathwell " + kVersion + ", altered";
  std::vector<std::string> swapped_global = own_lines;
  swapped_global[3] = foreign_lines[3];

  struct Case {
    const char* what;
    std::string signature;
  };
  const std::vector<Case> cases = {
      {"signed with another key", foreign},
      {"trusted comment altered", join_lines(tampered_comment)},
      {"global signature of another key", join_lines(swapped_global)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = verify_update_signature(kPackage, base64(c.signature), kVersion);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kVerificationFailed);
  }

  // A signature that verifies, except that it was made with another key whose id was put in ours.
  MinisignSignature relabelled_sig = *foreign_sig;
  relabelled_sig.key_id = own_sig->key_id;
  const auto key = parse_minisign_public_key(decode(build::kUpdatePublicKey));
  ASSERT_TRUE(key);
  EXPECT_TRUE(verify_minisign(kPackage, *key, *own_sig));
  EXPECT_FALSE(verify_minisign(kPackage, *key, relabelled_sig));
  // The other key verifies its own signature: the failures above are the key's, not the tool's.
  const auto other_key = parse_minisign_public_key(testing::read_file(other.public_key));
  ASSERT_TRUE(other_key);
  EXPECT_TRUE(verify_minisign(kPackage, *other_key, *foreign_sig));
}

TEST(UpdateSignature, MalformedSignatureFilesAreRefusedBeforeVerification) {
  const std::string signature = sign();
  const auto lines = split_lines(signature);
  ASSERT_EQ(lines.size(), 4u);
  const auto with_line = [&](std::size_t i, std::string line) {
    auto changed = lines;
    changed[i] = std::move(line);
    return join_lines(changed);
  };
  // The signature line decoded, to be re-encoded with changes.
  const auto raw_signature = [&] {
    std::string bytes(74, '\0');
    std::size_t length = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), lines[1].data(), lines[1].size(),
                      nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
    return bytes;
  }();
  std::string unknown_algorithm = raw_signature;
  unknown_algorithm[1] = 'x';

  const std::vector<std::pair<const char*, std::string>> cases = {
      {"three lines", join_lines({lines[0], lines[1], lines[2]})},
      {"five lines", join_lines({lines[0], lines[1], lines[2], lines[3], lines[3]})},
      {"an empty line inside", join_lines({lines[0], "", lines[1], lines[2], lines[3]})},
      {"no untrusted comment", with_line(0, "comment: " + lines[0])},
      {"no trusted comment", with_line(2, "untrusted comment: x")},
      {"signature line not Base64", with_line(1, lines[1] + "!")},
      {"signature line too short", with_line(1, base64(raw_signature.substr(0, 73)))},
      {"signature line too long", with_line(1, base64(raw_signature + "x"))},
      {"unknown algorithm", with_line(1, base64(unknown_algorithm))},
      {"global signature too short", with_line(3, base64(std::string(63, 'g')))},
      {"global signature not Base64", with_line(3, "%%%%")},
      {"nothing", ""},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    auto refused = verify_update_signature(kPackage, base64(text), kVersion);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "更新签名无效");
  }

  for (const std::string& text :
       {std::string("not base64!"), base64(signature).substr(1), base64("\xff" + signature)}) {
    auto refused = verify_update_signature(kPackage, text, kVersion);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kSignatureTextInvalid);
  }
}

TEST(UpdateSignature, AKeyTextThatIsNoMinisignKeyMakesTheKeyUnavailable) {
  const std::string signature = base64(sign());
  const auto key_lines = split_lines(decode(build::kUpdatePublicKey));
  std::string wrong_tag = "Ex" + std::string(40, 'k');
  const std::vector<std::pair<const char*, std::string>> unusable = {
      {"one line", base64(key_lines[0] + "\n")},
      {"no untrusted comment", base64("comment\n" + key_lines[1] + "\n")},
      {"key line of 41 bytes", base64(key_lines[0] + "\n" + base64(std::string("Ed") + std::string(39, 'k')) + "\n")},
      {"not an Ed25519 key", base64(key_lines[0] + "\n" + base64(wrong_tag) + "\n")},
      {"three lines", base64(key_lines[0] + "\n" + key_lines[1] + "\n" + key_lines[1] + "\n")},
  };
  for (const auto& [what, key] : unusable) {
    SCOPED_TRACE(what);
    auto refused = verify_update_signature(kPackage, signature, kVersion, key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "更新公钥不可用");
  }
  auto not_base64 = verify_update_signature(kPackage, signature, kVersion, "@@@@");
  ASSERT_FALSE(not_base64);
  EXPECT_EQ(not_base64.error(), kSignatureTextInvalid);
  EXPECT_TRUE(verify_update_signature(kPackage, signature, kVersion, build::kUpdatePublicKey).ok());
}

}  // namespace
}  // namespace tessera::update
