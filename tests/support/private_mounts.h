// Mounts of a test's own: the test process moves into a mount namespace of its own, where what it mounts
// is seen by it and the programs it starts, and by nobody else. Needs root (CAP_SYS_ADMIN).
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace tessera::testing {

// Moves this process (its calling thread, which /proc/self names when it is the main one) into a mount
// namespace of its own, its mounts private to it; false when that is not allowed here.
inline bool enter_private_mounts() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// `source` mounted at `target` for the object's life: a bind mount of a folder, or a file system of its
// own (`type`, e.g. "tmpfs").
class ScopedMount {
 public:
  static ScopedMount bind(const std::filesystem::path& source, const std::filesystem::path& target) {
    return ScopedMount(source.string(), target, nullptr, MS_BIND);
  }
  static ScopedMount file_system(const char* type, const std::filesystem::path& target) {
    return ScopedMount(type, target, type, 0);
  }
  ~ScopedMount() {
    if (!target_.empty()) ::umount2(target_.c_str(), MNT_DETACH);
  }
  ScopedMount(ScopedMount&& other) noexcept : target_(std::move(other.target_)) { other.target_.clear(); }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  ScopedMount& operator=(ScopedMount&&) = delete;

 private:
  ScopedMount(const std::string& source, const std::filesystem::path& target, const char* type, unsigned long flags)
      : target_(target) {
    if (::mount(source.c_str(), target.c_str(), type, flags, nullptr) != 0) {
      throw std::runtime_error("mount " + source + " at " + target.string());
    }
  }
  std::filesystem::path target_;
};

}  // namespace tessera::testing
