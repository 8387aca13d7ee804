#include "tessera/platform/bus_connection.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace tessera::platform {

namespace {

// One connection attempt, shared by the caller and the thread that makes it.
struct Attempt {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool given_up = false;
  GDBusConnection* connection = nullptr;
  GObjectPtr<GCancellable> cancel = adopt(g_cancellable_new());
};

void make_connection(const std::shared_ptr<Attempt>& attempt, GBusType type) {
  GDBusConnection* made = nullptr;
  if (gchar* address = g_dbus_address_get_for_bus_sync(type, attempt->cancel.get(), nullptr)) {
    made = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, attempt->cancel.get(), nullptr);
    g_free(address);
  }
  const std::lock_guard lock(attempt->mutex);
  if (attempt->given_up) {
    if (made) g_object_unref(made);
  } else {
    attempt->connection = made;
  }
  attempt->done = true;
  attempt->finished.notify_all();
}

}  // namespace

GObjectPtr<GDBusConnection> connect_to_bus(GBusType type, std::chrono::milliseconds bound) {
  auto attempt = std::make_shared<Attempt>();
  try {
    std::thread([attempt, type] { make_connection(attempt, type); }).detach();
  } catch (const std::exception&) {
    return nullptr;
  }
  std::unique_lock lock(attempt->mutex);
  if (!attempt->finished.wait_for(lock, bound, [&] { return attempt->done; })) {
    attempt->given_up = true;
    g_cancellable_cancel(attempt->cancel.get());
    return nullptr;
  }
  return adopt(attempt->connection);
}

}  // namespace tessera::platform
