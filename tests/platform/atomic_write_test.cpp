/*
 * Tests write_file_atomically and remove_stale_temp_files on a real temporary folder. The tests
 * check file and folder modes under chosen umasks, how links, folders and bad names are handled,
 * and the error kind and text for each failure. A write hook installed through
 * set_write_hook_for_test reaches into each step: it takes every temporary name, or kills a forked
 * child at one step. Naming "{name}.tmp.{pid}.{ns}.{counter}" and the liveness of that pid decide
 * which leftovers the cleanup removes.
 */
#include "tessera/platform/atomic_write.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tessera::platform {
namespace {

namespace fs = std::filesystem;
using tessera::testing::read_file;
using tessera::testing::TempDir;
using tessera::testing::write_file;

// The texts the user reads, spelled out: a changed text fails these tests.
constexpr const char* kInvalidFileName = "无效的文件名";

// lstat reports a link's own mode, not its target's, and the mask keeps the permission, setuid,
// setgid and sticky bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A set compares the folder's entries without regard to their order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// The destructor clears the hook, so a test that stops early on a failed ASSERT does not leave it
// installed for later tests.
class HookGuard {
 public:
  explicit HookGuard(WriteHook hook) { set_write_hook_for_test(hook); }
  ~HookGuard() { set_write_hook_for_test(nullptr); }
};

TEST(AtomicWriteTest, CreatesMissingFoldersPrivatelyAndLeavesNoTemporaryFile) {
  TempDir dir;
  const mode_t old_umask = ::umask(0);  // nothing the process sets may widen what we create
  const fs::path target = dir / "a/b/config.toml";
  auto written = write_file_atomically(target, "model = \"x\"\n");
  ::umask(old_umask);
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(read_file(target), "model = \"x\"\n");
  // With umask 0, 0600 shows the file mode is set explicitly rather than left to the umask.
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a/b"), 0700u);
  EXPECT_EQ(names_in(dir / "a/b"), std::set<std::string>{"config.toml"});
}

TEST(AtomicWriteTest, ReplacedFileKeepsItsModeWhateverTheUmask) {
  TempDir dir;
  const fs::path target = dir / "auth.json";
  // The old text is longer than "new", so reading back exactly "new" also shows that no tail of
  // the old content is left.
  write_file(target, "old content that is longer than the new one");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  // A umask of 077 would clear the group-read bit of 0640 if the mode came from file creation, so
  // 0640 afterwards shows the old mode was carried over.
  const mode_t old_umask = ::umask(077);
  auto written = write_file_atomically(target, "new");
  ::umask(old_umask);
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"auth.json"});
}

TEST(AtomicWriteTest, ReplacesALinkItselfNeverWritingThroughIt) {
  TempDir dir;
  write_file(dir / "elsewhere", "untouched");
  fs::create_symlink(dir / "elsewhere", dir / "target");
  ASSERT_TRUE(write_file_atomically(dir / "target", "new"));
  EXPECT_FALSE(fs::is_symlink(dir / "target"));
  EXPECT_EQ(read_file(dir / "target"), "new");
  // The result is a new 0600 file, not a file with the mode of the link's target.
  EXPECT_EQ(mode_of(dir / "target"), 0600u);
  EXPECT_EQ(read_file(dir / "elsewhere"), "untouched");
}

TEST(AtomicWriteTest, InvalidPaths) {
  TempDir dir;
  struct Case {
    fs::path target;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"/", "无效的路径"},
      {"", "无效的路径"},
      {dir / "up/..", kInvalidFileName},
      {dir / "here/.", kInvalidFileName},
      {dir.path().string() + "/trailing/", kInvalidFileName},
  };
  for (const auto& c : cases) {
    auto written = write_file_atomically(c.target, "x");
    ASSERT_FALSE(written) << c.target;
    EXPECT_EQ(written.error().kind, FileWriteError::Kind::InvalidPath) << c.target;
    EXPECT_EQ(written.error().text, c.text) << c.target;
  }
  // The folders above a name that is no file name are made first, as for any write.
  EXPECT_TRUE(fs::is_directory(dir / "up"));
  // The folder exists but holds nothing, so the rejected name wrote nothing.
  EXPECT_TRUE(fs::is_empty(dir / "up"));
}

TEST(AtomicWriteTest, FolderThatIsAFileFailsNamingIt) {
  TempDir dir;
  write_file(dir / "file", "x");
  auto written = write_file_atomically(dir / "file/sub/config.toml", "y");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, FileWriteError::Kind::Io);
  // The error names the first component that is a file, not the full target.
  EXPECT_EQ(written.error().text, (dir / "file").string());
  EXPECT_EQ(written.error().error.value(), ENOTDIR);
}

TEST(AtomicWriteTest, TargetThatIsAFolderFailsTheReplacementAndRemovesTheTemporaryFile) {
  TempDir dir;
  fs::create_directory(dir / "config.toml");
  write_file(dir / "config.toml/inside", "keep");
  auto written = write_file_atomically(dir / "config.toml", "y");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, FileWriteError::Kind::Replace);
  const std::regex text("原子替换失败: " + dir.path().string() + R"(/config\.toml\.tmp\.\d+\.\d+\.\d+ -> )" +
                        dir.path().string() + R"(/config\.toml)");
  EXPECT_TRUE(std::regex_match(written.error().text, text)) << written.error().text;
  // After the failed rename the temporary file is gone and the folder's contents are untouched.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"config.toml"});
  EXPECT_EQ(read_file(dir / "config.toml/inside"), "keep");
}

std::vector<fs::path> g_tried;
// Acts only at the TempNamed step: it records each name offered and creates a file there, so every
// attempt finds its name taken.
void occupy_every_name(WriteStep step, const fs::path& temp) {
  if (step != WriteStep::TempNamed) return;
  g_tried.push_back(temp);
  write_file(temp, "someone else's");
}

TEST(AtomicWriteTest, SixteenTakenNamesFailWithoutCreatingAnything) {
  TempDir dir;
  g_tried.clear();
  HookGuard hook(occupy_every_name);
  auto written = write_file_atomically(dir / "config.toml", "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, FileWriteError::Kind::Io);
  EXPECT_EQ(written.error().error.value(), EEXIST);
  ASSERT_EQ(g_tried.size(), 16u);
  // The error text names the last name tried.
  EXPECT_EQ(written.error().text, g_tried.back().string());

  // "{file name}.tmp.{pid}.{nanoseconds}.{counter}", one clock reading per call, one counter per process.
  const std::regex name(R"(config\.toml\.tmp\.(\d+)\.(\d+)\.(\d+))");
  std::smatch first;
  const std::string first_name = g_tried.front().filename().string();
  ASSERT_TRUE(std::regex_match(first_name, first, name)) << first_name;
  EXPECT_EQ(first[1].str(), std::to_string(::getpid()));
  for (std::size_t i = 0; i < g_tried.size(); ++i) {
    EXPECT_EQ(g_tried[i].parent_path(), dir.path());
    std::smatch m;
    const std::string n = g_tried[i].filename().string();
    ASSERT_TRUE(std::regex_match(n, m, name)) << n;
    EXPECT_EQ(m[2].str(), first[2].str());
    // Counters rise by one per attempt; if the first is 5, the sixteenth is 20, and all of them
    // share one nanosecond reading.
    EXPECT_EQ(std::stoull(m[3].str()), std::stoull(first[3].str()) + i);
  }
  std::set<std::string> expected;
  for (const auto& p : g_tried) expected.insert(p.filename().string());
  // Only the sixteen occupying files exist, so the writer created nothing of its own.
  EXPECT_EQ(names_in(dir.path()), expected);
}

// A crash at any step of a write leaves the old content or the new content, never a mix.
int g_kill_at = 0;
int g_steps_seen = 0;
// Counts every hook call whatever the step, and SIGKILL cannot be caught, so the process ends with
// no cleanup at all, much like a crash.
void kill_at_chosen_step(WriteStep, const fs::path&) {
  if (++g_steps_seen == g_kill_at) ::raise(SIGKILL);
}

// Runs one write in a child that is killed at hook call `kill_at`; true when the child was killed.
bool write_in_child_killed_at(int kill_at, const fs::path& target, const std::string& bytes) {
  // The child sets the hook in its own copy of the globals, and _exit skips exit handlers and test
  // teardown in the child.
  const pid_t pid = ::fork();
  if (pid == 0) {
    g_kill_at = kill_at;
    g_steps_seen = 0;
    set_write_hook_for_test(kill_at_chosen_step);
    const bool ok = static_cast<bool>(write_file_atomically(target, bytes));
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    return true;
  }
  // A child that was not killed must have finished the write successfully, which means kill_at was
  // past its last hook call.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return false;
}

TEST(AtomicWriteTest, KilledAtAnyStepLeavesOldOrNewNeverTorn) {
  const std::string old_content(150 * 1024, 'o');
  const std::string new_content(300 * 1024, 'n');  // several chunks, so a kill can land mid-file
  for (const bool target_exists : {true, false}) {
    int steps_killed = 0;
    bool saw_old = false, saw_new = false;
    // Each round kills one step later, until a child completes without being killed; for example
    // kill_at 1 kills at the naming step, before any file exists.
    for (int kill_at = 1;; ++kill_at) {
      TempDir dir;
      const fs::path target = dir / "config.toml";
      if (target_exists) write_file(target, old_content);
      const bool killed = write_in_child_killed_at(kill_at, target, new_content);
      const bool present = fs::exists(target);
      const std::string now = read_file(target);
      if (present && now == new_content) {
        saw_new = true;
      } else if (target_exists) {
        ASSERT_EQ(now, old_content) << "torn target after a kill at step " << kill_at;
        saw_old = true;
      } else {
        ASSERT_FALSE(present) << "partial target after a kill at step " << kill_at;
        saw_old = true;
      }
      // At most the temporary file is left beside the target, and the next start removes it.
      EXPECT_LE(names_in(dir.path()).size(), 2u);
      const std::string_view targets[] = {"config.toml"};
      // The child has been reaped, so its pid is dead and its temporary file counts as stale.
      remove_stale_temp_files(dir.path(), targets);
      EXPECT_EQ(names_in(dir.path()), present ? std::set<std::string>{"config.toml"} : std::set<std::string>{})
          << "after a kill at step " << kill_at;
      if (!killed) {
        EXPECT_EQ(now, new_content);
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"config.toml"});
        break;
      }
      ++steps_killed;
      // Stops the loop if the write somehow never completes within a hundred steps.
      ASSERT_LT(kill_at, 100);
    }
    EXPECT_GE(steps_killed, 8);  // named, created, 5 chunks, synced, closed, renamed, folder synced
    EXPECT_TRUE(saw_old);
    EXPECT_TRUE(saw_new);
  }
}

// A process id that no running process has: a child that has ended and been reaped.
pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(AtomicWriteTest, StaleTemporaryFilesAreRemovedAndNothingElse) {
  TempDir dir;
  // The pid of a reaped child, so a temporary file named with it reads as one left by a dead
  // process.
  const std::string dead = std::to_string(ended_process());
  const std::string alive = std::to_string(::getpid());
  struct Entry {
    std::string name;
    bool removed;
  };
  // Only names of the form "{target}.tmp.{pid}.{digits}.{digits}" whose pid is dead and whose
  // target is listed are expected to go.
  const Entry entries[] = {
      {"config.toml.tmp." + dead + ".1712000000000000000.0", true},
      {"auth.json.tmp." + dead + ".1.17", true},
      {"config.toml.tmp." + alive + ".1.0", false},  // a write still under way
      {"other.json.tmp." + dead + ".1.0", false},    // not a file written here
      {"config.toml.tmp." + dead + ".1", false},     // not this module's naming
      {"config.toml.tmp." + dead + ".1.0.bak", false},
      {"config.toml.tmp.x" + dead + ".1.0", false},
      {"config.toml.tmp." + dead + "..0", false},
      {"config.toml", false},
  };
  for (const auto& e : entries) write_file(dir / e.name, "secret");
  // A folder and a link that match the naming are both kept.
  fs::create_directory(dir / ("auth.json.tmp." + dead + ".2.0"));  // a folder is no temporary file
  fs::create_symlink(dir / "config.toml", dir / ("config.toml.tmp." + dead + ".3.0"));

  const std::string_view targets[] = {"config.toml", "auth.json"};
  remove_stale_temp_files(dir.path(), targets);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(dir / e.name), !e.removed) << e.name;
  EXPECT_TRUE(fs::is_directory(dir / ("auth.json.tmp." + dead + ".2.0")));
  EXPECT_TRUE(fs::is_symlink(dir / ("config.toml.tmp." + dead + ".3.0")));

  // Without a list of targets, every file of the naming goes: for folders only the program writes to.
  remove_stale_temp_files(dir.path());
  EXPECT_FALSE(fs::exists(dir / ("other.json.tmp." + dead + ".1.0")));
  // The live pid's file survives even without a list of targets.
  EXPECT_TRUE(fs::exists(dir / ("config.toml.tmp." + alive + ".1.0")));
  EXPECT_TRUE(fs::exists(dir / "config.toml"));
  // A folder that does not exist is nothing to clean.
  remove_stale_temp_files(dir / "missing");
}

}  // namespace
}  // namespace tessera::platform
