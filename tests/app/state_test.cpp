/*
 * Tests how AppState wires the modules together: the account-end hook, finding each module's part
 * by type in a command context, the logic_error raised when a part is missing or added twice, a
 * lock broken by a holder that throws, and a task lock that is only tried. Each test builds its
 * own AppState, and only the first one gives it a recording app to watch window calls.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_app.h"
#include "tessera/app/app_state.h"
#include "tessera/commerce/web_window_record.h"

namespace tessera {
namespace {

// The account module tells of an account's end through its hook; the state wires it to the web window's
// closing, which takes the window of that account (and not one built under a newer one) from the screen.
TEST(StateTest, AnAccountsEndClosesItsWebWindow) {
  const auto app = std::make_shared<testing::RecordingApp>();
  app::AppState state(app);
  ASSERT_TRUE(state.auth.on_account_end);
  // Puts a web window record with the given label and generation into the commerce slot, and
  // registers the label with the recording app so that its exists, hide and destroy calls find a
  // window.
  const auto open_window = [&](const std::string& label, std::uint64_t generation) {
    auto record = std::make_shared<commerce::WebWindowRecord>();
    record->label = label;
    record->generation = generation;
    **state.commerce.web_window.lock() = record;
    app->windows.insert(label);
  };

  // Generation 4 was built under a newer account than the ended account 3. The hook still answers
  // true, but the record and the window stay.
  open_window("commerce-newer", 4);
  EXPECT_TRUE(state.auth.on_account_end(3));
  EXPECT_TRUE(*state.commerce.web_window.lock().value());
  EXPECT_EQ(app->windows, std::set<std::string>{"commerce-newer"});

  app->windows.clear();
  open_window("commerce-ended", 3);
  EXPECT_TRUE(state.auth.on_account_end(3));
  EXPECT_FALSE(*state.commerce.web_window.lock().value());
  EXPECT_TRUE(app->windows.empty());
  // The window is checked first, then hidden, cleared and destroyed, in that order. The first
  // case, whose window was left alone, recorded no calls.
  EXPECT_EQ(app->calls, (std::vector<std::string>{"exists commerce-ended", "hide commerce-ended",
                                                  "clear commerce-ended", "destroy commerce-ended"}));
}

TEST(StateTest, CommandContextFindsEachModulePartByType) {
  app::AppState state;
  const command::WindowInfo window{"main", std::nullopt};
  const command::CommandContext ctx = state.context(window);
  EXPECT_EQ(&ctx.state<command::SharedState>(), &state.shared);
  EXPECT_EQ(&ctx.state<auth::AuthState>(), &state.auth);
  EXPECT_EQ(&ctx.state<codex::CodexState>(), &state.codex);
  EXPECT_EQ(&ctx.state<commerce::CommerceState>(), &state.commerce);
  EXPECT_EQ(&ctx.state<update::UpdateState>(), &state.update);
}

TEST(StateTest, ModulePartMissingOrAddedTwiceIsAProgrammingError) {
  struct Unregistered {};
  app::AppState state;
  const command::WindowInfo window{"main", std::nullopt};
  EXPECT_THROW(state.context(window).state<Unregistered>(), std::logic_error);

  command::ModuleStates states;
  auth::AuthState first;
  auth::AuthState second;
  states.add(first);
  EXPECT_THROW(states.add(second), std::logic_error);
  EXPECT_EQ(&states.get<auth::AuthState>(), &first);
}

// The holder writes through the lock and then throws. The unwinding marks the session slot as
// broken, so any later lock() comes back empty instead of handing over state that was changed
// half-way.
TEST(StateTest, HolderEndingAbnormallyBreaksTheLock) {
  app::AppState state;
  try {
    auto session = state.auth.session->lock();
    (*session)->generation = 7;
    throw std::runtime_error("holder fails half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(state.auth.session->broken());
  EXPECT_FALSE(state.auth.session->lock());
  // Other slots are unaffected.
  EXPECT_TRUE(state.shared.config_lock.lock());
}

TEST(StateTest, TaskLockIsTriedNeverQueued) {
  app::AppState state;
  auto held = state.update.update_lock.take();
  bool second = true;
  // The lock is held on the test's thread. try_take from another thread therefore returns empty at
  // once instead of waiting; if it waited, join would never return.
  std::thread other([&] { second = state.update.update_lock.try_take().has_value(); });
  other.join();
  EXPECT_FALSE(second);
}

}  // namespace
}  // namespace tessera
