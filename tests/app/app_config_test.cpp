/*
 * Checks the fixed application settings: identity, main window, content security policy, updater
 * and icons. It also checks how script hashes are joined into the policy. The updater key is
 * unpacked in two base64 layers, and the key id in its comment line is checked against the key
 * bytes.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <string>
#include <vector>

#include "tessera/app/app_config.h"

namespace tessera {
namespace {

// The output is sized to the input, which is always enough since base64 shrinks text. No
// characters are set to be ignored, so a newline fails the decode. Any failure gives an empty
// string, which the later size checks then catch.
std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  out.resize(len);
  return out;
}

TEST(AppConfigTest, IdentityWindowAndPolicy) {
  const app::AppConfig& c = app::app_config();
  EXPECT_EQ(c.product_name, "青禾云栈助手");
  EXPECT_EQ(c.version_text, "0.1.8");
  EXPECT_EQ(c.version.major, 0u);
  EXPECT_EQ(c.version.minor, 1u);
  EXPECT_EQ(c.version.patch, 8u);
  EXPECT_EQ(c.identifier, "example.kovo.assistant");
  EXPECT_EQ(c.main_window.label, "main");
  EXPECT_EQ(c.main_window.page, "index.html");
  EXPECT_EQ(c.main_window.title, c.product_name);
  EXPECT_EQ(c.main_window.width, 1180);
  EXPECT_EQ(c.main_window.height, 780);
  EXPECT_EQ(c.main_window.min_width, 860);
  EXPECT_EQ(c.main_window.min_height, 620);
  EXPECT_EQ(c.content_security_policy,
            "default-src 'self'; img-src 'self' data: https:; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "connect-src 'self' ipc:; object-src 'none'; frame-src 'none'; base-uri 'self'");
  EXPECT_EQ(c.packaging_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                         "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}));
}

TEST(AppConfigTest, UpdaterSettings) {
  const app::AppConfig& c = app::app_config();
  EXPECT_EQ(c.updater.endpoints, std::vector<std::string>{"https://kovo.example/downloads/assistant/latest.json"});
  EXPECT_EQ(app::update_manifest_address(), c.updater.endpoints[0]);
  EXPECT_EQ(c.updater.install_mode, "passive");

  // Base64 of a whole minisign public-key file: a comment line naming the key id, then the key line.
  ASSERT_EQ(c.updater.pubkey.size(), 152u);
  EXPECT_EQ(c.updater.pubkey.back(), '=');
  const std::string file = base64_decode(c.updater.pubkey);
  // 152 base64 characters make 114 bytes, less one for the single '=' of padding: 113 = 55 + 1 +
  // 57.
  ASSERT_EQ(file.size(), 113u);
  const auto newline = file.find('\n');
  // 55 is the 39-character prefix checked below plus 16 hex digits of the key id.
  ASSERT_EQ(newline, 55u);
  const std::string comment = file.substr(0, newline);
  const std::string key_line = file.substr(newline + 1);
  ASSERT_EQ(key_line.size(), 57u);
  EXPECT_EQ(key_line.back(), '\n');
  // The trailing newline is cut off first because it is no base64 character; 56 characters decode
  // to 42 bytes without padding.
  const std::string key = base64_decode(key_line.substr(0, 56));
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  // The comment names the key id as hexadecimal of its little-endian bytes.
  char id[17];
  // Writes key bytes 9 down to 2, so the eight id bytes read as a little-endian number appear most
  // significant first.
  for (int i = 0; i < 8; ++i) {
    std::snprintf(id + 2 * i, 3, "%02X", static_cast<unsigned char>(key[2 + 7 - i]));
  }
  EXPECT_EQ(comment, std::string("untrusted comment: minisign public key ") + id);
}

TEST(AppConfigTest, ScriptHashesJoinTheScriptDirective) {
  EXPECT_EQ(app::script_hash_source("", 0), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  const std::string policy = app::app_config().content_security_policy;
  // With no hashes the policy is left exactly as it is.
  EXPECT_EQ(app::policy_with_script_hashes(policy, {}), policy);
  const std::string served = app::policy_with_script_hashes(policy, {"'sha256-a'", "'sha256-b'"});
  EXPECT_NE(served.find("; script-src 'self' 'sha256-a' 'sha256-b'; style-src"), std::string::npos) << served;
  // The inserted text is " 'sha256-a' 'sha256-b'": a space and 10 characters for each hash, 22 in
  // all.
  EXPECT_EQ(served.size(), policy.size() + 22);
}

}  // namespace
}  // namespace tessera
