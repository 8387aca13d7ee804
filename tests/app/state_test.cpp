#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "tessera/app/state.h"

namespace tessera {
namespace {

TEST(StateTest, StartsEmpty) {
  TesseraState state;
  auto session = state.session->lock();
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
  EXPECT_FALSE(*state.web_window.lock().value());
  EXPECT_FALSE(*state.pending_update.lock().value());
  EXPECT_FALSE(state.updating.load());
  EXPECT_FALSE(state.installing.load());
  EXPECT_TRUE(state.refresh_lock.try_take());
  EXPECT_TRUE(state.update_lock.try_take());
}

TEST(StateTest, HolderEndingAbnormallyBreaksTheLock) {
  TesseraState state;
  try {
    auto session = state.session->lock();
    (*session)->generation = 7;
    throw std::runtime_error("holder fails half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(state.session->broken());
  EXPECT_FALSE(state.session->lock());
  // Other slots are unaffected.
  EXPECT_TRUE(state.config_lock.lock());
}

TEST(StateTest, TaskLockIsTriedNeverQueued) {
  TesseraState state;
  auto held = state.update_lock.take();
  bool second = true;
  std::thread other([&] { second = state.update_lock.try_take().has_value(); });
  other.join();
  EXPECT_FALSE(second);
}

}  // namespace
}  // namespace tessera
