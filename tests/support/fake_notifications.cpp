#include "support/fake_notifications.h"

#include <condition_variable>
#include <mutex>

namespace tessera::testing {

namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
  </interface>
</node>)";

}  // namespace

struct FakeNotifications::State {
  std::shared_ptr<GDBusNodeInfo> node;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Notification> notifications;
};

namespace {

void handle_notify(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                   GDBusMethodInvocation* invocation, gpointer data) {
  auto& state = *static_cast<std::shared_ptr<FakeNotifications::State>*>(data);
  FakeNotifications::Notification n;
  const gchar* app_name = nullptr;
  const gchar* app_icon = nullptr;
  const gchar* summary = nullptr;
  const gchar* body = nullptr;
  guint32 replaces = 0;
  gint32 expire = 0;
  GVariantIter* actions = nullptr;
  GVariantIter* hints = nullptr;
  g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app_name, &replaces, &app_icon, &summary, &body, &actions, &hints,
                &expire);
  n.app_name = app_name;
  n.app_icon = app_icon;
  n.summary = summary;
  n.body = body;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) n.text_hints[key] = g_variant_get_string(value, nullptr);
  }
  g_variant_iter_free(actions);
  g_variant_iter_free(hints);
  guint32 id = 0;
  {
    std::lock_guard lock(state->mutex);
    state->notifications.push_back(std::move(n));
    id = static_cast<guint32>(state->notifications.size());
    state->changed.notify_all();
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
}

const GDBusInterfaceVTable kVTable = {handle_notify, nullptr, nullptr, {}};

}  // namespace

FakeNotifications::FakeNotifications(const std::string& bus_address) : state_(std::make_shared<State>()) {
  state_->node = parse_interfaces(kIntrospection);
  service_ = std::make_unique<BusService>(bus_address, "org.freedesktop.Notifications", [this](GDBusConnection* bus) {
    return g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", state_->node->interfaces[0],
                                             &kVTable, new std::shared_ptr<State>(state_),
                                             [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); },
                                             nullptr) != 0;
  });
}

FakeNotifications::~FakeNotifications() = default;

std::vector<FakeNotifications::Notification> FakeNotifications::notifications() const {
  std::lock_guard lock(state_->mutex);
  return state_->notifications;
}

bool FakeNotifications::wait_for_notifications(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->notifications.size() >= count; });
}

}  // namespace tessera::testing
