/*
 * Makes a self-signed P-256 certificate authority when a TestCa is built and issues server
 * certificates signed by its key. `new_cert` fills the fields that root and leaf share, and
 * `add_extension` adds each X.509v3 extension in a context that names the issuer, so key
 * identifiers can refer to it. `shared()` builds one CA per process on first use, and
 * `shared_pem_file()` writes that CA's PEM once into a temporary folder that lasts until the
 * process exits.
 */
#include "support/test_ca.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "support/temp_dir.h"
#include "tessera/build_config.h"

namespace tessera::testing {
namespace {

// Throws `std::runtime_error` with "test CA: " before the step's name.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

PKeyPtr new_key() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key generation");
  return key;
}

// The context names both issuer and subject so that "hash" and "keyid:always" values can be
// computed from their keys. X509_add_ext stores a copy, so the extension is freed whether or not
// adding worked.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  require(ext != nullptr, "extension");
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  require(added, "adding an extension");
}

X509Ptr new_cert(EVP_PKEY* key, const std::string& common_name) {
  X509Ptr cert(X509_new());
  require(cert != nullptr, "certificate");
  // Version 2 is the zero-based value for an X.509 v3 certificate.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  require(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the serial a positive integer of at most 16 bytes, with no sign
  // byte needed.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  require(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr, "serial");
  BN_free(bn);
  // Valid from one hour (3600 s) before now until seven days (7 × 24 × 3600 s) after. The issuer
  // name is left to the callers.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  require(X509_set_pubkey(cert.get(), key) == 1, "public key");
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  return cert;
}

bool is_ip_address(const std::string& name) {
  unsigned char buffer[16];
  // The 16-byte buffer fits either an IPv4 or an IPv6 address; only whether parsing succeeds is
  // used.
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace

TestCa::TestCa(const std::string& common_name) {
  root_.key = new_key();
  root_.cert = new_cert(root_.key.get(), common_name);
  X509* cert = root_.cert.get();
  // Self-signed: the issuer is its own subject. All extensions go in before X509_sign, because the
  // signature covers them. The subject key identifier lets leaves name this CA through
  // "keyid:always".
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert, cert, NID_subject_key_identifier, "hash");
  require(X509_sign(cert, root_.key.get(), EVP_sha256()) > 0, "signing the CA");
}

TlsIdentity TestCa::issue(const std::vector<std::string>& names) const {
  require(!names.empty(), "a certificate needs a name");
  TlsIdentity leaf;
  leaf.key = new_key();
  leaf.cert = new_cert(leaf.key.get(), names.front());
  X509* cert = leaf.cert.get();
  X509_set_issuer_name(cert, X509_get_subject_name(root_.cert.get()));
  std::string alt_names;
  for (const auto& name : names) {
    if (!alt_names.empty()) alt_names += ",";
    alt_names += (is_ip_address(name) ? "IP:" : "DNS:") + name;
  }
  add_extension(cert, root_.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert, root_.cert.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(cert, root_.cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert, root_.cert.get(), NID_subject_alt_name, alt_names);
  add_extension(cert, root_.cert.get(), NID_subject_key_identifier, "hash");
  add_extension(cert, root_.cert.get(), NID_authority_key_identifier, "keyid:always");
  require(X509_sign(cert, root_.key.get(), EVP_sha256()) > 0, "signing a server certificate");
  return leaf;
}

std::string TestCa::pem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  require(bio && PEM_write_bio_X509(bio.get(), root_.cert.get()) == 1, "PEM");
  char* data = nullptr;
  // The memory BIO's data is not NUL-terminated, so the length it reports is used, and the bytes
  // are copied before the BIO is freed.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

const TestCa& TestCa::shared() {
  // A function-local static is built once, on the first call, with thread-safe initialisation.
  static const TestCa ca;
  return ca;
}

const std::filesystem::path& TestCa::shared_pem_file() {
  // Both statics live until the process exits; then TempDir's destructor removes the folder and
  // the file inside it.
  static const TempDir dir;
  static const std::filesystem::path file = [] {
    auto path = dir / "test-ca.pem";
    write_file(path, shared().pem());
    return path;
  }();
  return file;
}

std::vector<std::string> default_host_names() {
  return {build::kRelayHost, build::kShopHost, build::kForumHost, build::kLearnHost,
          build::kSiteHost,  "localhost",      "127.0.0.1"};
}

}  // namespace tessera::testing
