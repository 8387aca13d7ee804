#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/event_wait.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "tessera/shell/single_instance.h"

namespace tessera::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = private_folder("run");
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("XDG_CACHE_HOME");
  }

  // A new folder in the test's folder, closed to others.
  fs::path private_folder(const std::string& name) {
    const fs::path folder = dir_.path() / name;
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    return folder;
  }

  // The user's lock, in the assistant's folder in the home.
  fs::path user_lock() const { return home_.path() / ".kovo-assistant" / "instance.lock"; }

  // Claims `name` on another thread while the main context serves the running instance; "" when the
  // start handed over, else what became of it.
  std::string second_start(const std::string& name, std::vector<std::string> args) {
    auto second = std::async(std::launch::async, [&name, args = std::move(args)] {
      auto claim = SingleInstance::claim(name, args);
      return claim ? (*claim ? std::string("became the running instance") : std::string()) : claim.error();
    });
    return serve_until(second);
  }

  static sockaddr_un socket_address(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
  }

  // A connected client of the instance's socket, or -1.
  static int connect_to(const fs::path& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = socket_address(path);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // Runs the default main context until `done` is ready.
  template <class T>
  T serve_until(std::future<T>& done) {
    while (done.wait_for(0ms) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
    return done.get();
  }

  testing::TempDir dir_;
  testing::TempDir home_;
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  fs::path runtime_;
};

TEST_F(SingleInstanceTest, FolderIsPrivateAndRefusedWhenItIsNot) {
  auto folder = instance_folder("app.one");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, runtime_ / "app.one");
  struct stat st {};
  ASSERT_EQ(lstat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  fs::create_directory(runtime_ / "open");
  fs::permissions(runtime_ / "open", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  EXPECT_FALSE(instance_folder("open"));

  fs::create_directory(dir_.path() / "elsewhere");
  fs::permissions(dir_.path() / "elsewhere", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(dir_.path() / "elsewhere", runtime_ / "linked");
  EXPECT_FALSE(instance_folder("linked"));

  std::ofstream(runtime_ / "file") << "x";
  EXPECT_FALSE(instance_folder("file"));
}

TEST_F(SingleInstanceTest, WithoutRuntimeFolderUsesAPrivateFolderInTheCache) {
  // No runtime folder, or one open to others: never a folder in /tmp, which another user can make first.
  const fs::path cache = dir_.path() / "cache";
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  fs::create_directory(dir_.path() / "shared");
  fs::permissions(dir_.path() / "shared", fs::perms::all, fs::perm_options::replace);
  for (const char* runtime : {static_cast<const char*>(nullptr), "relative/run", "/nonexistent-run"}) {
    if (runtime) {
      setenv("XDG_RUNTIME_DIR", runtime, 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    auto folder = instance_folder("app.cache");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, cache / "app.cache");
    struct stat st {};
    ASSERT_EQ(lstat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  setenv("XDG_RUNTIME_DIR", (dir_.path() / "shared").c_str(), 1);
  auto folder = instance_folder("app.cache");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, cache / "app.cache");
}

TEST_F(SingleInstanceTest, SecondClaimHandsItsArgumentsOver) {
  auto first = SingleInstance::claim("app.two", {});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  std::vector<std::string> received;
  std::string cwd;
  int calls = 0;
  (*first)->listen([&](std::vector<std::string> args, std::string where) {
    received = std::move(args);
    cwd = std::move(where);
    ++calls;
  });

  EXPECT_EQ(second_start("app.two", {"--one", "two"}), "");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(received, (std::vector<std::string>{"--one", "two"}));
  EXPECT_EQ(cwd, fs::current_path().string());

  // Once the running instance is gone, the next start takes over, a stale socket notwithstanding.
  first.value().reset();
  EXPECT_TRUE(fs::exists(runtime_ / "app.two" / "instance.sock"));
  auto third = SingleInstance::claim("app.two", {});
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(*third);
}

TEST_F(SingleInstanceTest, SecondStartFromAnotherEnvironmentHandsOverToo) {
  auto first = SingleInstance::claim("app.eight", {});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  std::vector<std::vector<std::string>> received;
  (*first)->listen([&](std::vector<std::string> args, std::string) { received.push_back(std::move(args)); });

  // Another runtime folder, or none at all (a private folder in the cache then): never a second instance.
  setenv("XDG_CACHE_HOME", private_folder("cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", private_folder("other-run").c_str(), 1);
  EXPECT_EQ(second_start("app.eight", {"other"}), "");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(second_start("app.eight", {"none"}), "");
  EXPECT_EQ(received, (std::vector<std::vector<std::string>>{{"other"}, {"none"}}));

  // The user's lock is a file of its own, closed to others.
  struct stat st {};
  ASSERT_EQ(lstat(user_lock().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SingleInstanceTest, StartEndsWhenTheUsersInstanceCannotBeReached) {
  // The user's lock is held where this start cannot reach the socket (another machine sharing the home):
  // the start ends within its patience instead of running beside that instance.
  ASSERT_TRUE(SingleInstance::claim("app.nine", {}).ok());  // makes the folder and the lock file
  const int held = open(user_lock().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  std::ofstream(user_lock()) << (dir_.path() / "elsewhere" / "instance.sock").string() << "\n";
  auto claimed = SingleInstance::claim("app.nine", {});
  EXPECT_FALSE(claimed);
  close(held);
}

TEST_F(SingleInstanceTest, UsersLockIsOwnerOnlyAndNeverFollowsALink) {
  fs::create_directory(home_.path() / ".kovo-assistant");
  std::ofstream(dir_.path() / "target") << "kept";
  fs::create_symlink(dir_.path() / "target", user_lock());
  auto refused = SingleInstance::claim("app.ten", {});
  EXPECT_FALSE(refused);
  EXPECT_EQ(fs::file_size(dir_.path() / "target"), 4u);

  fs::remove(user_lock());
  std::ofstream(user_lock()) << "";
  fs::permissions(user_lock(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace);
  auto claimed = SingleInstance::claim("app.ten", {});
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_TRUE(*claimed);
  EXPECT_EQ(fs::status(user_lock()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SingleInstanceTest, OversizedMessageIsDroppedUnanswered) {
  auto first = SingleInstance::claim("app.three", {});
  ASSERT_TRUE(first && *first);
  int calls = 0;
  (*first)->listen([&](std::vector<std::string>, std::string) { ++calls; });

  auto sender = std::async(std::launch::async, [path = runtime_ / "app.three" / "instance.sock"] {
    const int fd = connect_to(path);
    if (fd < 0) return std::string("connect");
    std::string big(70 * 1024, 'x');
    (void)!send(fd, big.data(), big.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    char buf[8];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  });
  EXPECT_EQ(serve_until(sender), "");
  EXPECT_EQ(calls, 0);
}

TEST_F(SingleInstanceTest, StartThatLeavesBeforeTheAnswerDoesNotEndTheRunningInstance) {
  auto first = SingleInstance::claim("app.four", {});
  ASSERT_TRUE(first && *first);
  int calls = 0;
  (*first)->listen([&](std::vector<std::string>, std::string) { ++calls; });

  // The message is complete, but the sender is gone before the acknowledgement is written.
  auto sender = std::async(std::launch::async, [path = runtime_ / "app.four" / "instance.sock"] {
    const int fd = connect_to(path);
    if (fd < 0) return false;
    const std::string message = R"({"args":[],"cwd":"/"})";
    const bool sent = send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
    close(fd);
    return sent;
  });
  EXPECT_TRUE(serve_until(sender));
  while (calls == 0) g_main_context_iteration(nullptr, FALSE);

  // Still serving.
  auto second = std::async(std::launch::async, [] { return SingleInstance::claim("app.four", {"x"}).ok(); });
  EXPECT_TRUE(serve_until(second));
  EXPECT_EQ(calls, 2);
}

TEST_F(SingleInstanceTest, StartThatReachesAnEndingInstanceBecomesTheInstanceOnceItIsGone) {
  // An instance in its last moments, as a process whose threads are ending: its lock is still held and its
  // socket still queues connections, but nothing answers them any more. Either one of this environment
  // (holding this environment's lock: an instance of an earlier version) or the user's instance in another
  // environment (holding the user's lock, which names its socket).
  for (const bool other_environment : {false, true}) {
    SCOPED_TRACE(other_environment ? "the user's instance elsewhere" : "this environment's instance");
    const std::string name = other_environment ? "app.seven.elsewhere" : "app.seven";
    ASSERT_TRUE(SingleInstance::claim(name, {}).ok());  // makes the folders and the lock files
    auto folder = instance_folder(name);
    ASSERT_TRUE(folder) << folder.error();
    const fs::path socket_folder = other_environment ? private_folder("elsewhere") : *folder;
    const fs::path lock_path = other_environment ? user_lock() : *folder / "instance.lock";
    const int lock = open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    if (other_environment) std::ofstream(lock_path) << (socket_folder / "instance.sock").string() << "\n";
    fs::remove(socket_folder / "instance.sock");  // left by the claim that made the files
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = socket_address(socket_folder / "instance.sock");
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 8), 0);

    auto second = std::async(std::launch::async, [&name] { return SingleInstance::claim(name, {"again"}); });
    // The start waits in the queue; then the ending instance is gone, its unanswered connection with it.
    pollfd queued{listener, POLLIN, 0};
    ASSERT_EQ(poll(&queued, 1, static_cast<int>(testing::kEventWait.count())), 1);
    close(listener);
    close(lock);

    auto claimed = second.get();
    ASSERT_TRUE(claimed) << claimed.error();
    ASSERT_TRUE(*claimed);  // the running instance now, not a failed start
    std::vector<std::string> got;
    (*claimed)->listen([&](std::vector<std::string> args, std::string) { got = std::move(args); });
    EXPECT_EQ(second_start(name, {"third"}), "");
    EXPECT_EQ(got, std::vector<std::string>{"third"});
  }
}

TEST_F(SingleInstanceTest, SecondStartRefusedMidMessageFailsWithoutDying) {
  auto first = SingleInstance::claim("app.five", {});
  ASSERT_TRUE(first && *first);
  (*first)->listen([](std::vector<std::string>, std::string) {});
  // Far over the message cap: the running instance stops reading and closes while this start still writes.
  auto second = std::async(std::launch::async,
                           [] { return SingleInstance::claim("app.five", {std::string(4 << 20, 'x')}).ok(); });
  EXPECT_FALSE(serve_until(second));
}

TEST_F(SingleInstanceTest, OutOfDescriptorsBacksOffInsteadOfSpinning) {
  auto first = SingleInstance::claim("app.six", {});
  ASSERT_TRUE(first && *first);
  int calls = 0;
  (*first)->listen([&](std::vector<std::string>, std::string) { ++calls; });
  const int client = connect_to(runtime_ / "app.six" / "instance.sock");
  ASSERT_GE(client, 0);

  // Every descriptor taken: the waiting connection cannot be accepted.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = dup(client)) >= 0;) taken.push_back(fd);
  int dispatched = 0;
  for (int i = 0; i < 100; ++i) dispatched += g_main_context_iteration(nullptr, FALSE) ? 1 : 0;
  for (int fd : taken) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_LE(dispatched, 2);

  // Descriptors free again: the waiting start is served after the pause.
  auto sender = std::async(std::launch::async, [client] {
    const std::string message = R"({"args":["late"],"cwd":"/"})";
    (void)!send(client, message.data(), message.size(), MSG_NOSIGNAL);
    shutdown(client, SHUT_WR);
    char buf[8];
    const ssize_t n = recv(client, buf, sizeof buf, 0);
    close(client);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  });
  EXPECT_EQ(serve_until(sender), "ok\n");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tessera::shell
