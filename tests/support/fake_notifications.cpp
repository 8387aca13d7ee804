/*
 * Puts a recording org.freedesktop.Notifications object on a bus through BusService. Each Notify
 * call is copied into a Notification, stored in the shared State's CallRecord on the service
 * thread, and answered with an id. The test reads or waits on that record from its own thread.
 */
#include "support/fake_notifications.h"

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
  CallRecord<Notification> notifications;
};

namespace {

void handle_notify(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                   GDBusMethodInvocation* invocation, gpointer data) {
  // The user data is the shared_ptr copy that register_object handed to the registration, so State
  // outlives every call made through it.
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
  // The &s strings are borrowed from parameters and are copied into std::string below. The actions
  // iterator is freed without being read.
  g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app_name, &replaces, &app_icon, &summary, &body, &actions, &hints,
                &expire);
  n.app_name = app_name;
  n.app_icon = app_icon;
  n.summary = summary;
  n.body = body;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // Only string-valued hints are kept. Example: hints {"urgency": a byte, "desktop-entry": "app"}
  // leave text_hints holding only desktop-entry.
  while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) n.text_hints[key] = g_variant_get_string(value, nullptr);
  }
  g_variant_iter_free(actions);
  g_variant_iter_free(hints);
  state->notifications.add(std::move(n));
  // The id is the record's size after this call, so the first notification gets 1 and the second
  // 2. replaces_id is ignored, so a replacement still gets a new id.
  const auto id = static_cast<guint32>(state->notifications.size());
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
}

const GDBusInterfaceVTable kVTable = {handle_notify, nullptr, nullptr, {}};

}  // namespace

FakeNotifications::FakeNotifications(const std::string& bus_address) : state_(std::make_shared<State>()) {
  state_->node = parse_interfaces(kIntrospection);
  // The lambda runs during the BusService constructor, before make_unique returns, so state_ is
  // already set. Members are destroyed in reverse order, which means service_ (and its thread)
  // goes before state_.
  service_ = std::make_unique<BusService>(bus_address, "org.freedesktop.Notifications", [this](GDBusConnection* bus) {
    return register_object(bus, "/org/freedesktop/Notifications", state_->node->interfaces[0], &kVTable, state_) != 0;
  });
}

FakeNotifications::~FakeNotifications() = default;

std::vector<FakeNotifications::Notification> FakeNotifications::notifications() const {
  return state_->notifications.all();
}

bool FakeNotifications::wait_for_notifications(std::size_t count) const {
  return state_->notifications.wait_for(count);
}

}  // namespace tessera::testing
