/*
 * Makes update-test inputs with the real minisign and dpkg-deb tools, started through
 * `run_program`. Each maker writes its input into a TempDir, runs the tool there and reads the
 * result back as a string before the folder is removed. `release_signature` signs with the build's
 * key pair, while `make_minisign_key_pair` makes separate key pairs. `split_lines` and `base64`
 * are string helpers for checking the results.
 */
#include "support/update_signing.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>

#include <stdexcept>

#include "support/temp_dir.h"

extern char** environ;

namespace tessera::testing {

int run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers point into `args`, which outlives the spawn; posix_spawnp searches PATH for
  // argv[0].
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard input is redirected; the child inherits standard output, standard error and the
  // environment.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // A spawn failure or a child ended by a signal both give -1.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

MinisignKeyPair make_minisign_key_pair(const std::filesystem::path& dir, const std::string& name) {
  MinisignKeyPair pair{dir / (name + ".pub"), dir / (name + ".key")};
  // -G generates a pair, -f overwrites existing files and -W sets no password.
  if (run_program({"minisign", "-G", "-f", "-W", "-p", pair.public_key.string(), "-s", pair.secret_key.string()}) !=
      0) {
    throw std::runtime_error("minisign -G failed");
  }
  return pair;
}

MinisignKeyPair build_key_pair() {
  const std::filesystem::path dir = std::filesystem::path(PATHWELL_BINARY_DIR) / "update-key";
  return {dir / "test.pub", dir / "test.key"};
}

std::string minisign_sign(const MinisignKeyPair& key, std::string_view bytes, MinisignForm form,
                          const std::string& trusted_comment) {
  TempDir dir;
  const auto file = dir / "package.deb";
  const auto signature = dir / "package.deb.minisig";
  write_file(file, std::string(bytes));
  std::vector<std::string> argv = {"minisign", "-S",           "-s", key.secret_key.string(),
                                   "-m",       file.string(),  "-x", signature.string(),
                                   "-t",       trusted_comment};
  // Inserting "-l" at index 2 gives "minisign -S -l -s ...".
  if (form == MinisignForm::Legacy) argv.insert(argv.begin() + 2, "-l");
  if (run_program(argv) != 0) throw std::runtime_error("minisign -S failed");
  return read_file(signature);
}

std::string release_signature(std::string_view bytes, const std::string& version, MinisignForm form) {
  // Version "1.2.3" gives the trusted comment "pathwell 1.2.3".
  return minisign_sign(build_key_pair(), bytes, form, "pathwell " + version);
}

std::string debian_package(const std::string& version, std::string_view payload, const std::string& compression) {
  TempDir dir;
  const auto root = dir / "root";
  std::filesystem::create_directories(root / "DEBIAN");
  std::filesystem::create_directories(root / "usr/share/pathwell");
  write_file(root / "DEBIAN/control", "Package: pathwell\nVersion: " + version +
                                          "\nArchitecture: amd64\nMaintainer: kovo <support@kovo.example>\n"
                                          "Description: test package\n a package made by the tests\n");
  write_file(root / "usr/share/pathwell/payload", std::string(payload));
  const auto package = dir / "package.deb";
  // --root-owner-group makes the archive's files owned by root whoever runs the test; "gzip"
  // becomes "-Zgzip".
  if (run_program({"dpkg-deb", "--root-owner-group", "-Z" + compression, "--build", root.string(), package.string()}) !=
      0) {
    throw std::runtime_error("dpkg-deb --build failed");
  }
  return read_file(package);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    // At npos, `lf - start` covers the rest of the text. "a\n\nb" gives {"a", "", "b"}, a final
    // line feed adds no empty line, and empty text gives no lines.
    lines.push_back(text.substr(start, lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return lines;
}

std::string base64(std::string_view bytes) {
  // The encoded length counts a terminating NUL: 3 bytes take 4 characters plus 1.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace tessera::testing
