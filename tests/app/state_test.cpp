#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "tessera/app/app_state.h"

namespace tessera {
namespace {

TEST(StateTest, StartsEmpty) {
  app::AppState state;
  auto session = state.auth.session->lock();
  ASSERT_TRUE(session);
  EXPECT_FALSE((*session)->access_token);
  EXPECT_FALSE((*session)->refresh_token);
  EXPECT_FALSE((*session)->temp_token);
  EXPECT_TRUE((*session)->key_cache.empty());
  EXPECT_EQ((*session)->expires_at, 0u);
  EXPECT_EQ((*session)->generation, 0u);
  EXPECT_FALSE((*session)->remembered);
  EXPECT_TRUE((*session)->proxy.empty());
  session.reset();
  EXPECT_FALSE(*state.commerce.web_window.lock().value());
  EXPECT_FALSE(*state.update.pending_update.lock().value());
  EXPECT_FALSE(state.update.updating.load());
  EXPECT_FALSE(state.codex.installing.load());
  EXPECT_TRUE(state.auth.refresh_lock.try_take());
  EXPECT_TRUE(state.update.update_lock.try_take());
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
  std::thread other([&] { second = state.update.update_lock.try_take().has_value(); });
  other.join();
  EXPECT_FALSE(second);
}

}  // namespace
}  // namespace tessera
