#include "tessera/update/installation.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "tessera/net/http_client.h"
#include "tessera/platform/private_folder.h"
#include "tessera/platform/process.h"
#include "tessera/platform/system_bus.h"
#include "tessera/platform/unique_fd.h"
#include "tessera/platform/write_all.h"
#include "tessera/update/deb_package.h"
#include "tessera/update/manifest.h"
#include "tessera/update/semver.h"
#include "tessera/update/signature.h"

namespace tessera::update {

namespace fs = std::filesystem;

namespace {

// Whether the entry `name` of the folder open as `parent` is the folder open as `folder` (same device and
// inode), not followed when it is a link.
bool still_named(int parent, const std::string& name, int folder) {
  struct stat held {};
  struct stat named {};
  return ::fstat(folder, &held) == 0 && ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// The private folder of one hand-over, open and locked (shared) from just after its creation, with what
// was put in it; all of it goes away unless the hand-over succeeded, after which it belongs to the helper.
class Staging {
 public:
  Staging(platform::UniqueFd root, fs::path folder, platform::UniqueFd fd)
      : root_(std::move(root)), folder_(std::move(folder)), fd_(std::move(fd)) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    if (!kept_) {
      for (const std::string& name : entries_) ::unlinkat(fd_.get(), name.c_str(), 0);
      ::unlinkat(root_.get(), folder_.filename().c_str(), AT_REMOVEDIR);
    }
  }
  const fs::path& folder() const { return folder_; }
  int fd() const { return fd_.get(); }
  void added(std::string name) { entries_.push_back(std::move(name)); }
  void keep() { kept_ = true; }

 private:
  platform::UniqueFd root_;  // the temporary folder
  fs::path folder_;
  platform::UniqueFd fd_;  // closed last: the lock is held until everything is removed
  std::vector<std::string> entries_;
  bool kept_ = false;
};

// Makes the folder in the temporary folder `temp_root` (open as `root`) under a name nobody else could
// have prepared (mkdtemp: 0700) and locks it at once. A start-up sweep could only have taken it in the
// moment before the lock, while it was empty: then the name no longer leads to the folder this process
// holds, and nothing is written into it.
std::optional<Staging> make_staging(platform::UniqueFd root, const fs::path& temp_root) {
  std::string pattern = (temp_root / kHandOverFolderPrefix).string() + "XXXXXX";
  if (!::mkdtemp(pattern.data())) return std::nullopt;
  const fs::path folder(pattern);
  const std::string name = folder.filename().string();
  // Opened through the temporary folder this process checked, as a hand-over folder of this user.
  platform::UniqueFd fd(open_hand_over_folder(root.get(), name));
  if (!fd || ::flock(fd.get(), LOCK_SH) != 0 || !still_named(root.get(), name, fd.get())) {
    if (fd) ::unlinkat(root.get(), name.c_str(), AT_REMOVEDIR);
    return std::nullopt;
  }
  return std::optional<Staging>(std::in_place, std::move(root), folder, std::move(fd));
}

// Waits until the helper writes its byte into the pipe: true once it has, false when it closed the pipe
// without it, ended without it (`ended`, a pidfd, becomes readable; -1 watches the pipe alone) or the time
// ran out.
bool wait_for_take_over(int pipe, int ended, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{pipe, POLLIN, 0}, {ended, POLLIN, 0}};
    const int ready = ::poll(p, ended >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // Read whenever the helper ended too: what it wrote before it ended is in the pipe by then.
    char byte = 0;
    const ssize_t n = ::read(pipe, &byte, 1);
    if (n == 1) return byte == kReadyByte;
    if (p[1].revents != 0) return false;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return false;
  }
}

// The program started in place of the helper: test builds may name their own.
fs::path installer_program(const HandOverPlan& plan) {
#ifdef PATHWELL_TESTING
  if (const char* test_installer = std::getenv("PATHWELL_TEST_INSTALLER"); test_installer && *test_installer) {
    return test_installer;
  }
#endif
  return plan.helper;
}

}  // namespace

util::Result<std::string> download_installer(const net::ProxySetting& proxy, const net::Url& url) {
  auto client = net::build_http_client(proxy);
  if (!client) return util::fail(net::client_error_message(client.error()));

  std::string bytes;
  bool declared_too_large = false;
  net::HttpRequest request;
  request.url = url.href();
  request.timeout = kInstallerTimeout;
  request.body_cap = kMaxInstallerBytes;
  request.on_head = [&](const net::HttpResponse& head) {
    if (!net::is_success(head.status)) return net::AfterHead::Stop;
    const auto length = head.content_length();
    if (length && *length > kMaxInstallerBytes) {
      declared_too_large = true;
      return net::AfterHead::Stop;
    }
    // The length frames the body only when no transfer coding does (libcurl reads a chunked body to its
    // end whatever the length says); otherwise, or without a length, room for the cap, which the client
    // stops the body at.
    bytes.reserve(length && !head.header("Transfer-Encoding") ? static_cast<std::size_t>(*length) : kMaxInstallerBytes);
    return net::AfterHead::ReadBody;
  };
  request.on_body = [&](std::string_view piece) {
    // A body longer than its framing length said: room for the cap at once and never more.
    net::append_within_cap(bytes, piece, kMaxInstallerBytes, net::BodyGrowth::ToCap);
    return true;
  };

  auto answer = client->send(request);
  if (!answer) return util::fail(net::transport_error_message(answer.error()));
  if (!net::is_success(answer->status)) return util::fail(download_failed(answer->status));
  if (declared_too_large) return util::fail(kPackageTooLarge);
  if (answer->body_error) {
    return util::fail(answer->body_error->kind == net::HttpErrorKind::BodyTooLarge
                          ? std::string(kPackageTooLarge)
                          : net::transport_error_message(*answer->body_error));
  }
  return bytes;
}

util::Result<std::string> download_verified_update(const net::ProxySetting& proxy, const PendingUpdate& pending) {
  if (!is_trusted_installer_url(pending.installer_url, pending.version)) return util::fail(kSourceInvalid);
  auto bytes = download_installer(proxy, pending.installer_url);
  if (!bytes) return bytes;
  if (auto verified = verify_update_signature(*bytes, pending.signature, pending.version); !verified) {
    return util::Err(std::move(verified).error());
  }
  // What the package says of itself must agree with what was signed.
  if (deb_package_version(*bytes) != debian_version(pending.version)) return util::fail(kVerificationFailed);
  return bytes;
}

util::Result<HandOverPlan> hand_over_plan_for_this_process() {
  std::error_code error;
  fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error || !program.is_absolute()) return util::fail(kInstallFailed);
  // Once the package manager has replaced the running program (an upgrade from outside), the link
  // names the old file with this note appended; the program to start again is the one now at its path.
  constexpr std::string_view kReplaced = " (deleted)";
  if (const std::string link = program.string(); link.ends_with(kReplaced)) {
    program = link.substr(0, link.size() - kReplaced.size());
  }
  // The helper takes the temporary folder in the same form, and refuses it on the same terms.
  const std::optional<fs::path> temp_root = temporary_folder();
  if (!temp_root) return util::fail(kInstallFailed);
  const platform::UniqueFd root(open_temporary_folder(*temp_root));
  if (!root || !seen_alike_outside(root.get())) return util::fail(kInstallFailed);
  return HandOverPlan{helper_for_program(program), program, *temp_root, ::getpid()};
}

bool packagekit_available() { return platform::system_bus_service_available(kPackageKitService); }

util::Status hand_over_update(std::string_view verified_bytes, const PendingUpdate& pending, const HandOverPlan& plan) {
  // The address rule leaves one file name ending in "_amd64.deb" after the version folder.
  const std::vector<std::string>& segments = pending.installer_url.path;
  if (segments.empty() || segments.back().empty() || segments.back().find('/') != std::string::npos ||
      segments.back() == kReadyPipeName) {
    return util::fail(kInstallFailed);
  }
  platform::UniqueFd root(open_temporary_folder(plan.temp_root));
  if (!root || !seen_alike_outside(root.get())) return util::fail(kInstallFailed);
  std::optional<Staging> staging = make_staging(std::move(root), plan.temp_root);
  if (!staging) return util::fail(kInstallFailed);

  const std::string& name = segments.back();
  platform::UniqueFd file(
      ::openat(staging->fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return util::fail(kInstallFailed);
  staging->added(name);
  if (!platform::write_all(file.get(), verified_bytes) || !file.close()) return util::fail(kInstallFailed);

  if (::mkfifoat(staging->fd(), kReadyPipeName, 0600) != 0) return util::fail(kInstallFailed);
  staging->added(kReadyPipeName);
  // Opened without waiting for a writer; the helper opens the other end once it has taken over.
  platform::UniqueFd ready(::openat(staging->fd(), kReadyPipeName, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!ready) return util::fail(kInstallFailed);

  // The package's path goes to the helper through its standard input, which no other user can read (every
  // local user may read a process's arguments). Written whole before the helper starts and the pipe's
  // writing end closed, so the helper reads it to its end at once; the line fits in the pipe, and a pipe
  // that would not take it fails the hand-over instead of blocking.
  const std::string package_line = (staging->folder() / name).string() + "\n";
  if (package_line.size() > kMaxPackageLineBytes) return util::fail(kInstallFailed);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return util::fail(kInstallFailed);
  platform::UniqueFd input(ends[0]);
  platform::UniqueFd writing(ends[1]);
  if (::fcntl(writing.get(), F_SETFL, O_NONBLOCK) != 0 || !platform::write_all(writing.get(), package_line) ||
      !writing.close()) {
    return util::fail(kInstallFailed);
  }
  const std::vector<std::string> argv = {installer_program(plan).string(), std::to_string(plan.assistant),
                                         plan.restart.string()};
  auto helper = platform::spawn_watched(argv, input.get());
  input.reset();
  if (!helper) return util::fail(kInstallFailed);
  if (!wait_for_take_over(ready.get(), helper->ended_fd(), plan.take_over_timeout)) {
    // Ended before the package goes: a helper whose byte comes too late never goes on without it.
    helper->end();
    return util::fail(kInstallFailed);
  }
  // The helper holds the folder now; this process's lock goes with the descriptor.
  helper->release();
  staging->keep();
  return {};
}

#ifdef PATHWELL_TESTING
namespace {
std::function<void(std::string_view)> sweep_hook;
}  // namespace

void set_sweep_hook_for_test(std::function<void(std::string_view name)> hook) { sweep_hook = std::move(hook); }
#endif

void remove_stale_hand_overs(const fs::path& temp_root) {
  // Where another user could rename entries, a name says nothing about whose folder it leads to.
  platform::UniqueFd root(open_temporary_folder(temp_root));
  if (!root) return;
  for (const std::string& name : platform::folder_entries(root.get())) {
    platform::UniqueFd folder(open_hand_over_folder(root.get(), name));
    if (!folder) continue;
    // Held (shared) by a hand-over in progress or by a running helper for its whole run.
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;
#ifdef PATHWELL_TESTING
    if (sweep_hook) sweep_hook(name);
#endif
    // Only this user's own processes can rename in a temporary folder that passed the check; a folder
    // that is no longer at its name has been taken elsewhere and is left alone.
    if (!still_named(root.get(), name, folder.get())) continue;
    // What is in it goes through the descriptor that was checked and locked, never by the name again;
    for (const std::string& entry : platform::folder_entries(folder.get())) {
      platform::remove_entry_tree(folder.get(), entry);
    }
    // the folder itself by its name only while that still leads to it (and an emptied folder at most).
    if (still_named(root.get(), name, folder.get())) ::unlinkat(root.get(), name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace tessera::update
