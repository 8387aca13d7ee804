/*
 * Seals and opens byte strings with XChaCha20-Poly1305 under a master key kept in the user's
 * keyring through libsecret. protect_data fetches the usable keys, creating one when the keyring
 * holds none, and seals with the first of them. unprotect_data never creates a key and tries every
 * usable one in turn. Both pass `entropy` as associated data, so a blob opens only with the
 * entropy it was sealed with. Every failure, from a missing keyring service to a wrong key or
 * altered bytes, comes back as ProtectionError::Unavailable.
 */
#include "tessera/platform/data_protection.h"

#include <libsecret/secret.h>
#include <sodium.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tessera/build_config.h"
#include "tessera/platform/gobject_ptr.h"
#include "tessera/platform/platform_messages.h"

namespace tessera::platform {

namespace {

constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Blob: format byte, nonce, sealed data with its tag.
constexpr unsigned char kBlobFormat = 1;
// With libsodium's 24-byte nonce and 16-byte tag this is 41 bytes, so a 10-byte plaintext gives a
// 51-byte blob.
constexpr std::size_t kBlobOverhead = 1 + kNonceBytes + kTagBytes;

struct HashTableUnref {
  void operator()(GHashTable* t) const {
    if (t) g_hash_table_unref(t);
  }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
  void operator()(SecretValue* v) const {
    if (v) secret_value_unref(v);
  }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Frees the list and drops the reference each item holds, since the search hands over ownership of
// both.
struct ItemListFree {
  void operator()(GList* l) const {
    if (l) g_list_free_full(l, g_object_unref);
  }
};
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

util::Err<ProtectionError> unavailable() { return util::Err<ProtectionError>{ProtectionError::Unavailable}; }

// The name string is static too, because the schema keeps only a pointer to its characters; the
// zero-initialised entries after the first attribute end the attribute list that libsecret reads.
const SecretSchema* master_key_schema() {
  static const std::string name = master_key_schema_name();
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = name.c_str();
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = kMasterKeyAttribute;
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

// The table has no destroy functions, so the static strings cast to non-const are never freed or
// changed through it.
HashTablePtr key_attributes() {
  HashTablePtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>(kMasterKeyAttribute), const_cast<char*>(kMasterKeyPurpose));
  return attributes;
}

// A service returned alongside an error is dropped, so callers only have to test for null.
GObjectPtr<SecretService> connect_service() {
  GError* raw = nullptr;
  GObjectPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  if (error) service.reset();
  return service;
}

enum class CreateKey { IfMissing, Never };

// Every usable master key in the keyring (normally exactly one). Locked items are never unlocked, as
// that would prompt the user; a keyring holding only locked or malformed keys counts as unavailable, and
// a new key is made only when there is no key item at all.
util::Result<std::vector<SecureBytes>, ProtectionError> master_keys(CreateKey create) {
  // sodium_init returns a negative value only on failure, and it must succeed before
  // randombytes_buf and the AEAD calls are used.
  if (sodium_init() < 0) return unavailable();
  auto service = connect_service();
  if (!service) return unavailable();
  auto attributes = key_attributes();

  GError* raw = nullptr;
  ItemListPtr items(secret_service_search_sync(
      service.get(), master_key_schema(), attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &raw));
  GErrorPtr error(raw);
  if (error) return unavailable();

  std::vector<SecureBytes> keys;
  for (GList* l = items.get(); l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) continue;
    SecretValuePtr value(secret_item_get_secret(item));
    if (!value) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // A secret of any length other than the 32-byte key size is treated as malformed and skipped.
    if (bytes == nullptr || length != kKeyBytes) continue;
    keys.emplace_back(reinterpret_cast<const unsigned char*>(bytes),
                      reinterpret_cast<const unsigned char*>(bytes) + length);
  }
  if (!keys.empty()) return keys;
  // This tests the item list, not `keys`: when items exist but none is usable, no second key is
  // created beside them.
  if (items || create == CreateKey::Never) return unavailable();

  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                                           SECRET_COLLECTION_NONE, nullptr, &raw));
  error.reset(raw);
  // A locked default collection would need the user to unlock it, so it counts as unavailable,
  // just like a missing one.
  if (error || !collection || secret_collection_get_locked(collection.get())) return unavailable();

  SecureBytes key(kKeyBytes);
  randombytes_buf(key.data(), key.size());
  // libsecret copies the secret into its own memory, which it wipes when the value is released.
  SecretValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(key.data()), static_cast<gssize>(key.size()),
                                        "application/octet-stream"));
  const std::string label = master_key_label(build::kProductName);
  GObjectPtr<SecretItem> item(secret_item_create_sync(collection.get(), master_key_schema(), attributes.get(),
                                                      label.c_str(), value.get(), SECRET_ITEM_CREATE_NONE, nullptr,
                                                      &raw));
  error.reset(raw);
  if (error || !item) return unavailable();
  keys.push_back(std::move(key));
  return keys;
}

}  // namespace

const char* master_key_schema_name() {
  static const std::string name = std::string(build::kAppId) + ".SignInStoreKey";
  return name.c_str();
}

util::Result<SecureBytes, ProtectionError> protect_data(std::span<const unsigned char> plaintext,
                                                        std::string_view entropy) {
  auto keys = master_keys(CreateKey::IfMissing);
  if (!keys) return unavailable();
  // master_keys returns either an error or a non-empty list, so front() is always valid here.
  const SecureBytes& key = keys->front();

  SecureBytes blob(kBlobOverhead + plaintext.size());
  blob[0] = kBlobFormat;
  unsigned char* nonce = blob.data() + 1;
  randombytes_buf(nonce, kNonceBytes);
  unsigned long long sealed_length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(
          blob.data() + 1 + kNonceBytes, &sealed_length, plaintext.data(), plaintext.size(),
          reinterpret_cast<const unsigned char*>(entropy.data()), entropy.size(), nullptr, nonce, key.data()) != 0) {
    return unavailable();
  }
  // Shrinks the blob to the length libsodium reports, which is the plaintext size plus the 16-byte
  // tag.
  blob.resize(1 + kNonceBytes + static_cast<std::size_t>(sealed_length));
  return blob;
}

util::Result<SecureBytes, ProtectionError> unprotect_data(std::span<const unsigned char> blob,
                                                          std::string_view entropy) {
  // The size check keeps sealed_length at 16 or more, so the plaintext size below never
  // underflows; a 51-byte blob has 26 sealed bytes and 10 bytes of plaintext.
  if (blob.size() < kBlobOverhead || blob[0] != kBlobFormat) return unavailable();
  auto keys = master_keys(CreateKey::Never);
  if (!keys) return unavailable();

  const unsigned char* nonce = blob.data() + 1;
  const unsigned char* sealed = nonce + kNonceBytes;
  const std::size_t sealed_length = blob.size() - 1 - kNonceBytes;
  SecureBytes plaintext(sealed_length - kTagBytes);
  // Each key is tried until one authenticates, so a blob sealed under any of several stored keys
  // still opens.
  for (const SecureBytes& key : *keys) {
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &length, nullptr, sealed, sealed_length,
                                                   reinterpret_cast<const unsigned char*>(entropy.data()),
                                                   entropy.size(), nonce, key.data()) == 0) {
      plaintext.resize(static_cast<std::size_t>(length));
      return plaintext;
    }
  }
  // No key authenticated the blob: a different entropy, an unknown key or altered bytes all end
  // here.
  return unavailable();
}

}  // namespace tessera::platform
