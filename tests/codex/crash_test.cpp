// The process killed at every step of every file write of the apply and of the restore: Codex's files are
// always either as before or as after, the record can always be read, and a later restore brings back the
// original files.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "codex_fixture.h"
#include "tessera/codex/codex_config.h"
#include "tessera/platform/atomic_write.h"

namespace tessera::codex {
namespace {

using namespace testing;

int g_steps_left = 0;

// Two states of each write matter: its temporary file exists beside the old target, and the target has
// just been replaced. (The steps in between only change the temporary file.)
void kill_at_step(platform::WriteStep step, const fs::path&) {
  if (step != platform::WriteStep::TempCreated && step != platform::WriteStep::Renamed) return;
  if (--g_steps_left == 0) ::raise(SIGKILL);
}

// Runs `work` in a child process that is killed at its `step`-th such state. True when the child was
// killed, false when it finished first.
bool killed_at(int step, const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    g_steps_left = step;
    platform::set_write_hook_for_test(&kill_at_step);
    work();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
  return WIFSIGNALED(status);
}

struct Start {
  const char* name;
  std::optional<std::string> config;
  std::optional<std::string> auth;
};

class CrashTest : public ::testing::TestWithParam<Start> {
 protected:
  void arrange(const Home& home) const {
    if (GetParam().config) home.put(home.config(), *GetParam().config, 0644);
    if (GetParam().auth) home.put(home.auth(), *GetParam().auth);
  }
  void expect_original(const Home& home) const {
    EXPECT_EQ(home.get(home.config()), GetParam().config);
    EXPECT_EQ(home.get(home.auth()), GetParam().auth);
  }
  // After a stop at `step`: each Codex file is either as it was or as a finished apply leaves it, the status
  // reads without a conflict, and a restore (where one is offered) gives the original back.
  void expect_before_or_after_then_restorable(const Home& home, int step,
                                              const std::optional<std::string>& applied_config,
                                              const std::optional<std::string>& applied_auth) const {
    const auto config = home.get(home.config());
    const auto auth = home.get(home.auth());
    EXPECT_TRUE(config == GetParam().config || config == applied_config) << "step " << step;
    EXPECT_TRUE(auth == GetParam().auth || auth == applied_auth) << "step " << step;
    auto status = read_codex_status(home.path());
    ASSERT_TRUE(status) << "step " << step << ": " << status.error();
    EXPECT_FALSE(status->conflict) << "step " << step;
    if (status->can_restore) {
      auto restored = restore_codex_config(home.path(), false);
      ASSERT_TRUE(restored) << "step " << step << ": " << restored.error();
    }
    expect_original(home);
  }
};

void PrintTo(const Start& s, std::ostream* os) { *os << s.name; }

TEST_P(CrashTest, ApplyKilledAtEveryWriteStep) {
  // What a finished apply writes.
  Home done;
  arrange(done);
  ASSERT_TRUE(apply_codex_config(done.path(), kKey, models_answer(), false));
  const auto applied_config = done.get(done.config());
  const auto applied_auth = done.get(done.auth());

  int step = 1;
  for (;; ++step) {
    Home home;
    arrange(home);
    const bool killed = killed_at(step, [&] { (void)apply_codex_config(home.path(), kKey, models_answer(), false); });
    ASSERT_NO_FATAL_FAILURE(expect_before_or_after_then_restorable(home, step, applied_config, applied_auth));
    if (!killed) break;
  }
  // Killed in both states of each write, then left to finish: six writes, and a seventh keeping the mode
  // of a config.toml that was there.
  EXPECT_EQ(step, GetParam().config ? 15 : 13);
}

TEST_P(CrashTest, RestoreKilledAtEveryWriteStep) {
  Home done;
  arrange(done);
  ASSERT_TRUE(apply_codex_config(done.path(), kKey, models_answer(), false));
  const auto applied_config = done.get(done.config());
  const auto applied_auth = done.get(done.auth());

  for (int step = 1;; ++step) {
    Home home;
    arrange(home);
    ASSERT_TRUE(apply_codex_config(home.path(), kKey, models_answer(), false));
    const bool killed = killed_at(step, [&] { (void)restore_codex_config(home.path(), false); });
    ASSERT_NO_FATAL_FAILURE(expect_before_or_after_then_restorable(home, step, applied_config, applied_auth));
    if (!killed) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Starts, CrashTest,
                         ::testing::Values(Start{"hand_edited", "# mine\nmodel = \"gpt-5.5\"\n[tui]\nx = 1\n",
                                                 kChatGptAuth},
                                           Start{"nothing", std::nullopt, std::nullopt}),
                         [](const ::testing::TestParamInfo<Start>& info) { return info.param.name; });

}  // namespace
}  // namespace tessera::codex
