// A certificate authority made at test time, and server certificates for any host names, so that the
// fakes speak real TLS that the program verifies like any other.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tessera::testing {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// A certificate with its private key.
struct TlsIdentity {
  X509Ptr cert;
  PKeyPtr key;
};

class TestCa {
 public:
  explicit TestCa(const std::string& common_name = "Pathwell Test CA");

  // A server certificate for these names; an entry that reads as an IP address becomes an IP name.
  TlsIdentity issue(const std::vector<std::string>& names) const;
  // The CA certificate as PEM text.
  std::string pem() const;

  // The CA the fakes use unless told otherwise, made once per test process; its certificate file is
  // what PATHWELL_TEST_CA_FILE names.
  static const TestCa& shared();
  static const std::filesystem::path& shared_pem_file();

 private:
  TlsIdentity root_;
};

// Every built-in host (relay, shop, forum, learning site, the maker's site) plus localhost and
// 127.0.0.1: the names a fake answers for by default.
std::vector<std::string> default_host_names();

}  // namespace tessera::testing
