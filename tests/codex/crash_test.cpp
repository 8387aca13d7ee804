// The process killed at every step of every file write of the apply and of the restore, for a first apply
// and for a re-apply with another key: Codex's files are always either as before or as after, the record
// can always be read, a later restore brings back the original files, and a sign-in the user made in
// between is never lost.
#include <gtest/gtest.h>

#include <string>

#include "codex_fixture.h"
#include "tessera/codex/codex_config.h"
#include "tessera/platform/atomic_write.h"

namespace tessera::codex {
namespace {

using namespace testing;

// Runs `work` in a child process killed at its `step`-th state that matters. Two states of each write
// matter: its temporary file exists beside the old target, and the target has just been replaced. (The
// steps in between only change the temporary file.)
bool killed_at(int step, const std::function<void()>& work) {
  return killed_when(
      [left = step](platform::WriteStep at, const fs::path&) mutable {
        if (at != platform::WriteStep::TempCreated && at != platform::WriteStep::Renamed) return false;
        return --left == 0;
      },
      work);
}

struct Start {
  const char* name;
  std::optional<std::string> config;
  std::optional<std::string> auth;
  int writes;  // of a finished apply under test
  // A re-apply: a whole first apply with kKey comes first, then the apply under test with kOtherKey.
  bool reapply = false;
  // Put into auth.json between the two applies: the user signed Codex in on their own.
  std::optional<std::string> signed_in = std::nullopt;
};

class CrashTest : public ::testing::TestWithParam<Start> {
 protected:
  // The home as the apply under test finds it.
  void arrange(const Home& home) const {
    if (GetParam().config) home.put(home.config(), *GetParam().config, 0644);
    if (GetParam().auth) home.put(home.auth(), *GetParam().auth);
    if (!GetParam().reapply) return;
    ASSERT_TRUE(apply_codex_config(home.path(), kKey, models_answer(), false));
    if (GetParam().signed_in) home.put(home.auth(), *GetParam().signed_in);
  }
  const std::string& key() const { return GetParam().reapply ? kOtherKey : kKey; }
  bool applied(const Home& home) const { return bool(apply_codex_config(home.path(), key(), models_answer(), false)); }

  // Codex's files of a home.
  struct Files {
    std::optional<std::string> config, auth;
    bool operator==(const Files&) const = default;
  };
  static Files files(const Home& home) { return {home.get(home.config()), home.get(home.auth())}; }

  // After a stop at `step`: each Codex file is either as in `before` or as in `after`, the status reads
  // without a conflict, and a restore (where one is offered) gives the original back. auth.json that still
  // holds the user's own sign-in stays; their bytes are in a file all the time.
  void expect_before_or_after_then_restorable(const Home& home, int step, const Files& before,
                                              const Files& after) const {
    const Files now = files(home);
    EXPECT_TRUE(now.config == before.config || now.config == after.config) << "step " << step;
    EXPECT_TRUE(now.auth == before.auth || now.auth == after.auth) << "step " << step;
    auto status = read_codex_status(home.path());
    ASSERT_TRUE(status) << "step " << step << ": " << status.error();
    EXPECT_FALSE(status->conflict) << "step " << step;
    if (status->can_restore) {
      auto restored = restore_codex_config(home.path(), false);
      ASSERT_TRUE(restored) << "step " << step << ": " << restored.error();
    }
    EXPECT_EQ(home.get(home.config()), GetParam().config) << "step " << step;
    const auto& signed_in = GetParam().signed_in;
    EXPECT_EQ(home.get(home.auth()), signed_in && now.auth == signed_in ? signed_in : GetParam().auth)
        << "step " << step;
    if (signed_in) {
      EXPECT_TRUE(home.get(home.auth()) == signed_in || !copies_of(home.path(), *signed_in).empty()) << "step " << step;
    }
  }
};

void PrintTo(const Start& s, std::ostream* os) { *os << s.name; }

TEST_P(CrashTest, ApplyKilledAtEveryWriteStep) {
  Home done;
  ASSERT_NO_FATAL_FAILURE(arrange(done));
  const Files before = files(done);
  ASSERT_TRUE(applied(done));
  const Files after = files(done);

  int step = 1;
  for (;; ++step) {
    Home home;
    ASSERT_NO_FATAL_FAILURE(arrange(home));
    const bool killed = killed_at(step, [&] { (void)applied(home); });
    ASSERT_NO_FATAL_FAILURE(expect_before_or_after_then_restorable(home, step, before, after));
    if (!killed) break;
  }
  // Killed in both states of each write, then left to finish.
  EXPECT_EQ(step, 2 * GetParam().writes + 1);
}

TEST_P(CrashTest, RestoreKilledAtEveryWriteStep) {
  Home done;
  ASSERT_NO_FATAL_FAILURE(arrange(done));
  ASSERT_TRUE(applied(done));
  const Files applied_files = files(done);
  ASSERT_TRUE(restore_codex_config(done.path(), false));
  const Files restored = files(done);

  for (int step = 1;; ++step) {
    Home home;
    ASSERT_NO_FATAL_FAILURE(arrange(home));
    ASSERT_TRUE(applied(home));
    const bool killed = killed_at(step, [&] { (void)restore_codex_config(home.path(), false); });
    ASSERT_NO_FATAL_FAILURE(expect_before_or_after_then_restorable(home, step, applied_files, restored));
    if (!killed) break;
  }
}

const std::string kHandEdited = "# mine\nmodel = \"gpt-5.5\"\n[tui]\nx = 1\n";
const std::string kOwnSignIn = "{\n  \"auth_mode\": \"apikey\",\n  \"OPENAI_API_KEY\": \"sk-users-own-0000\"\n}";

// A first apply writes both snapshots, the record, auth.json, config.toml and the marker, and keeps the
// mode of a config.toml that was there; a re-apply the record, Codex's files and the marker, after a copy
// of a sign-in of the user's own.
INSTANTIATE_TEST_SUITE_P(Starts, CrashTest,
                         ::testing::Values(Start{"hand_edited", kHandEdited, kChatGptAuth, 7},
                                           Start{"nothing", std::nullopt, std::nullopt, 6},
                                           Start{"reapply_hand_edited", kHandEdited, kChatGptAuth, 4, true},
                                           Start{"reapply_nothing", std::nullopt, std::nullopt, 4, true},
                                           Start{"reapply_over_own_sign_in", kHandEdited, kChatGptAuth, 5, true,
                                                 kOwnSignIn}),
                         [](const ::testing::TestParamInfo<Start>& info) { return info.param.name; });

}  // namespace
}  // namespace tessera::codex
