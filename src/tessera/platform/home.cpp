/*
 * Finds the user's home folder from $HOME or, failing that, from the passwd entry of the real user
 * id. It then resolves the folder with realpath and accepts it only when it is an existing folder.
 */
#include "tessera/platform/home.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessera/platform/platform_messages.h"

namespace tessera::platform {

namespace {

std::optional<std::string> passwd_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when no size is known; 16384 bytes is used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer is too small: it doubles, from 16384 up to 2097152 bytes on the
    // eighth try, and then the lookup gives up.
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

util::Result<std::filesystem::path> home_dir() {
  std::optional<std::string> home;
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] == '/') {
    home = env;
  } else {
    home = passwd_home();
  }
  // The passwd folder must be absolute too.
  if (!home || home->empty() || (*home)[0] != '/') return util::fail(kHomeDirUnavailable);

  // realpath allocates the result; free releases it.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(home->c_str(), nullptr), &std::free);
  if (!real) return util::fail(kHomeDirUnavailable);
  struct stat st {};
  if (::stat(real.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return util::fail(kHomeDirUnavailable);
  return std::filesystem::path(real.get());
}

}  // namespace tessera::platform
