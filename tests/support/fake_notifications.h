// The desktop's notification server (org.freedesktop.Notifications) on a private bus: Notify is recorded
// and answered with a new id. Programs reach it as their session bus through DBUS_SESSION_BUS_ADDRESS.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/bus_service.h"

namespace tessera::testing {

class FakeNotifications {
 public:
  struct Notification {
    std::string app_name;
    std::string app_icon;
    std::string summary;
    std::string body;
    std::map<std::string, std::string> text_hints;  // the hints whose values are texts
  };

  explicit FakeNotifications(const std::string& bus_address);
  ~FakeNotifications();
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;

  std::vector<Notification> notifications() const;
  // Waits until `count` notifications were shown; false after kEventWait.
  bool wait_for_notifications(std::size_t count) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<BusService> service_;
};

}  // namespace tessera::testing
