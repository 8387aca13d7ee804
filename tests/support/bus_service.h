// Message buses of the tests and services on them: a private dbus-daemon (programs reach it as their
// system or session bus through DBUS_SYSTEM_BUS_ADDRESS / DBUS_SESSION_BUS_ADDRESS), and a stand-in
// service that runs on a thread of its own, owns a well-known name and answers with the objects it
// registers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "support/event_wait.h"
#include "support/temp_dir.h"

namespace tessera::testing {

// dbus-daemon with a configuration of its own, ended with its owner. `activatable` names services the bus
// offers to start on demand (ListActivatableNames shows them; starting one fails).
class PrivateBus {
 public:
  explicit PrivateBus(const std::vector<std::string>& activatable = {});
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// A bus that takes every connection and never says a word: a listening socket that nothing reads.
// Programs reach it through its address as they reach a PrivateBus.
class SilentBus {
 public:
  SilentBus();
  ~SilentBus();
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  int socket_ = -1;
  std::string address_;
};

// A bus that takes every connection, authenticates it (EXTERNAL, as dbus-daemon does) and then never
// answers: the client's greeting (Hello) waits for ever. Notes each connection whose greeting arrived and
// each that the client ended (its end of the socket shut down or closed), the events a test waits for.
// Programs reach it through its address as they reach a PrivateBus.
class MuteBus {
 public:
  MuteBus();
  ~MuteBus();
  MuteBus(const MuteBus&) = delete;
  MuteBus& operator=(const MuteBus&) = delete;
  const std::string& address() const { return address_; }

  // Waits until `count` connections have sent their greeting; false after kEventWait.
  bool wait_for_greetings(std::size_t count) const;
  // Waits until the client has ended `count` connections; false after kEventWait. The bus closes its own
  // end of each right after.
  bool wait_for_ends(std::size_t count) const;
  std::size_t greetings() const;

 private:
  void serve(int connection);

  TempDir dir_;
  int socket_ = -1;
  int stop_[2] = {-1, -1};  // a pipe: closing the writing end stops every thread of the bus
  std::string address_;
  struct Record;
  std::shared_ptr<Record> record_;
  std::thread acceptor_;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
};

// A service on a bus. `setup` runs on the service's thread with its connection before the name is taken
// and registers the service's objects; false (or a name that cannot be taken) makes the constructor throw.
// Handlers run on the service's thread, in its main context.
class BusService {
 public:
  BusService(const std::string& bus_address, const std::string& name, std::function<bool(GDBusConnection*)> setup);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  GMainContext* context() const { return context_; }
  GDBusConnection* connection() const { return connection_; }

 private:
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
};

// The introspection data of one interface, parsed from XML; throws when it does not parse.
std::shared_ptr<GDBusNodeInfo> parse_interfaces(const char* xml);

// Registers an object whose handlers get `state` (as a std::shared_ptr<S>*) as their user data; the
// registration keeps it alive. Zero when it failed.
template <class S>
guint register_object(GDBusConnection* bus, const char* path, GDBusInterfaceInfo* interface,
                      const GDBusInterfaceVTable* vtable, std::shared_ptr<S> state) {
  return g_dbus_connection_register_object(
      bus, path, interface, vtable, new std::shared_ptr<S>(std::move(state)),
      [](gpointer p) { delete static_cast<std::shared_ptr<S>*>(p); }, nullptr);
}

// What a stand-in was asked, in order: added on the service's thread, read and waited for by the test.
template <class T>
class CallRecord {
 public:
  void add(T call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }
  std::vector<T> all() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  // Waits until there are `count` calls; false after kEventWait.
  bool wait_for(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kEventWait, [&] { return calls_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<T> calls_;
};

}  // namespace tessera::testing
