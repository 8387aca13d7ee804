// Closing the web window: the generation bound, the hand-off slot, and which window failures matter.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/recording_app.h"
#include "tessera/commerce/web_window_record.h"

namespace tessera::commerce {
namespace {

using tessera::testing::RecordingApp;

// The app records windows by this label, so it ties the record to the window the test inserts.
constexpr const char* kLabel = "commerce-0f8fad5b-d9cb-469f-a165-70867728950e";

// Puts a record with a proxy and a non-empty hand-off into the state's slot. The record is
// returned so its slots can still be checked after close_web_window empties the state.
std::shared_ptr<WebWindowRecord> open_record(CommerceState& state, std::uint64_t generation) {
  auto record = std::make_shared<WebWindowRecord>();
  record->label = kLabel;
  record->generation = generation;
  **record->proxy->lock() = net::ProxySetting("socks5://127.0.0.1:1080");
  CommunityHandoff handoff;
  handoff.payload = nlohmann::ordered_json::object();
  **record->handoff->lock() = SignOnHandoff(std::move(handoff));
  **state.web_window.lock() = record;
  return record;
}

// True when the state's slot holds no record.
bool slot_empty(CommerceState& state) { return !**state.web_window.lock(); }

TEST(CloseWebWindow, GenerationBound) {
  struct Case {
    std::optional<std::uint64_t> bound;
    std::uint64_t window_generation;
    bool closes;
  };
  // A window closes when there is no bound or when its generation is at most the bound.
  const Case cases[] = {
      {4, 4, true},              // built under the generation being ended
      {4, 3, true},              // older window
      {3, 4, false},             // built after the caller's change: belongs to the newer session
      {std::nullopt, 99, true},  // no bound: always closed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window_generation);
    CommerceState state;
    RecordingApp app;
    app.windows.insert(kLabel);
    auto record = open_record(state, c.window_generation);

    // Leaving a newer window open is still a success.
    ASSERT_TRUE(close_web_window(&app, state, c.bound));
    EXPECT_EQ(slot_empty(state), c.closes);
    EXPECT_EQ(app.windows.empty(), c.closes);
    // The hand-off is dropped with the window; the proxy slot is left alone.
    EXPECT_EQ(!**record->handoff->lock(), c.closes);
    EXPECT_EQ((*record->proxy->lock())->text(), "socks5://127.0.0.1:1080");
    if (c.closes) {
      // The app is asked in this order: whether the window exists, then hide, clear and destroy.
      EXPECT_EQ(app.calls,
                (std::vector<std::string>{std::string("exists ") + kLabel, std::string("hide ") + kLabel,
                                          std::string("clear ") + kLabel, std::string("destroy ") + kLabel}));
    } else {
      EXPECT_TRUE(app.calls.empty());
    }
  }
}

TEST(CloseWebWindow, OnlyAWindowThatStaysIsAFailure) {
  struct Case {
    const char* name;
    bool hide_fails, clear_fails, destroy_fails;
    const char* message;  // null = success
  };
  // Hide and clear failures are ignored; only a failed destroy, which leaves the window in place,
  // is an error.
  const Case cases[] = {
      {"all fine", false, false, false, nullptr},
      {"hide and clear fail", true, true, false, nullptr},
      {"destroy fails", false, false, true, "网站窗口未能退出，请关闭助手后重新登录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommerceState state;
    RecordingApp app;
    app.windows.insert(kLabel);
    app.hide_fails = c.hide_fails;
    app.clear_fails = c.clear_fails;
    app.destroy_fails = c.destroy_fails;
    open_record(state, 1);
    auto closed = close_web_window(&app, state, 1);
    if (c.message) {
      ASSERT_FALSE(closed);
      EXPECT_EQ(closed.error(), c.message);
    } else {
      EXPECT_TRUE(closed);
    }
    // Gone from the state either way: the next site command builds a new window.
    EXPECT_TRUE(slot_empty(state));
  }
}

TEST(CloseWebWindow, NothingToCloseOrWindowAlreadyGone) {
  CommerceState state;
  RecordingApp app;
  // An empty slot is a success, and the app is not asked anything.
  ASSERT_TRUE(close_web_window(&app, state, 0));
  EXPECT_TRUE(app.calls.empty());

  open_record(state, 0);  // the user closed the window meanwhile
  ASSERT_TRUE(close_web_window(&app, state, 0));
  EXPECT_TRUE(slot_empty(state));
  // For a window the app no longer has, closing stops after the existence check, and the record is
  // still dropped.
  EXPECT_EQ(app.calls, (std::vector<std::string>{std::string("exists ") + kLabel}));

  open_record(state, 0);  // no shell at all
  // Without an app, the record is dropped and success is answered.
  ASSERT_TRUE(close_web_window(nullptr, state, 0));
  EXPECT_TRUE(slot_empty(state));
}

TEST(CloseWebWindow, BrokenLocks) {
  CommerceState state;
  RecordingApp app;
  app.windows.insert(kLabel);
  auto record = open_record(state, 0);
  // A broken hand-off lock gives an error, yet the slot is still emptied and the app's window is
  // not touched.
  record->handoff->mark_broken_for_test();
  auto closed = close_web_window(&app, state, 0);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "网站登录暂不可用");
  EXPECT_TRUE(slot_empty(state));
  EXPECT_EQ(app.windows.size(), 1u);  // left as it was

  // A broken slot lock gives its own text.
  state.web_window.mark_broken_for_test();
  closed = close_web_window(&app, state, 0);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "网站窗口暂不可用");
}

TEST(WebWindowIsGone, ByLabel) {
  RecordingApp app;
  WebWindowRecord record;
  record.label = kLabel;
  // A missing record does not count as gone.
  EXPECT_FALSE(web_window_is_gone(nullptr, &app));
  // A record whose label the app does not have counts as gone.
  EXPECT_TRUE(web_window_is_gone(&record, &app));
  app.windows.insert(kLabel);
  EXPECT_FALSE(web_window_is_gone(&record, &app));
}

}  // namespace
}  // namespace tessera::commerce
