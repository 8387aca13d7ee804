// Whether a service answers on the system bus, asked of private buses standing in for it.
#include <gtest/gtest.h>

#include <string>

#include "support/fake_packagekit.h"
#include "support/fake_server.h"
#include "tessera/platform/system_bus.h"

namespace tessera::platform {
namespace {

using testing::FakePackageKit;
using testing::PrivateBus;
using testing::ScopedEnv;

constexpr const char* kService = "org.freedesktop.PackageKit";

TEST(SystemBus, AServiceAnswersWhenItsNameIsOwnedOrTheBusCanStartIt) {
  PrivateBus empty;
  // Listing PackageKit among the bus's activatable names stands for a service the bus can start
  // though nobody owns the name yet.
  PrivateBus activatable({"org.freedesktop.hostname1", kService});
  // Another name being startable must not count for the one asked about.
  PrivateBus others_only({"org.freedesktop.hostname1"});
  PrivateBus running;
  // Owning the name on an otherwise empty bus makes this the running case.
  FakePackageKit packagekit(running.address(), FakePackageKit::Outcome::Installed);
  const std::vector<std::tuple<const char*, std::string, bool>> cases = {
      {"running", running.address(), true},
      {"startable", activatable.address(), true},
      {"other services only", others_only.address(), false},
      {"nothing on the bus", empty.address(), false},
      {"no bus at that address", "unix:path=/nonexistent/pathwell-no-bus", false},
      {"an address that is none", "not an address", false},
  };
  for (const auto& [what, address, available] : cases) {
    SCOPED_TRACE(what);
    // Each case points the system bus address at another bus; an unreachable or malformed address
    // must give false, like a bus without the service.
    ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", address);
    EXPECT_EQ(system_bus_service_available(kService), available);
  }
}

}  // namespace
}  // namespace tessera::platform
