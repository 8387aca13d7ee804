// The update helper as a real process, installed in a folder beside the program it starts again, with the
// assistant's real last step as its parent (hand-over-driver: the private folder, the pipe, the wait for
// the helper to take over), PackageKit on a private system bus and the notification server on a private
// session bus. Also the start-up sweep of hand-over folders, against a helper that holds its folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/bus_service.h"
#include "support/event_wait.h"
#include "support/fake_notifications.h"
#include "support/fake_packagekit.h"
#include "support/fake_server.h"
#include "support/private_mounts.h"
#include "support/skipped_rows.h"
#include "support/temp_dir.h"
#include "support/update_signing.h"
#include "tessera/build_config.h"
#include "tessera/platform/unique_fd.h"
#include "tessera/update/installation.h"

extern char** environ;

namespace tessera::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kVersion = "0.2.0";
const std::string kPackageName = "pathwell_0.2.0_amd64.deb";
const std::string kPackage = "!<arch>\ndebian-binary   the new version";

// The desktop the helper runs in: PackageKit (or not) on the system bus, the notification server on the
// session bus.
struct Desktop {
  PrivateBus system_bus;
  PrivateBus session_bus;
  ScopedEnv system{"DBUS_SYSTEM_BUS_ADDRESS", system_bus.address()};
  ScopedEnv session{"DBUS_SESSION_BUS_ADDRESS", session_bus.address()};
  FakeNotifications notifications{session_bus.address()};
};

// The helper installed beside a program that notes its start, and the temporary folder of the hand-over.
struct Installed {
  TempDir dir;
  fs::path app = dir / "app";
  fs::path helper = app / update::kUpdateHelperName;
  fs::path program = app / build::kProjectName;
  fs::path started = dir / "started";
  fs::path temp = dir / "tmp";
  ScopedEnv tmpdir{"TMPDIR", temp.string()};
  ScopedEnv no_stand_in{"PATHWELL_TEST_INSTALLER", std::nullopt};

  Installed() {
    fs::create_directory(app);
    fs::create_directory(temp);
    fs::copy_file(PATHWELL_UPDATE_HELPER, helper);
    // Written aside and renamed, so that the file is seen only once it holds its line.
    write_file(program, "#!/bin/sh\necho \"$#\" > \"" + started.string() + ".part\" && mv \"" + started.string() +
                            ".part\" \"" + started.string() + "\"\n");
    fs::permissions(program, fs::perms::owner_all);
  }

  std::vector<fs::path> hand_over_folders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(temp)) {
      if (entry.path().filename().string().starts_with("pathwell-update-")) found.push_back(entry.path());
    }
    return found;
  }
  bool program_started() const {
    return eventually([&] { return fs::exists(started); });
  }
};

// The assistant's last step as a process of its own: it hands the package over and lives until the test
// ends it. Orphans come back to this test process, so that a helper can be ended by its id.
class Assistant {
 public:
  explicit Assistant(const Installed& installed, const std::string& package = kPackage)
      : Assistant(installed, installed.program, package) {}
  // One that names `program` as the program to start again.
  Assistant(const Installed& installed, const fs::path& program, const std::string& package = kPackage) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const fs::path package_file = installed.dir / "download.deb";
    write_file(package_file, package);
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {HAND_OVER_DRIVER, installed.helper.string(), program.string(),
                                     package_file.string(), kVersion};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    input_ = input[1];
    // The driver's report, once the helper has taken over (or the hand-over failed).
    char c = 0;
    while (read(output[0], &c, 1) == 1 && c != '\n') report_ += c;
    close(output[0]);
  }
  ~Assistant() { exit(); }

  const std::string& report() const { return report_; }
  pid_t helper() const {
    const std::string prefix = "handed over ";
    return report_.starts_with(prefix) ? std::stoi(report_.substr(prefix.size())) : -1;
  }

  // Ends the assistant.
  void exit() {
    if (input_ >= 0) close(input_);
    input_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::string report_;
};

// Whether the start-up sweep would leave the folder: it runs on the folder's parent and the folder is
// still there afterwards.
bool survives_the_sweep(const fs::path& folder) {
  update::remove_stale_hand_overs(folder.parent_path());
  return fs::exists(folder);
}

TEST(UpdateHelper, TakesOverInstallsOnceTheAssistantHasEndedAndStartsTheProgramAgain) {
  Desktop desktop;
  FakePackageKit packagekit(desktop.system_bus.address(), FakePackageKit::Outcome::Installed);
  Installed installed;
  Assistant assistant(installed);
  ASSERT_TRUE(assistant.helper() > 0) << assistant.report();

  // Taken over: the folder is the helper's now, which the sweep of a new instance leaves alone; nothing is
  // installed while the assistant runs.
  const auto folders = installed.hand_over_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(survives_the_sweep(folders[0]));
  EXPECT_TRUE(packagekit.installations().empty());
  EXPECT_FALSE(fs::exists(installed.started));

  assistant.exit();
  ASSERT_TRUE(packagekit.wait_for_installations(1));
  const auto installation = packagekit.installations().front();
  EXPECT_EQ(installation.flags, 0u);  // not "only trusted": a local file is the desktop's to authorise
  EXPECT_EQ(installation.files, std::vector<std::string>{(folders[0] / kPackageName).string()});
  EXPECT_EQ(installation.first_file_bytes, kPackage);
  EXPECT_EQ(installation.hints, std::vector<std::string>{"interactive=true"});

  ASSERT_TRUE(installed.program_started());
  EXPECT_EQ(read_file(installed.started), "0\n");      // started without arguments
  EXPECT_TRUE(installed.hand_over_folders().empty());  // the package, the pipe and the folder
  EXPECT_TRUE(desktop.notifications.notifications().empty());
}

// Every local user may read a process's command line: the hand-over folder's name is no one's to see
// there, where it would be the only secret of a temporary folder that is a whole tmpfs of the user's own.
TEST(UpdateHelper, ThePackagePathIsNotInTheHelpersCommandLine) {
  Desktop desktop;
  FakePackageKit packagekit(desktop.system_bus.address(), FakePackageKit::Outcome::Pending);
  Installed installed;
  Assistant assistant(installed);
  ASSERT_GT(assistant.helper(), 0) << assistant.report();
  const auto folders = installed.hand_over_folders();
  ASSERT_EQ(folders.size(), 1u);
  const auto command_line = [&] { return read_file("/proc/" + std::to_string(assistant.helper()) + "/cmdline"); };
  const auto without_the_package = [&](const std::string& arguments) {
    return arguments.find(folders[0].filename().string()) == std::string::npos &&
           arguments.find(kPackageName) == std::string::npos;
  };
  // While it waits for the assistant, and while PackageKit has the package.
  EXPECT_TRUE(without_the_package(command_line())) << command_line();
  assistant.exit();
  ASSERT_TRUE(packagekit.wait_for_installations(1));
  EXPECT_EQ(packagekit.installations().front().files, std::vector<std::string>{(folders[0] / kPackageName).string()});
  const std::string arguments = command_line();
  EXPECT_FALSE(arguments.empty());
  EXPECT_TRUE(without_the_package(arguments)) << arguments;
  ASSERT_EQ(kill(assistant.helper(), SIGKILL), 0);
  ASSERT_EQ(waitpid(assistant.helper(), nullptr, 0), assistant.helper());
}

TEST(UpdateHelper, AnInstallationThatDidNotHappenIsToldToTheUserAndTheOldVersionStarts) {
  for (bool with_packagekit : {true, false}) {
    SCOPED_TRACE(with_packagekit ? "PackageKit refuses" : "no PackageKit on the bus");
    Desktop desktop;
    std::unique_ptr<FakePackageKit> packagekit;
    if (with_packagekit) {
      packagekit = std::make_unique<FakePackageKit>(desktop.system_bus.address(), FakePackageKit::Outcome::Failed);
    }
    Installed installed;
    Assistant assistant(installed);
    ASSERT_TRUE(assistant.helper() > 0) << assistant.report();
    assistant.exit();

    ASSERT_TRUE(installed.program_started());
    if (packagekit) {
      EXPECT_EQ(packagekit->installations().size(), 1u);
    }
    ASSERT_TRUE(desktop.notifications.wait_for_notifications(1));
    const auto told = desktop.notifications.notifications();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].app_name, build::kProductName);
    EXPECT_EQ(told[0].summary, build::kProductName);
    EXPECT_EQ(told[0].body, "安装更新失败，当前版本仍可使用；可从官网下载新版");
    EXPECT_EQ(told[0].text_hints.at("desktop-entry"), "pathwell");
    EXPECT_TRUE(installed.hand_over_folders().empty());
  }
}

TEST(UpdateHelper, BothSidesTakeTheTemporaryFolderInOneForm) {
  Installed installed;
  for (const fs::path& named : {installed.dir / "." / "tmp", installed.dir / "app" / ".." / "tmp"}) {
    SCOPED_TRACE(named.string());
    Desktop desktop;
    FakePackageKit packagekit(desktop.system_bus.address(), FakePackageKit::Outcome::Installed);
    ScopedEnv tmpdir("TMPDIR", named.string());
    Assistant assistant(installed);
    ASSERT_TRUE(assistant.helper() > 0) << assistant.report();
    const auto folders = installed.hand_over_folders();
    ASSERT_EQ(folders.size(), 1u);
    assistant.exit();
    ASSERT_TRUE(packagekit.wait_for_installations(1));
    EXPECT_EQ(
        packagekit.installations().front().files,
        std::vector<std::string>{(fs::canonical(installed.temp) / folders[0].filename() / kPackageName).string()});
    ASSERT_TRUE(installed.program_started());
    fs::remove(installed.started);
  }
}

TEST(UpdateHelper, AnAssistantHearsOfARefusalAsSoonAsTheHelperEnds) {
  Installed installed;
  // The helper refuses to start any other program than its own, and ends.
  const auto started = std::chrono::steady_clock::now();
  Assistant assistant(installed, installed.app / "pathwell-other");
  const auto answered = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(assistant.report(), "failed 安装更新失败，当前版本仍可使用；可从官网下载新版");
  // Not at the end of the wait for a take-over that will never come.
  EXPECT_LT(answered, update::kHelperTakeOverTimeout);
  EXPECT_TRUE(installed.hand_over_folders().empty());
}

TEST(UpdateHelper, StartsTheProgramAgainWhenNoBusAnswers) {
  // Both buses take the connection and never say a word; their bound is shortened for the test.
  SilentBus system_bus;
  SilentBus session_bus;
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", system_bus.address());
  ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", session_bus.address());
  ScopedEnv bound("PATHWELL_TEST_BUS_CONNECT_MS", "200");
  Installed installed;
  Assistant assistant(installed);
  ASSERT_TRUE(assistant.helper() > 0) << assistant.report();
  assistant.exit();
  ASSERT_TRUE(installed.program_started());
  EXPECT_TRUE(installed.hand_over_folders().empty());
}

TEST(UpdateHelper, ATransactionThatDoesNotEndWithinItsBoundIsCancelledToldAndTheProgramStartsAgain) {
  // PackageKit takes the installation and then never ends it; the bound is shortened for the test.
  Desktop desktop;
  FakePackageKit packagekit(desktop.system_bus.address(), FakePackageKit::Outcome::Pending);
  ScopedEnv bound("PATHWELL_TEST_TRANSACTION_MS", "200");
  Installed installed;
  Assistant assistant(installed);
  ASSERT_TRUE(assistant.helper() > 0) << assistant.report();
  assistant.exit();

  ASSERT_TRUE(packagekit.wait_for_installations(1));
  ASSERT_TRUE(packagekit.wait_for_cancellations(1));
  ASSERT_TRUE(installed.program_started());
  ASSERT_TRUE(desktop.notifications.wait_for_notifications(1));
  EXPECT_EQ(desktop.notifications.notifications().front().body, "安装更新失败，当前版本仍可使用；可从官网下载新版");
  EXPECT_EQ(packagekit.cancellations().size(), 1u);
  EXPECT_TRUE(installed.hand_over_folders().empty());
}

TEST(UpdateHelper, AnInstallationPackageKitWouldNotCancelIsToldByItsEnd) {
  for (const bool installs : {true, false}) {
    SCOPED_TRACE(installs ? "then installed" : "then failed");
    // The bound runs out while PackageKit installs; it refuses to cancel, and the installation goes on.
    Desktop desktop;
    FakePackageKit packagekit(desktop.system_bus.address(), FakePackageKit::Outcome::Installing);
    ScopedEnv bound("PATHWELL_TEST_TRANSACTION_MS", "200");
    Installed installed;
    Assistant assistant(installed);
    const pid_t helper = assistant.helper();
    ASSERT_GT(helper, 0) << assistant.report();
    assistant.exit();
    ASSERT_TRUE(packagekit.wait_for_cancellations(1));
    packagekit.finish(installs);

    // The package was there until the transaction ended, and the program starts only then.
    ASSERT_TRUE(packagekit.wait_for_ends(1));
    EXPECT_EQ(packagekit.files_at_end(), std::vector<bool>{true});
    ASSERT_TRUE(installed.program_started());
    int status = 0;
    ASSERT_EQ(waitpid(helper, &status, 0), helper);
    ASSERT_TRUE(WIFEXITED(status));
    if (installs) {
      // The new version: no word of a failure.
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_TRUE(desktop.notifications.notifications().empty());
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 1);
      ASSERT_TRUE(desktop.notifications.wait_for_notifications(1));
      EXPECT_EQ(desktop.notifications.notifications().front().body, "安装更新失败，当前版本仍可使用；可从官网下载新版");
    }
    EXPECT_TRUE(installed.hand_over_folders().empty());
  }
}

TEST(UpdateHelper, TheProgramStartedAgainHoldsOnlyTheStandardStreams) {
  Desktop desktop;
  FakePackageKit packagekit(desktop.system_bus.address(), FakePackageKit::Outcome::Installed);
  Installed installed;
  // The program lists what it was started with; the helper holds one more descriptor than the standard
  // streams, opened without close-on-exec by whatever started it.
  fs::remove(installed.program);
  fs::copy_file(FD_LISTER_PATH, installed.program);
  const fs::path listing = installed.dir / "listing";
  ScopedEnv out("FD_LISTER_OUT", listing.string());
  const fs::path wrapper = installed.dir / "wrapper.sh";
  write_file(wrapper, "#!/bin/sh\nexec 7</dev/null\nexec '" + installed.helper.string() + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  ScopedEnv stand_in("PATHWELL_TEST_INSTALLER", wrapper.string());

  Assistant assistant(installed);
  ASSERT_TRUE(assistant.helper() > 0) << assistant.report();
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(assistant.helper()) + "/fd/7"));
  assistant.exit();
  const auto deadline = std::chrono::steady_clock::now() + kEventWait;
  while (!fs::exists(listing) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(listing));
  std::vector<int> numbers;
  std::istringstream lines(read_file(listing));
  for (std::string line; std::getline(lines, line);) numbers.push_back(std::stoi(line));
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2})) << read_file(listing);
}

TEST(UpdateHelper, AFolderWhoseHelperWasKilledDuringThePromptIsSweptAtTheNextStart) {
  Desktop desktop;
  FakePackageKit packagekit(desktop.system_bus.address(), FakePackageKit::Outcome::Pending);
  Installed installed;
  Assistant assistant(installed);
  const pid_t helper = assistant.helper();
  ASSERT_GT(helper, 0) << assistant.report();
  assistant.exit();
  // The authorisation prompt is open: the helper holds its folder.
  ASSERT_TRUE(packagekit.wait_for_installations(1));
  const auto folders = installed.hand_over_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(survives_the_sweep(folders[0]));

  // Logged out: the helper is killed and its package stays, until the next start sweeps it.
  ASSERT_EQ(kill(helper, SIGKILL), 0);
  ASSERT_EQ(waitpid(helper, nullptr, 0), helper);
  EXPECT_TRUE(fs::exists(folders[0] / kPackageName));
  EXPECT_FALSE(survives_the_sweep(folders[0]));
  EXPECT_FALSE(fs::exists(installed.started));
}

// --- What the helper refuses ----------------------------------------------------------------------

// A private hand-over folder with the package, as the assistant leaves it, in `parent`.
fs::path hand_over_folder(const fs::path& parent, const std::string& name = "pathwell-update-test01") {
  const fs::path folder = parent / name;
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  write_file(folder / kPackageName, kPackage);
  return folder;
}

// The pipes of hand-over folders that this process reads, as a waiting assistant does: a helper that took
// over any of them would say so there.
class WaitingPipes {
 public:
  // Puts a pipe into `folder` and reads it.
  void add(const fs::path& folder) {
    if (mkfifo((folder / "ready").c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    pipes_.push_back(folder / "ready");
    readers_.emplace_back(open_reader(pipes_.back()));
  }
  // Whether anything was written into one of them. The pipe told is read again from a new reader, which
  // does not see the end of the writer that told it (a reader that did would be ready for ever after).
  bool told() {
    for (std::size_t i = 0; i < readers_.size(); ++i) {
      char byte = 0;
      if (read(readers_[i].get(), &byte, 1) == 1) {
        readers_[i] = open_reader(pipes_[i]);
        return true;
      }
    }
    return false;
  }
  const std::vector<platform::UniqueFd>& readers() const { return readers_; }

 private:
  static platform::UniqueFd open_reader(const fs::path& pipe) {
    return platform::UniqueFd(open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  }
  std::vector<fs::path> pipes_;
  std::vector<platform::UniqueFd> readers_;
};

// Runs the helper as a child of this process, with `args` and `input` on its standard input, and waits
// until it ends or takes over (says so into one of the waiting pipes; it is then ended, and the answer is
// -2). Its exit status otherwise, its error output in `error_output`.
int run_helper(const Installed& installed, const std::vector<std::string>& args, const std::string& input,
               WaitingPipes& pipes, std::string& error_output) {
  const fs::path err = installed.dir / "stderr";
  const fs::path in = installed.dir / "stdin";
  write_file(in, input);
  std::vector<std::string> all = {installed.helper.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  platform::UniqueFd ended(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  std::vector<pollfd> watched = {{ended.get(), POLLIN, 0}};
  for (const auto& reader : pipes.readers()) watched.push_back({reader.get(), POLLIN, 0});
  // The helper either ends or takes over; the bound is only for a helper that hangs.
  while (poll(watched.data(), watched.size(), static_cast<int>(kEventWait.count())) < 0 && errno == EINTR) {
  }
  int answer = -1;
  if (pipes.told()) {
    kill(pid, SIGKILL);
    answer = -2;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status) && answer != -2) answer = WEXITSTATUS(status);
  error_output = read_file(err);
  fs::remove(err);
  fs::remove(in);
  return answer;
}

// Every path below `dir` with the content of the files, in order.
std::vector<std::pair<fs::path, std::string>> snapshot(const fs::path& dir) {
  std::vector<std::pair<fs::path, std::string>> all;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    all.emplace_back(entry.path(), entry.is_regular_file() && !entry.is_symlink() ? read_file(entry.path()) : "");
  }
  std::sort(all.begin(), all.end());
  return all;
}

// Each case is right in every way but one; a helper that missed that one would take over a waiting pipe.
TEST(UpdateHelper, RefusesWhatItWasNotMadeForAndTouchesNothing) {
  Desktop desktop;
  FakePackageKit packagekit(desktop.system_bus.address(), FakePackageKit::Outcome::Installed);
  Installed installed;
  const fs::path temp = installed.temp;
  WaitingPipes pipes;
  const fs::path good = hand_over_folder(temp);
  pipes.add(good);
  const std::string package = (good / kPackageName).string();
  const std::string program = installed.program.string();
  // The helper's parent (this process), a living process that is not its parent, and one that has ended.
  const std::string me = std::to_string(getpid());
  const std::string not_parent = std::to_string(getppid());
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);

  // Folders and files that are not a hand-over of this user in the temporary folder, each with an
  // assistant waiting.
  const auto waiting_folder = [&](const fs::path& parent, const std::string& name) {
    const fs::path folder = hand_over_folder(parent, name);
    pipes.add(folder);
    return folder;
  };
  const fs::path open_folder = waiting_folder(temp, "pathwell-update-open01");
  fs::permissions(open_folder,
                  fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  const fs::path other_name = waiting_folder(temp, "other-update-test01");
  const fs::path bare_prefix = waiting_folder(temp, "pathwell-update-");
  const fs::path nested = waiting_folder(good, "pathwell-update-nested");
  const fs::path elsewhere = waiting_folder(installed.dir / "elsewhere", "pathwell-update-test01");
  fs::create_directory_symlink(good, temp / "pathwell-update-link01");
  const fs::path linked_package = waiting_folder(temp, "pathwell-update-plink1");
  fs::remove(linked_package / kPackageName);
  fs::create_symlink(installed.dir / "outside.deb", linked_package / kPackageName);
  write_file(installed.dir / "outside.deb", kPackage);
  write_file(good / "notes.txt", "not a package");
  write_file(temp / kPackageName, kPackage);
  // No assistant waits: no pipe, or a pipe without a reader.
  const fs::path unpiped = hand_over_folder(temp, "pathwell-update-nopipe");
  const fs::path unread = hand_over_folder(temp, "pathwell-update-unread");
  ASSERT_EQ(mkfifo((unread / "ready").c_str(), 0600), 0);

  // The arguments, the standard input, and the reason given when it is the input's.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    bool the_input = false;
  };
  const auto line = [](const fs::path& path) { return path.string() + "\n"; };
  const std::string given = line(package);
  const std::vector<Case> cases = {
      {"no arguments", {}, given},
      {"one argument", {me}, given},
      {"the package as an argument too", {me, program, package}, given},
      {"the package as an argument alone", {me, program, package}, ""},
      {"a process id that is no number", {"x", program}, given},
      {"process id 1", {"1", program}, given},
      {"a negative process id", {"-5", program}, given},
      {"a process id with more after it", {me + "a", program}, given},
      {"a process id that is not the parent's", {not_parent, program}, given},
      {"the process id of a process that has ended", {std::to_string(ended), program}, given},
      {"another program", {me, "/bin/sh"}, given},
      {"another program beside the helper", {me, (installed.app / "pathwell-other").string()}, given},
      {"the program by a relative path", {me, "pathwell"}, given},
      {"the program by a path with ..", {me, (installed.app / ".." / "app" / "pathwell").string()}, given},
      // The standard input: one line, the path, and then its end.
      {"nothing on the standard input", {me, program}, "", true},
      {"the path without its line feed", {me, program}, package, true},
      {"a line feed alone", {me, program}, "\n", true},
      {"the path and one more line", {me, program}, given + "\n", true},
      {"the path twice", {me, program}, given + given, true},
      {"the path with a NUL and more after it", {me, program}, package + std::string(1, '\0') + "_amd64.deb\n", true},
      {"more than the longest path", {me, program}, std::string(update::kMaxPackageLineBytes - 1, '/') + given, true},
      {"a relative package path", {me, program}, "pathwell-update-test01/" + kPackageName + "\n"},
      {"a package path with ..", {me, program}, line(good / ".." / "pathwell-update-test01" / kPackageName)},
      {"a package in the temporary folder itself", {me, program}, line(temp / kPackageName)},
      {"a folder of another name", {me, program}, line(other_name / kPackageName)},
      {"a folder named only the prefix", {me, program}, line(bare_prefix / kPackageName)},
      {"a folder others may read", {me, program}, line(open_folder / kPackageName)},
      {"a folder inside a hand-over folder", {me, program}, line(nested / kPackageName)},
      {"a folder outside the temporary folder", {me, program}, line(elsewhere / kPackageName)},
      {"a link to a hand-over folder", {me, program}, line(temp / "pathwell-update-link01" / kPackageName)},
      {"a link in place of the package", {me, program}, line(linked_package / kPackageName)},
      {"a file that is no package", {me, program}, line(good / "notes.txt")},
      {"a package that is not there", {me, program}, line(good / "pathwell_9.9.9_amd64.deb")},
      {"no assistant waits: no pipe", {me, program}, line(unpiped / kPackageName)},
      {"no assistant waits: no reader", {me, program}, line(unread / kPackageName)},
  };
  const auto before = snapshot(installed.dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error_output;
    EXPECT_EQ(run_helper(installed, c.args, c.input, pipes, error_output), 2);
    EXPECT_TRUE(error_output.starts_with("pathwell-update-helper: refused: ")) << error_output;
    if (c.the_input) {
      EXPECT_EQ(error_output,
                "pathwell-update-helper: refused: the standard input is not one package path and a line feed\n");
    }
  }
  // Nothing removed or changed, nothing asked of PackageKit or the user, nothing started.
  EXPECT_EQ(snapshot(installed.dir.path()), before);
  EXPECT_TRUE(packagekit.installations().empty());
  EXPECT_TRUE(desktop.notifications.notifications().empty());
  EXPECT_FALSE(fs::exists(installed.started));
}

// Runs the helper on a hand-over folder put into the temporary folder `temp` (named by TMPDIR, or the
// system's default when not `named_by_tmpdir`); its answer as run_helper gives it.
int run_helper_in_temporary_folder(const Installed& installed, const fs::path& temp, const std::string& name,
                                   std::string& error_output, bool named_by_tmpdir = true) {
  WaitingPipes pipes;
  const fs::path folder = hand_over_folder(temp, name);
  pipes.add(folder);
  ScopedEnv tmpdir("TMPDIR", named_by_tmpdir ? std::optional<std::string>(temp.string()) : std::nullopt);
  return run_helper(installed, {std::to_string(getpid()), installed.program.string()},
                    (folder / kPackageName).string() + "\n", pipes, error_output);
}

// Where a temporary folder sits, for the table tests of the check from "/" down: `temp` in `shared` in
// `outer`, every one of them its owner's alone until a case changes one.
struct TemporaryFolderPlaces {
  explicit TemporaryFolderPlaces(const fs::path& base) : outer(base) {
    fs::create_directories(temp);
    for (const fs::path& folder : {outer, shared, temp}) {
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    }
  }
  fs::path outer;
  fs::path shared = outer / "shared";
  fs::path temp = shared / "tmp";
};

// One folder on the way to the temporary folder (or the folder itself) changed: its mode, and its owner
// when `other_owner`.
struct TemporaryFolderCase {
  const char* what;
  fs::path TemporaryFolderPlaces::*changed;
  fs::perms mode;
  bool other_owner;
  bool taken;
};

const fs::perms kOpen = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec;

const std::vector<TemporaryFolderCase> kTemporaryFolderCases = {
    {"the folder writable by everyone", &TemporaryFolderPlaces::temp, fs::perms::all, false, false},
    {"the folder writable by its group", &TemporaryFolderPlaces::temp, fs::perms::owner_all | fs::perms::group_all,
     false, false},
    {"the folder another user's", &TemporaryFolderPlaces::temp, kOpen, true, false},
    {"its parent writable by everyone, not sticky", &TemporaryFolderPlaces::shared, fs::perms::all, false, false},
    {"its parent writable by its group", &TemporaryFolderPlaces::shared, fs::perms::owner_all | fs::perms::group_all,
     false, false},
    {"its parent another user's", &TemporaryFolderPlaces::shared, kOpen, true, false},
    {"a folder further up writable by everyone", &TemporaryFolderPlaces::outer, fs::perms::all, false, false},
    {"a folder further up another user's", &TemporaryFolderPlaces::outer, kOpen, true, false},
    {"the folder writable by everyone, sticky", &TemporaryFolderPlaces::temp, fs::perms::all | fs::perms::sticky_bit,
     false, true},
    {"its parent writable by everyone, sticky (as /tmp)", &TemporaryFolderPlaces::shared,
     fs::perms::all | fs::perms::sticky_bit, false, true},
    {"its parent open to read", &TemporaryFolderPlaces::shared, kOpen, false, true},
};

// Applies a case to its places; false (the case named as skipped) when it needs root here.
bool arrange(const TemporaryFolderCase& c, const TemporaryFolderPlaces& places) {
  if (c.other_owner) {
    if (getuid() != 0) {
      testing::skipped_rows(c.what, "only root can give a folder to another user");
      return false;
    }
    if (chown((places.*c.changed).c_str(), 65534, 65534) != 0) throw std::runtime_error("chown");
  }
  fs::permissions(places.*c.changed, c.mode, fs::perm_options::replace);
  return true;
}

TEST(UpdateHelper, RefusesATemporaryFolderThatAnotherUserCouldChangeFromTheRootDown) {
  Desktop desktop;
  FakePackageKit packagekit(desktop.system_bus.address(), FakePackageKit::Outcome::Installed);
  Installed installed;
  int n = 0;
  for (const auto& c : kTemporaryFolderCases) {
    SCOPED_TRACE(c.what);
    const TemporaryFolderPlaces places(installed.dir / ("places" + std::to_string(n++)));
    if (!arrange(c, places)) continue;
    std::string error_output;
    const int answer = run_helper_in_temporary_folder(installed, places.temp, "pathwell-update-mode01", error_output);
    if (c.taken) {
      EXPECT_EQ(answer, -2) << error_output;
    } else {
      EXPECT_EQ(answer, 2);
      EXPECT_EQ(error_output,
                "pathwell-update-helper: refused: the temporary folder is not one that only its owner can change\n");
    }
  }
  EXPECT_TRUE(packagekit.installations().empty());
}

TEST(UpdateHelper, JudgesTheTemporaryFolderByTheMountItIsOn) {
  if (!testing::enter_private_mounts()) {
    GTEST_SKIP() << "skipped: mounting needs root and a mount namespace of the test's own";
  }
  Desktop desktop;
  FakePackageKit packagekit(desktop.system_bus.address(), FakePackageKit::Outcome::Installed);
  Installed installed;
  const std::vector<std::pair<TemporaryMount, bool>> cases = {
      {TemporaryMount::BoundFolder, false},
      {TemporaryMount::BindMovedOntoTmpfs, false},
      {TemporaryMount::TmpfsHiddenByBindAbove, false},
      {TemporaryMount::Tmpfs, true},
  };
  int n = 0;
  for (const auto& [shape, taken] : cases) {
    SCOPED_TRACE(n);
    MountStack mounts;
    const fs::path temp = mount_temporary_folder(shape, installed.dir / ("shape" + std::to_string(n++)), mounts);
    std::string error_output;
    const int answer = run_helper_in_temporary_folder(installed, temp, "pathwell-update-mount1", error_output);
    if (taken) {
      EXPECT_EQ(answer, -2) << error_output;
    } else {
      EXPECT_EQ(answer, 2);
      EXPECT_EQ(error_output,
                "pathwell-update-helper: refused: the temporary folder is not mounted as PackageKit sees it\n");
    }
  }
  // The default temporary folder of this system, which the mount namespace shares with everyone.
  ScopedEnv no_tmpdir("TMPDIR", std::nullopt);
  const std::string name = "pathwell-update-" + std::to_string(getpid()) + "d";
  std::string error_output;
  EXPECT_EQ(run_helper_in_temporary_folder(installed, "/tmp", name, error_output, false), -2) << error_output;
  fs::remove_all(fs::path("/tmp") / name);
  EXPECT_TRUE(packagekit.installations().empty());
}

TEST(UpdateHelper, RefusesAFolderOrAPackageOfAnotherUser) {
  if (getuid() != 0) GTEST_SKIP() << "skipped: only root can give a folder or a package to another user";
  Desktop desktop;
  FakePackageKit packagekit(desktop.system_bus.address(), FakePackageKit::Outcome::Installed);
  Installed installed;
  WaitingPipes pipes;
  const fs::path foreign_folder = hand_over_folder(installed.temp, "pathwell-update-other1");
  const fs::path foreign_package = hand_over_folder(installed.temp, "pathwell-update-other2");
  pipes.add(foreign_folder);
  pipes.add(foreign_package);
  ASSERT_EQ(chown(foreign_folder.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown((foreign_package / kPackageName).c_str(), 65534, 65534), 0);
  for (const fs::path& folder : {foreign_folder, foreign_package}) {
    SCOPED_TRACE(folder.filename().string());
    std::string error_output;
    EXPECT_EQ(run_helper(installed, {std::to_string(getpid()), installed.program.string()},
                         (folder / kPackageName).string() + "\n", pipes, error_output),
              2);
    EXPECT_TRUE(error_output.starts_with("pathwell-update-helper: refused: ")) << error_output;
  }
  EXPECT_TRUE(packagekit.installations().empty());
}

// --- The start-up sweep ---------------------------------------------------------------------------

TEST(HandOverSweep, RemovesOnlyTheFoldersOfThisUserThatNoOneHolds) {
  Installed installed;
  const fs::path temp = installed.temp;
  const fs::path stale = hand_over_folder(temp, "pathwell-update-stale1");
  fs::create_directories(stale / "inner");
  write_file(stale / "inner" / "left", "x");
  const fs::path empty_stale = temp / "pathwell-update-empty1";
  fs::create_directory(empty_stale);
  fs::permissions(empty_stale, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path held = hand_over_folder(temp, "pathwell-update-held01");
  const int hold = open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(flock(hold, LOCK_SH), 0);
  const fs::path open_folder = hand_over_folder(temp, "pathwell-update-open01");
  fs::permissions(open_folder, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
  const fs::path target = hand_over_folder(installed.dir / "target", "pathwell-update-target");
  fs::create_directory_symlink(target, temp / "pathwell-update-link01");
  const fs::path unrelated = hand_over_folder(temp, "other-update-xyz");
  write_file(temp / "pathwell-update-file01", "a file, not a folder");

  update::remove_stale_hand_overs(temp);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(empty_stale));
  EXPECT_TRUE(fs::exists(held / kPackageName));
  EXPECT_TRUE(fs::exists(open_folder / kPackageName));
  EXPECT_TRUE(fs::is_symlink(temp / "pathwell-update-link01"));
  EXPECT_TRUE(fs::exists(target / kPackageName));
  EXPECT_TRUE(fs::exists(unrelated / kPackageName));
  EXPECT_TRUE(fs::exists(temp / "pathwell-update-file01"));

  // Once let go, the held folder goes too.
  close(hold);
  update::remove_stale_hand_overs(temp);
  EXPECT_FALSE(fs::exists(held));
}

TEST(HandOverSweep, InATemporaryFolderAnotherUserCouldChangeNothingIsRemoved) {
  Installed installed;
  int n = 0;
  for (const auto& c : kTemporaryFolderCases) {
    SCOPED_TRACE(c.what);
    const TemporaryFolderPlaces places(installed.dir / ("places" + std::to_string(n++)));
    // A stale hand-over folder (no one holds it), and a private folder of the user that another user with
    // a way to rename in the temporary folder could have put under such a name.
    const fs::path stale = hand_over_folder(places.temp, "pathwell-update-stale1");
    const fs::path renamed = hand_over_folder(places.temp, "pathwell-update-x");
    write_file(renamed / "thesis.odt", "years of work");
    if (!arrange(c, places)) continue;
    update::remove_stale_hand_overs(places.temp);
    EXPECT_NE(fs::exists(stale), c.taken);
    EXPECT_NE(fs::exists(renamed / "thesis.odt"), c.taken);
  }
}

TEST(HandOverSweep, AFolderWhoseNameLeadsElsewhereOnceLockedIsLeftAlone) {
  Installed installed;
  const fs::path stale = hand_over_folder(installed.temp, "pathwell-update-stale1");
  // Another folder of the user's, private as a hand-over folder is.
  const fs::path own = hand_over_folder(installed.dir.path(), "own");
  write_file(own / "notes.txt", "keep");
  // Between the sweep's check and what it removes, the name comes to lead to the other folder.
  update::set_sweep_hook_for_test([&](std::string_view name) {
    if (name != stale.filename().string()) return;
    fs::rename(stale, installed.dir / "moved");
    fs::rename(own, stale);
  });
  update::remove_stale_hand_overs(installed.temp);
  update::set_sweep_hook_for_test(nullptr);
  // Neither the folder now at that name nor the one locked, which went elsewhere, lost anything.
  EXPECT_EQ(read_file(stale / "notes.txt"), "keep");
  EXPECT_EQ(read_file(installed.dir / "moved" / kPackageName), kPackage);
}

TEST(HandOverSweep, LeavesTheFoldersOfOtherUsers) {
  if (getuid() != 0) GTEST_SKIP() << "skipped: only root can give a folder to another user";
  Installed installed;
  const fs::path foreign = hand_over_folder(installed.temp, "pathwell-update-other1");
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  update::remove_stale_hand_overs(installed.temp);
  EXPECT_TRUE(fs::exists(foreign / kPackageName));
}

}  // namespace
}  // namespace tessera::testing
