// A temporary home folder with Codex's files, and what the configuration tests share.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "tessera/codex/codex_files.h"
#include "tessera/platform/atomic_write.h"

namespace tessera::codex::testing {

namespace fs = std::filesystem;

inline const std::string kKey = "sk-test-0123456789abcdef";
inline const std::string kOtherKey = "sk-other-key-000";
// The ChatGPT sign-in form as Codex writes it: two-space indent, no final line break.
inline const std::string kChatGptAuth =
    "{\n  \"auth_mode\": \"chatgpt\",\n  \"OPENAI_API_KEY\": null,\n  \"tokens\": {\n    \"id_token\": \"eyJ.a.b\",\n"
    "    \"access_token\": \"eyJ.c.d\",\n    \"refresh_token\": \"rt_1\",\n    \"account_id\": \"acc\"\n  },\n"
    "  \"last_refresh\": \"2025-01-01T00:00:00Z\"\n}";

// A relay answer in the common list form naming models of the built-in catalogue.
inline nlohmann::json models_answer() {
  return nlohmann::json::parse(
      R"({"object":"list","data":[{"id":"gpt-5.5","object":"model","owned_by":"openai"},
          {"id":"gpt-6-sol","object":"model"},{"id":"gpt-5.6-terra","object":"model"},{"id":"gpt-6-astra"}]})");
}

// Everything under a folder: relative path -> "d" for a folder, "l:<target>" for a link, "f<mode>:<bytes>".
using Tree = std::map<std::string, std::string>;

inline Tree tree(const fs::path& root) {
  Tree out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = fs::relative(it->path(), root).string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "l:" + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = "d" + std::to_string(st.st_mode & 07777);
    } else if (S_ISREG(st.st_mode)) {
      out[rel] = "f" + std::to_string(st.st_mode & 07777) + ":" + tessera::testing::read_file(it->path());
    } else {
      out[rel] = "special";
    }
  }
  return out;
}

class Home {
 public:
  const fs::path& path() const { return dir_.path(); }
  fs::path config() const { return codex_config_path(path()); }
  fs::path auth() const { return codex_auth_path(path()); }
  fs::path record() const { return active_backup_path(path()); }
  fs::path marker() const { return auto_config_marker_path(path()); }

  void put(const fs::path& file, const std::string& bytes, mode_t mode = 0600) const {
    fs::create_directories(file.parent_path());
    tessera::testing::write_file(file, bytes);
    ::chmod(file.c_str(), mode);
  }
  std::optional<std::string> get(const fs::path& file) const {
    if (!fs::exists(fs::symlink_status(file))) return std::nullopt;
    return tessera::testing::read_file(file);
  }
  Tree snapshot() const { return tree(path()); }

 private:
  tessera::testing::TempDir dir_;
};

inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Picks the write step at which the process ends: called at every step of every file write with the path
// of the temporary file in use.
using KillWhen = std::function<bool(platform::WriteStep, const fs::path& temp)>;

inline KillWhen& kill_when() {
  static KillWhen when;
  return when;
}

// Runs `work` in a child process that is killed (SIGKILL, as a crash or a power cut would end it) at the
// first write step `when` picks. True when the child was killed, false when it finished first.
inline bool killed_when(KillWhen when, const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    kill_when() = std::move(when);
    platform::set_write_hook_for_test([](platform::WriteStep step, const fs::path& temp) {
      if (kill_when()(step, temp)) ::raise(SIGKILL);
    });
    work();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
  return WIFSIGNALED(status);
}

// Makes chosen writes fail as a full disk or an immutable file makes them fail, through the write steps:
// the temporary file of the write is taken away once it holds all the bytes, so it cannot replace the
// target, which stays as it was. `failing` names, for a file name, which of its writes fail, counted from 1
// while this object lives.
class FailingWrites {
 public:
  explicit FailingWrites(std::map<std::string, std::set<int>> failing) {
    state() = {std::move(failing), {}};
    platform::set_write_hook_for_test(&FailingWrites::at_step);
  }
  ~FailingWrites() { platform::set_write_hook_for_test(nullptr); }
  FailingWrites(const FailingWrites&) = delete;
  FailingWrites& operator=(const FailingWrites&) = delete;

 private:
  struct State {
    std::map<std::string, std::set<int>> failing;
    std::map<std::string, int> writes;
  };
  static State& state() {
    static State s;
    return s;
  }
  static void at_step(platform::WriteStep step, const fs::path& temp) {
    if (step != platform::WriteStep::TempClosed) return;
    const std::string name = temp.filename().string();
    const std::string target = name.substr(0, name.find(".tmp."));
    const int nth = ++state().writes[target];
    const auto it = state().failing.find(target);
    if (it != state().failing.end() && it->second.contains(nth)) ::unlink(temp.c_str());
  }
};

// The files under the record's folders whose bytes are `bytes`.
inline std::vector<fs::path> copies_of(const fs::path& home, const std::string& bytes) {
  std::vector<fs::path> found;
  std::error_code ec;
  const fs::path backups = active_backup_path(home).parent_path() / "backups";
  for (auto it = fs::recursive_directory_iterator(backups, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() && tessera::testing::read_file(it->path()) == bytes) found.push_back(it->path());
  }
  return found;
}

// Makes a folder immutable for the scope (entries can be neither added, replaced nor removed, even by
// root). Not every file system supports it.
class Immutable {
 public:
  explicit Immutable(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY)) {
    int flags = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      ok_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
  }
  ~Immutable() {
    int flags = 0;
    if (ok_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

}  // namespace tessera::codex::testing
