#include "support/fake_packagekit.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <map>
#include <stdexcept>

#include "support/temp_dir.h"

namespace tessera::testing {

using namespace std::chrono_literals;

namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.PackageKit">
    <method name="CreateTransaction"><arg type="o" name="object_path" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.PackageKit.Transaction">
    <method name="SetHints"><arg type="as" name="hints" direction="in"/></method>
    <method name="InstallFiles">
      <arg type="t" name="transaction_flags" direction="in"/>
      <arg type="as" name="full_paths" direction="in"/>
    </method>
    <signal name="ErrorCode"><arg type="u" name="code"/><arg type="s" name="details"/></signal>
    <signal name="Finished"><arg type="u" name="exit"/><arg type="u" name="runtime"/></signal>
  </interface>
</node>)";

constexpr guint32 kExitSuccess = 1;
constexpr guint32 kExitFailed = 2;
constexpr guint32 kErrorLocalInstallFailed = 50;

}  // namespace

// --- The bus --------------------------------------------------------------------------------------

PrivateBus::PrivateBus() {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(pipe_fds[1], 1);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 2);
    execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  pid_ = pid;
  char c = 0;
  while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') address_ += c;
  close(pipe_fds[0]);
  if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

// --- PackageKit -----------------------------------------------------------------------------------

struct FakePackageKit::State {
  Outcome outcome = Outcome::Installed;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  std::map<std::string, std::vector<std::string>> hints;  // per transaction
  int next_transaction = 1;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Installation> installations;
};

namespace {

using State = FakePackageKit::State;

struct Finish {
  std::shared_ptr<State> state;
  std::string path;
};

gboolean finish_transaction(gpointer data) {
  auto* finish = static_cast<Finish*>(data);
  GDBusConnection* bus = finish->state->connection;
  const char* interface = "org.freedesktop.PackageKit.Transaction";
  if (finish->state->outcome == FakePackageKit::Outcome::Failed) {
    g_dbus_connection_emit_signal(bus, nullptr, finish->path.c_str(), interface, "ErrorCode",
                                  g_variant_new("(us)", kErrorLocalInstallFailed, "the package could not be installed"),
                                  nullptr);
  }
  const guint32 exit = finish->state->outcome == FakePackageKit::Outcome::Installed ? kExitSuccess : kExitFailed;
  g_dbus_connection_emit_signal(bus, nullptr, finish->path.c_str(), interface, "Finished",
                                g_variant_new("(uu)", exit, 5u), nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

void handle_transaction(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto& state = *static_cast<std::shared_ptr<State>*>(data);
  if (g_strcmp0(method, "SetHints") == 0) {
    const gchar** hints = nullptr;
    g_variant_get(parameters, "(^a&s)", &hints);
    for (const gchar** h = hints; h && *h; ++h) state->hints[path].emplace_back(*h);
    g_free(hints);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  FakePackageKit::Installation installation;
  const gchar** files = nullptr;
  guint64 flags = 0;
  g_variant_get(parameters, "(t^a&s)", &flags, &files);
  installation.flags = flags;
  for (const gchar** f = files; f && *f; ++f) installation.files.emplace_back(*f);
  g_free(files);
  installation.hints = state->hints[path];
  if (!installation.files.empty()) installation.first_file_bytes = read_file(installation.files.front());
  {
    std::lock_guard lock(state->mutex);
    state->installations.push_back(std::move(installation));
    state->changed.notify_all();
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // After the answer has gone out, as PackageKit runs the transaction.
  GSource* later = g_idle_source_new();
  g_source_set_callback(later, finish_transaction, new Finish{state, path},
                        [](gpointer p) { delete static_cast<Finish*>(p); });
  g_source_attach(later, state->context);
  g_source_unref(later);
}

const GDBusInterfaceVTable kTransactionVTable = {handle_transaction, nullptr, nullptr, {}};

void handle_root(GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer data) {
  auto& state = *static_cast<std::shared_ptr<State>*>(data);
  const std::string path = "/" + std::to_string(state->next_transaction++) + "_fake";
  g_dbus_connection_register_object(bus, path.c_str(), state->node->interfaces[1], &kTransactionVTable,
                                    new std::shared_ptr<State>(state),
                                    [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); }, nullptr);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
}

const GDBusInterfaceVTable kRootVTable = {handle_root, nullptr, nullptr, {}};

}  // namespace

FakePackageKit::FakePackageKit(const std::string& bus_address, Outcome outcome)
    : state_(std::make_shared<State>()) {
  state_->outcome = outcome;
  std::promise<bool> ready;
  auto started = ready.get_future();
  thread_ = std::thread([this, bus_address, &ready] {
    State& s = *state_;
    s.context = g_main_context_new();
    g_main_context_push_thread_default(s.context);
    s.loop = g_main_loop_new(s.context, FALSE);
    s.node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    s.connection = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    bool ok = s.connection && s.node;
    if (ok) {
      ok = g_dbus_connection_register_object(s.connection, "/org/freedesktop/PackageKit", s.node->interfaces[0],
                                             &kRootVTable, new std::shared_ptr<State>(state_),
                                             [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); },
                                             nullptr) != 0;
      GVariant* owned = ok ? g_dbus_connection_call_sync(s.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus", "RequestName",
                                                         g_variant_new("(su)", "org.freedesktop.PackageKit", 4u),
                                                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                         nullptr)
                           : nullptr;
      ok = owned != nullptr;
      if (owned) g_variant_unref(owned);
    }
    ready.set_value(ok);
    if (ok) g_main_loop_run(s.loop);
    if (s.connection) {
      g_dbus_connection_close_sync(s.connection, nullptr, nullptr);
      g_object_unref(s.connection);
    }
    if (s.node) g_dbus_node_info_unref(s.node);
    g_main_loop_unref(s.loop);
    g_main_context_pop_thread_default(s.context);
    g_main_context_unref(s.context);
  });
  if (!started.get()) {
    thread_.join();
    throw std::runtime_error("the PackageKit stand-in could not take its name");
  }
}

FakePackageKit::~FakePackageKit() {
  g_main_context_invoke(state_->context, [](gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, state_->loop);
  thread_.join();
}

std::vector<FakePackageKit::Installation> FakePackageKit::installations() const {
  std::lock_guard lock(state_->mutex);
  return state_->installations;
}

bool FakePackageKit::wait_for_installations(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->installations.size() >= count; });
}

}  // namespace tessera::testing
