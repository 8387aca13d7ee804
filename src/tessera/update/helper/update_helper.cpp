// pathwell-update-helper <assistant's process id> <program> <package>
//
// Started by the assistant, detached, as the last thing it does before it exits. Waits for the assistant
// to end, asks PackageKit to install the package file (the desktop's authorisation prompt is the only
// question), removes the package and its private folder, and starts the program again, whether or not
// the installation went through: a refused or failed installation leaves the running version in place.
// Exits 0 when the package was installed, 1 when not, 2 on wrong arguments.
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

extern char** environ;

namespace {

constexpr const char* kService = "org.freedesktop.PackageKit";
constexpr const char* kObject = "/org/freedesktop/PackageKit";
constexpr const char* kInterface = "org.freedesktop.PackageKit";
constexpr const char* kTransactionInterface = "org.freedesktop.PackageKit.Transaction";
constexpr guint32 kExitSuccess = 1;  // PackageKit's exit enum

// Waits until `pid`, our parent when we were started, has exited.
void wait_for_assistant(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    // Only while it is still our parent is the descriptor known to be the assistant's; once we have
    // been handed to another parent, the assistant is gone.
    if (::getppid() == pid) {
      pollfd p{static_cast<int>(fd), POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    }
    ::close(static_cast<int>(fd));
    return;
  }
  // Kernels before 5.3 have no pidfd.
  while (::getppid() == pid) ::usleep(50 * 1000);
}

struct Transaction {
  GMainLoop* loop = nullptr;
  bool finished = false;
  guint32 exit = 0;
};

void on_transaction_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                           GVariant* parameters, gpointer data) {
  auto* t = static_cast<Transaction*>(data);
  if (std::strcmp(signal, "Finished") != 0 || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
  guint32 runtime = 0;
  g_variant_get(parameters, "(uu)", &t->exit, &runtime);
  t->finished = true;
  g_main_loop_quit(t->loop);
}

void on_service_vanished(GDBusConnection*, const gchar*, gpointer data) {
  g_main_loop_quit(static_cast<Transaction*>(data)->loop);
}

// One call whose answer, if any, is dropped; false when it failed.
bool call(GDBusConnection* bus, const char* object, const char* interface, const char* method, GVariant* args,
          const GVariantType* reply_type, GVariant** reply = nullptr) {
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(bus, kService, object, interface, method, args, reply_type,
                                                 G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, &error);
  if (!answer) {
    g_clear_error(&error);
    return false;
  }
  if (reply) {
    *reply = answer;
  } else {
    g_variant_unref(answer);
  }
  return true;
}

// PackageKit's local-file installation: a transaction on the system bus, told it may ask the user, whose
// InstallFiles runs once the desktop's authorisation agent has the administrator's consent.
bool install_with_packagekit(const std::string& package) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  bool installed = false;
  GVariant* created = nullptr;
  if (call(bus, kObject, kInterface, "CreateTransaction", nullptr, G_VARIANT_TYPE("(o)"), &created)) {
    const gchar* path = nullptr;
    g_variant_get(created, "(&o)", &path);
    const std::string transaction_path = path;
    g_variant_unref(created);

    Transaction t;
    GMainContext* context = g_main_context_default();
    t.loop = g_main_loop_new(context, FALSE);
    // Signals are matched by the service's name; the bus delivers them from whichever connection owns it.
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, kService, kTransactionInterface, nullptr, transaction_path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_transaction_signal, &t, nullptr);
    const guint watch = g_bus_watch_name_on_connection(bus, kService, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                       on_service_vanished, &t, nullptr);
    const gchar* hints[] = {"interactive=true", nullptr};
    const gchar* files[] = {package.c_str(), nullptr};
    call(bus, transaction_path.c_str(), kTransactionInterface, "SetHints", g_variant_new("(^as)", hints), nullptr);
    if (call(bus, transaction_path.c_str(), kTransactionInterface, "InstallFiles",
             g_variant_new("(t^as)", static_cast<guint64>(0), files), nullptr)) {
      g_main_loop_run(t.loop);
      installed = t.finished && t.exit == kExitSuccess;
    }
    g_bus_unwatch_name(watch);
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_main_loop_unref(t.loop);
  }
  g_object_unref(bus);
  return installed;
}

void start_detached(const std::string& program) {
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return;
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  posix_spawn(&pid, program.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string_view pid_text = argv[1];
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  const std::string program = argv[2];
  const std::string package = argv[3];
  if (ec != std::errc{} || end != pid_text.data() + pid_text.size() || pid <= 1 || program.empty() ||
      program[0] != '/' || package.empty() || package[0] != '/') {
    return 2;
  }

  wait_for_assistant(pid);
  const bool installed = install_with_packagekit(package);
  // The package and its folder were made for this hand-over alone; the folder goes only when it is empty.
  ::unlink(package.c_str());
  const std::string folder = package.substr(0, package.rfind('/'));
  if (!folder.empty()) ::rmdir(folder.c_str());
  start_detached(program);
  return installed ? 0 : 1;
}
