// Starting programs the assistant does not wait for. The program and every argument are passed as they
// are, never through a shell's command line.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "tessera/platform/unique_fd.h"
#include "tessera/util/result.h"

namespace tessera::platform {

// A started program that the starter still watches: until it is released or ended, its exit status is
// not collected, so its process id stays its own.
class StartedProgram {
 public:
  StartedProgram(pid_t pid, UniqueFd ended) : pid_(pid), ended_(std::move(ended)) {}
  StartedProgram(StartedProgram&& other) noexcept;
  StartedProgram& operator=(StartedProgram&&) = delete;
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  // Ends it unless it was released.
  ~StartedProgram();

  pid_t pid() const { return pid_; }
  // A descriptor that becomes readable once the program has ended (a pidfd); -1 on kernels without them.
  int ended_fd() const { return ended_.get(); }
  // Lets it run on; a background thread collects its exit status, so that it never lingers as a zombie.
  void release();
  // Ends it (SIGKILL) and collects its exit status: once this returns, it is gone.
  void end();

 private:
  pid_t pid_;
  UniqueFd ended_;
};

// Starts argv[0], looked up in PATH, with the remaining arguments, in a session of its own, with default
// signal handling and the standard handles inherited, but for the standard input when `standard_input`
// names a descriptor to read it from; every other descriptor is closed in the new program, close-on-exec
// or not. Returns once the program has been executed. Fails with the system's description when it cannot
// be started (not found, not executable, ...).
util::Result<StartedProgram> spawn_watched(const std::vector<std::string>& argv, int standard_input = -1);

// The same, released at once: the caller never hears of the program again.
util::Status spawn_detached(const std::vector<std::string>& argv);

}  // namespace tessera::platform
