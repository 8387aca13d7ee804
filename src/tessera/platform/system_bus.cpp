#include "tessera/platform/system_bus.h"

#include <gio/gio.h>

#include "tessera/platform/bus_connection.h"
#include "tessera/platform/gobject_ptr.h"

namespace tessera::platform {

namespace {

// The bus daemon answers the connection and its own methods at once; this bounds a bus that hangs.
constexpr std::chrono::milliseconds kBusTimeout{5000};

struct GVariantUnref {
  void operator()(GVariant* value) const {
    if (value) g_variant_unref(value);
  }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

GVariantPtr ask_bus(GDBusConnection* bus, const char* method, GVariant* args, const char* reply_type) {
  return GVariantPtr(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
      G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kBusTimeout.count()), nullptr, nullptr));
}

}  // namespace

bool system_bus_service_available(const std::string& name) {
  // A connection of its own rather than GIO's shared one, which would outlive a bus that went away.
  GObjectPtr<GDBusConnection> bus = connect_to_bus(G_BUS_TYPE_SYSTEM, kBusTimeout);
  if (!bus) return false;
  bool available = false;
  if (auto owned = ask_bus(bus.get(), "NameHasOwner", g_variant_new("(s)", name.c_str()), "(b)")) {
    gboolean has_owner = FALSE;
    g_variant_get(owned.get(), "(b)", &has_owner);
    available = has_owner;
  }
  if (!available) {
    if (auto names = ask_bus(bus.get(), "ListActivatableNames", nullptr, "(as)")) {
      GVariantIter* iter = nullptr;
      g_variant_get(names.get(), "(as)", &iter);
      const gchar* each = nullptr;
      while (!available && g_variant_iter_loop(iter, "&s", &each)) available = name == each;
      g_variant_iter_free(iter);
    }
  }
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  return available;
}

}  // namespace tessera::platform
