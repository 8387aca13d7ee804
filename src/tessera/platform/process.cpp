#include "tessera/platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace tessera::platform {

namespace {

// A posix_spawn attribute or file-action object, destroyed with its owner.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { ok_ = Init(&object_) == 0; }
  ~SpawnObject() {
    if (ok_) Destroy(&object_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  bool ok() const { return ok_; }
  T* get() { return &object_; }

 private:
  T object_{};
  bool ok_ = false;
};

using SpawnAttributes = SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;
using SpawnFileActions =
    SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init, ::posix_spawn_file_actions_destroy>;

// Collects the exit status of `pid`, waiting for it to end.
void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

StartedProgram::StartedProgram(StartedProgram&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), ended_(std::move(other.ended_)) {}

StartedProgram::~StartedProgram() { end(); }

void StartedProgram::release() {
  if (pid_ <= 0) return;
  std::thread([pid = std::exchange(pid_, -1)] { reap(pid); }).detach();
  ended_.reset();
}

void StartedProgram::end() {
  if (pid_ <= 0) return;
  // Not collected yet, so the process id is still this program's, running or ended.
  ::kill(pid_, SIGKILL);
  reap(std::exchange(pid_, -1));
  ended_.reset();
}

util::Result<StartedProgram> spawn_watched(const std::vector<std::string>& argv, int standard_input) {
  if (argv.empty()) return util::fail("no program");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnAttributes attr;
  if (!attr.ok()) return util::fail("posix_spawnattr_init failed");
  // Ignored signals (SIGPIPE, for one) would otherwise stay ignored in the new program.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(attr.get(), &all);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // Only the standard handles go to the new program. Libraries open descriptors without close-on-exec
  // (libcurl's wake-up socket pair in every idle pooled handle, for one); they are closed in the child
  // after the fork, whoever opened them.
  SpawnFileActions actions;
  if (!actions.ok() ||
      (standard_input >= 0 && ::posix_spawn_file_actions_adddup2(actions.get(), standard_input, 0) != 0) ||
      ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3) != 0) {
    return util::fail("posix_spawn_file_actions failed");
  }

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ);
  if (rc != 0) return util::fail(std::strerror(rc));
  // Opened before anyone collects the program's status, so the descriptor is this program's.
  UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return StartedProgram(pid, std::move(ended));
}

util::Status spawn_detached(const std::vector<std::string>& argv) {
  auto started = spawn_watched(argv);
  if (!started) return util::Err(std::move(started).error());
  started->release();
  return {};
}

}  // namespace tessera::platform
