#include <gtest/gtest.h>

#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "tessera/shell/single_instance.h"

namespace tessera::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = dir_.path() / "run";
    fs::create_directory(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }

  // Runs the default main context until `done` is ready.
  template <class T>
  T serve_until(std::future<T>& done) {
    while (done.wait_for(0ms) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
    return done.get();
  }

  testing::TempDir dir_;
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

  auto second = std::async(std::launch::async, [] {
    auto claim = SingleInstance::claim("app.two", {"--one", "two"});
    return claim ? (*claim ? std::string("became the running instance") : std::string()) : claim.error();
  });
  EXPECT_EQ(serve_until(second), "");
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

TEST_F(SingleInstanceTest, OversizedMessageIsDroppedUnanswered) {
  auto first = SingleInstance::claim("app.three", {});
  ASSERT_TRUE(first && *first);
  int calls = 0;
  (*first)->listen([&](std::vector<std::string>, std::string) { ++calls; });

  auto sender = std::async(std::launch::async, [path = runtime_ / "app.three" / "instance.sock"] {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::string("connect");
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

}  // namespace
}  // namespace tessera::shell
