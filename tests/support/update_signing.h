// Update signatures made by the real minisign tool, with key pairs made at test time: the same files
// scripts/release.sh produces, so that the program's verification is tested against minisign itself.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::testing {

// Runs a program with these arguments (no shell), standard input from /dev/null; its exit status, or -1
// when it could not run or did not exit normally.
int run_program(const std::vector<std::string>& argv);

struct MinisignKeyPair {
  std::filesystem::path public_key;  // as `minisign -G` writes it
  std::filesystem::path secret_key;  // without a password
};

// A new key pair in `dir` (`minisign -G -W`).
MinisignKeyPair make_minisign_key_pair(const std::filesystem::path& dir, const std::string& name = "update");

// The key pair of this test build, made at configure time: the program trusts its public half.
MinisignKeyPair build_key_pair();

enum class MinisignForm { Prehashed, Legacy };

// The signature file minisign writes for these bytes (`minisign -S`, `-l` for the legacy form).
std::string minisign_sign(const MinisignKeyPair& key, std::string_view bytes,
                          MinisignForm form = MinisignForm::Prehashed,
                          const std::string& trusted_comment = "pathwell test package");

// The signature file of the release `version` of these bytes as scripts/release.sh makes it: the build's
// key, the trusted comment "pathwell <version>".
std::string release_signature(std::string_view bytes, const std::string& version,
                              MinisignForm form = MinisignForm::Prehashed);

// A Debian package as dpkg-deb builds it: "pathwell" at `version`, with one file holding `payload`. The
// compression (`dpkg-deb -Z`) is gzip, as CPack's control member; "none" and "xz" are dpkg-deb's others.
std::string debian_package(const std::string& version, std::string_view payload = "",
                           const std::string& compression = "gzip");

// The lines of a text without their line feeds.
std::vector<std::string> split_lines(const std::string& text);

// Standard Base64 with padding, as the manifest carries the signature file and as the program stores its key.
std::string base64(std::string_view bytes);

}  // namespace tessera::testing
