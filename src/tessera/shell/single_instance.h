// One running instance per user, whatever the environment: the first start holds a lock file in the
// assistant's own folder in the home and one in a private runtime folder, and listens on a Unix socket
// beside the latter, whose path it writes into the former; a later start, from this environment or
// another, sends its arguments and working folder there, waits until the running instance has taken
// them, and ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tessera/util/result.h"

namespace tessera::shell {

class SingleInstance {
 public:
  using SecondStart = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // Becomes the running instance, or hands `args` over to the one already running. Null on a successful
  // hand-over; a failure when neither worked. A start that reaches an instance as it ends becomes the
  // instance once the other's locks are free.
  static util::Result<std::unique_ptr<SingleInstance>> claim(const std::string& name,
                                                             const std::vector<std::string>& args);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Serves later starts on the default main context; `on_second_start` runs on the main thread.
  void listen(SecondStart on_second_start);

 private:
  SingleInstance(int user_lock_fd, int lock_fd, int listen_fd)
      : user_lock_fd_(user_lock_fd), lock_fd_(lock_fd), listen_fd_(listen_fd) {}
  friend struct Listener;

  int user_lock_fd_;  // the user's lock, in the assistant's folder in the home
  int lock_fd_;       // this environment's lock, beside the socket
  int listen_fd_;
  unsigned source_ = 0;  // the listening source, or the pause after running out of descriptors
  SecondStart on_second_start_;
};

// The private folder for the lock and the socket: $XDG_RUNTIME_DIR/<name>, or <cache folder>/<name> when
// there is no usable runtime folder. Created 0700; refused when it is a link, not ours, or open to others.
util::Result<std::filesystem::path> instance_folder(const std::string& name);

}  // namespace tessera::shell
