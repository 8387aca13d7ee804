#include "tessera/platform/bus_connection.h"

#include <pthread.h>
#include <sys/socket.h>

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
  // The connection's socket once it is open, until the attempt is over: shut down when the caller gives up.
  GObjectPtr<GIOStream> stream;
  GObjectPtr<GCancellable> cancel = adopt(g_cancellable_new());
};

// Ends both directions of the stream's socket. The descriptor stays open (GIO closes it with the stream),
// but every read on it ends at once and the bus sees the connection end. Only the system call: the stream's
// own state belongs to GIO's threads. (A bus reached through a program, a `unixexec:` address, has no
// socket: there an attempt given up during the greeting runs out D-Bus's own 25 s.)
void shut_down(GIOStream* stream) {
  if (!G_IS_SOCKET_CONNECTION(stream)) return;
  GSocket* socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream));
  if (socket) ::shutdown(g_socket_get_fd(socket), SHUT_RDWR);
}

void make_connection(const std::shared_ptr<Attempt>& attempt, GBusType type) {
  pthread_setname_np(pthread_self(), kBusThreadName);
  GDBusConnection* made = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(type, attempt->cancel.get(), nullptr);
  // The socket first, so that a caller who gives up from here on can end it.
  GObjectPtr<GIOStream> stream =
      address ? adopt(g_dbus_address_get_stream_sync(address, nullptr, attempt->cancel.get(), nullptr)) : nullptr;
  g_free(address);
  bool go_on = false;
  if (stream) {
    const std::lock_guard lock(attempt->mutex);
    go_on = !attempt->given_up;
    if (go_on) attempt->stream = retain(stream.get());
  }
  if (go_on) {
    // Authentication and the bus's greeting (Hello). GIO sends Hello with D-Bus's default time-out (25 s)
    // and no cancellable; a socket shut down ends that wait at once (a call pending on a closed connection
    // fails), so the thread and its socket end with the caller's bound, not 25 s later.
    made = g_dbus_connection_new_sync(stream.get(), nullptr,
                                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                      nullptr, attempt->cancel.get(), nullptr);
  } else if (stream) {
    shut_down(stream.get());
  }
  const std::lock_guard lock(attempt->mutex);
  if (attempt->given_up) {
    if (made) g_object_unref(made);
  } else {
    attempt->connection = made;
  }
  attempt->stream.reset();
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
    if (attempt->stream) shut_down(attempt->stream.get());
    return nullptr;
  }
  return adopt(attempt->connection);
}

}  // namespace tessera::platform
