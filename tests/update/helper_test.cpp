// The update helper as a real process: it waits for the process that started it, hands the package to
// PackageKit (a stand-in on a private bus, reached as the system bus), cleans up and starts the program
// again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_packagekit.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "support/update_signing.h"

extern char** environ;

namespace tessera::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPackage = "!<arch>\ndebian-binary   the new version";

// The assistant: a process that starts the helper as its child, then lives until the test closes its
// standard input. Orphans come back to this test process, so the helper's exit status can be read.
class Assistant {
 public:
  Assistant(const fs::path& dir, const std::vector<std::string>& helper_arguments) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    helper_pid_file_ = dir / "helper.pid";
    // "$$" is the assistant's own process id, which `exec cat` keeps.
    std::vector<std::string> args = {"/bin/sh", "-c",
                                     "pid_file=$1; shift; \"$0\" \"$$\" \"$@\" & echo $! > \"$pid_file\"; exec cat >/dev/null",
                                     PATHWELL_UPDATE_HELPER, helper_pid_file_.string()};
    args.insert(args.end(), helper_arguments.begin(), helper_arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    input_ = fds[1];
  }
  ~Assistant() {
    exit();
  }

  // Ends the assistant.
  void exit() {
    if (input_ >= 0) close(input_);
    input_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // The helper's exit status once it has ended; -1 when it did not within the time.
  int helper_status(std::chrono::milliseconds timeout = 20s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pid_t helper = 0;
    while (helper <= 0 && std::chrono::steady_clock::now() < deadline) {
      const std::string text = read_file(helper_pid_file_);
      if (!text.empty() && text.back() == '\n') helper = std::stoi(text);
      if (helper <= 0) std::this_thread::sleep_for(10ms);
    }
    while (helper > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t done = waitpid(helper, &status, WNOHANG);
      if (done == helper) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  fs::path helper_pid_file_;
};

// A private folder with the package, as the hand-over leaves it, and a program that notes its start.
struct Staging {
  TempDir dir;
  fs::path folder = dir / "pathwell-update-test";
  fs::path package = folder / "pathwell_0.2.0_amd64.deb";
  fs::path program = dir / "program.sh";
  fs::path started = dir / "started";

  Staging() {
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    write_file(package, kPackage);
    // Written aside and renamed, so that the file is seen only once it holds its line.
    write_file(program, "#!/bin/sh\necho \"$#\" > \"" + started.string() + ".part\" && mv \"" + started.string() +
                            ".part\" \"" + started.string() + "\"\n");
    fs::permissions(program, fs::perms::owner_all);
  }
  bool program_started() const {
    for (int i = 0; i < 250 && !fs::exists(started); ++i) std::this_thread::sleep_for(20ms);
    return fs::exists(started);
  }
};

TEST(UpdateHelper, InstallsThroughPackageKitOnceTheAssistantHasExitedThenStartsItAgain) {
  PrivateBus bus;
  ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  FakePackageKit packagekit(bus.address(), FakePackageKit::Outcome::Installed);
  Staging s;
  Assistant assistant(s.dir.path(), {s.program.string(), s.package.string()});

  // While the assistant runs, nothing is installed.
  EXPECT_FALSE(packagekit.wait_for_installations(1, 500ms));
  EXPECT_TRUE(fs::exists(s.package));
  EXPECT_FALSE(fs::exists(s.started));

  assistant.exit();
  ASSERT_TRUE(packagekit.wait_for_installations(1, 10s));
  const auto installation = packagekit.installations().front();
  EXPECT_EQ(installation.flags, 0u);  // not "only trusted": a local file is the desktop's to authorise
  EXPECT_EQ(installation.files, std::vector<std::string>{s.package.string()});
  EXPECT_EQ(installation.first_file_bytes, kPackage);
  EXPECT_EQ(installation.hints, std::vector<std::string>{"interactive=true"});

  EXPECT_EQ(assistant.helper_status(), 0);
  EXPECT_TRUE(s.program_started());
  EXPECT_EQ(read_file(s.started), "0\n");  // started without arguments
  EXPECT_FALSE(fs::exists(s.package));
  EXPECT_FALSE(fs::exists(s.folder));
}

TEST(UpdateHelper, AFailedOrImpossibleInstallationStillCleansUpAndStartsTheProgram) {
  PrivateBus bus;
  ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  for (bool with_packagekit : {true, false}) {
    SCOPED_TRACE(with_packagekit ? "PackageKit refuses" : "no PackageKit on the bus");
    std::unique_ptr<FakePackageKit> packagekit;
    if (with_packagekit) packagekit = std::make_unique<FakePackageKit>(bus.address(), FakePackageKit::Outcome::Failed);
    Staging s;
    Assistant assistant(s.dir.path(), {s.program.string(), s.package.string()});
    assistant.exit();
    EXPECT_EQ(assistant.helper_status(), 1);
    if (packagekit) {
      EXPECT_EQ(packagekit->installations().size(), 1u);
    }
    EXPECT_TRUE(s.program_started());
    EXPECT_FALSE(fs::exists(s.folder));
  }
}

TEST(UpdateHelper, RefusesArgumentsItWasNotMadeFor) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"123", "/usr/bin/pathwell"},
      {"x", "/usr/bin/pathwell", "/tmp/p.deb"},
      {"1", "/usr/bin/pathwell", "/tmp/p.deb"},
      {"123", "pathwell", "/tmp/p.deb"},
      {"123", "/usr/bin/pathwell", "p.deb"},
      {"123", "/usr/bin/pathwell", "/tmp/p.deb", "extra"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {PATHWELL_UPDATE_HELPER};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(run_program(argv), 2) << args.size();
  }
}

}  // namespace
}  // namespace tessera::testing
