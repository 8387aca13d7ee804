// Connections of their own to a bus, against buses that take the connection and then say nothing: the
// caller gets its answer at the bound, and nothing of the attempt (the connecting thread, its socket)
// stays behind it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "support/bus_service.h"
#include "support/event_wait.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "tessera/platform/bus_connection.h"

namespace tessera::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::MuteBus;
using testing::PrivateBus;
using testing::ScopedEnv;

// D-Bus's default time-out of a call, which GIO gives the greeting: an attempt that outlived the caller's
// bound would end there.
constexpr auto kDbusCallTimeout = 25s;

// The sockets this process holds, by inode.
std::set<std::string> open_sockets() {
  std::set<std::string> sockets;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:")) sockets.insert(target);
  }
  return sockets;
}

// Whether a thread of this process is a connecting thread.
bool connecting_thread_left() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name = testing::read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (name == kBusThreadName) return true;
  }
  return false;
}

TEST(BusConnection, ABusThatAnswersIsConnectedAndGreeted) {
  PrivateBus bus;
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  const GObjectPtr<GDBusConnection> connection = connect_to_bus(G_BUS_TYPE_SYSTEM, testing::kEventWait);
  ASSERT_TRUE(connection);
  // Greeted: the bus gave it a name of its own.
  EXPECT_NE(g_dbus_connection_get_unique_name(connection.get()), nullptr);
}

TEST(BusConnection, ABusThatNeverAnswersTheGreetingIsLetGoAtTheBound) {
  MuteBus bus;
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  const std::set<std::string> before = open_sockets();
  // Long enough to authenticate on loopback, so that the attempt is given up while it waits for the greeting.
  constexpr auto kBound = 2s;
  const auto started = Clock::now();
  EXPECT_FALSE(connect_to_bus(G_BUS_TYPE_SYSTEM, kBound));
  EXPECT_GE(Clock::now() - started, kBound);

  // The bus sees the connection end, and the thread and its socket are gone, long before the greeting's own
  // time-out would have ended them.
  ASSERT_TRUE(bus.wait_for_ends(1));
  EXPECT_LT(Clock::now() - started, kDbusCallTimeout);
  // (Read before the end: the greeting came first on the same connection.)
  EXPECT_EQ(bus.greetings(), 1u) << "the bound ran out before the greeting was sent";
  EXPECT_TRUE(testing::eventually([] { return !connecting_thread_left(); }));
  // GIO gives a closed connection's last reference to the default main context (its "closed" signal),
  // which the program's main loop runs; here the test runs it.
  EXPECT_TRUE(testing::eventually([&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return open_sockets() == before;
  }));

  EXPECT_LT(Clock::now() - started, kDbusCallTimeout);
}

}  // namespace
}  // namespace tessera::platform
