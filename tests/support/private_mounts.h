// Mounts of a test's own: the test process moves into a mount namespace of its own, where what it mounts
// is seen by it and the programs it starts, and by nobody else. Needs root (CAP_SYS_ADMIN).
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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
  // The mount at `from` moved to `target`, on top of what is mounted there; it keeps its place in the
  // mount table.
  static ScopedMount move(const std::filesystem::path& from, const std::filesystem::path& target) {
    return ScopedMount(from.string(), target, nullptr, MS_MOVE);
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

// Mounts unmounted in the reverse order of their making.
class MountStack {
 public:
  MountStack() = default;
  MountStack(const MountStack&) = delete;
  MountStack& operator=(const MountStack&) = delete;
  ~MountStack() {
    while (!mounts_.empty()) mounts_.pop_back();
  }
  void add(ScopedMount mount) { mounts_.push_back(std::move(mount)); }

 private:
  std::vector<ScopedMount> mounts_;
};

// Where a temporary folder is mounted, made in `base` (a folder of the test's own) and given as the
// temporary folder's path. Every shape but the tmpfs has, as the mount the folder is on, a folder of
// another file system bound there in this mount namespace alone (pam_namespace's per-user /tmp, a
// service's PrivateTmp): PackageKit, outside it, would find another folder at that path.
enum class TemporaryMount {
  Tmpfs,                   // a tmpfs mounted there whole, as on /tmp
  BoundFolder,             // a folder of the file system below bound there
  BindMovedOntoTmpfs,      // a tmpfs there, and a bound folder, made before it, moved on top of it
  TmpfsHiddenByBindAbove,  // a tmpfs there, hidden by a folder bound later onto the folder above it
};

inline std::filesystem::path mount_temporary_folder(TemporaryMount shape, const std::filesystem::path& base,
                                                    MountStack& mounts) {
  namespace fs = std::filesystem;
  const fs::path inner = base / "instances" / "user";
  fs::create_directories(inner / "tmp");
  fs::path temp = base / "tmp";
  fs::create_directories(temp);
  switch (shape) {
    case TemporaryMount::Tmpfs:
      mounts.add(ScopedMount::file_system("tmpfs", temp));
      break;
    case TemporaryMount::BoundFolder:
      mounts.add(ScopedMount::bind(inner, temp));
      break;
    case TemporaryMount::BindMovedOntoTmpfs: {
      // Listed before the tmpfs in the mount table, although it is on top of it.
      const fs::path aside = base / "aside";
      fs::create_directories(aside);
      mounts.add(ScopedMount::bind(inner, aside));
      mounts.add(ScopedMount::file_system("tmpfs", temp));
      mounts.add(ScopedMount::move(aside, temp));
      break;
    }
    case TemporaryMount::TmpfsHiddenByBindAbove: {
      // The tmpfs is the deepest mount on the folder's path, yet the folder is inner/tmp.
      const fs::path above = base / "above";
      temp = above / "tmp";
      fs::create_directories(temp);
      mounts.add(ScopedMount::file_system("tmpfs", temp));
      mounts.add(ScopedMount::bind(inner, above));
      break;
    }
  }
  return temp;
}

}  // namespace tessera::testing
