// pathwell-update-helper <assistant's process id> <program>, the package's path on standard input
//
// Started by the assistant, detached, as the last thing it does before it exits (update/hand_over.h).
// It takes only what it was made for: the program installed with it, a package in a private hand-over
// folder of its own user in the temporary folder, and the process id of the process that started it. The
// package's path comes through its standard input, a line of its own and then the end of the input, never
// as an argument: any local user may read a process's arguments. Anything else is refused with a message
// on the error stream, and nothing is touched.
//
// Then it holds the folder (a shared lock, for its whole run), tells the waiting assistant it has taken
// over (an assistant that no longer waits is refused too), waits for the assistant to end, and asks
// PackageKit to install the package (the desktop's authorisation prompt is the only question). When that
// did not happen (refused, failed, no PackageKit, a bus that does not answer, a transaction that has not
// ended within its bound and is cancelled) it tells the user with a desktop notification. A transaction
// that PackageKit would not cancel (it is installing) is waited for again, bounded, and told by its end:
// installed, it is no failure, and the package stays until the transaction has ended. Either way it
// removes the package and its folder and starts the program again, with nothing but the standard streams:
// a refused or failed installation leaves the running version in place. Every connection to a bus, every
// call on it and the wait for the transaction are bounded, so the restart always comes.
// Exits 0 when the package was installed, 1 when not, 2 on refused arguments.
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tessera/build_config.h"
#include "tessera/platform/bus_connection.h"
#include "tessera/platform/process.h"
#include "tessera/platform/unique_fd.h"
#include "tessera/update/hand_over.h"

namespace {

namespace fs = std::filesystem;
using tessera::platform::GObjectPtr;
using tessera::platform::UniqueFd;
namespace update = tessera::update;
namespace build = tessera::build;

constexpr const char* kObject = "/org/freedesktop/PackageKit";
constexpr const char* kInterface = "org.freedesktop.PackageKit";
constexpr const char* kTransactionInterface = "org.freedesktop.PackageKit.Transaction";
constexpr guint32 kExitSuccess = 1;  // PackageKit's exit enum
// Calls to PackageKit may start it first.
constexpr int kCallTimeoutMs = 120 * 1000;
// The transaction, from InstallFiles's answer to its end, the authorisation prompt included: generous for
// a user who reads the prompt and a large package, and still an end for a PackageKit that hangs, after
// which the transaction is cancelled and the assistant starts again. PackageKit refuses to cancel once
// installing has begun; the transaction then has this long again to end.
constexpr std::chrono::milliseconds kTransactionTimeout{30 * 60 * 1000};
// The call to Cancel, and the wait for the end of a transaction PackageKit has agreed to cancel.
constexpr std::chrono::milliseconds kCancelTimeout{10 * 1000};

// A bus daemon answers a new connection at once; this bounds one that accepted it and then says nothing.
constexpr std::chrono::milliseconds kBusConnectTimeout{25 * 1000};

constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsObject = "/org/freedesktop/Notifications";
constexpr int kNotifyTimeoutMs = 10 * 1000;

int refuse(const std::string& why) {
  std::fprintf(stderr, "pathwell-update-helper: refused: %s\n", why.c_str());
  return 2;
}

// ---- The arguments ----------------------------------------------------------------------------------

// The hand-over as the helper holds it once its arguments passed.
struct HandOver {
  UniqueFd temp;    // the temporary folder
  UniqueFd folder;  // the hand-over folder, locked (shared) until the helper is done
  std::string folder_name;
  std::string package_name;
  std::string package;  // the full path, as PackageKit gets it
};

// The package must be a file of this user directly in a hand-over folder of this user (hand_over.h) in
// the temporary folder. On success `out` holds the folder, locked.
std::optional<std::string> check_package(const std::string& text, HandOver& out) {
  const fs::path package(text);
  if (!package.is_absolute() || package != package.lexically_normal()) return "the package path is not plain";
  const std::string name = package.filename().string();
  const fs::path folder = package.parent_path();
  // The temporary folder as the assistant took it: this process inherited its environment.
  const std::optional<fs::path> temp = update::temporary_folder();
  if (!temp || folder.parent_path() != *temp) return "the package is not in a folder of the temporary folder";
  if (!name.ends_with(update::kPackageSuffix) || name == update::kReadyPipeName) {
    return "the package is not a Debian package";
  }
  out.temp.reset(update::open_temporary_folder(*temp));
  if (!out.temp) return "the temporary folder is not one that only its owner can change";
  if (!update::seen_alike_outside(out.temp.get())) return "the temporary folder is not mounted as PackageKit sees it";
  out.folder_name = folder.filename().string();
  out.folder.reset(update::open_hand_over_folder(out.temp.get(), out.folder_name));
  if (!out.folder) return "the package is not in a private hand-over folder of this user";
  // From here on the start-up sweep of a new instance leaves the folder alone. A shared lock: the
  // assistant holds one too until the helper has taken over.
  while (::flock(out.folder.get(), LOCK_SH) != 0) {
    if (errno != EINTR) return "the hand-over folder cannot be locked";
  }
  struct stat st {};
  if (::fstatat(out.folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::getuid()) {
    return "the package is not a file of this user";
  }
  out.package_name = name;
  out.package = text;
  return std::nullopt;
}

// The package's path from the standard input, which must hold exactly that: the path and a line feed, then
// the end of the input, at most kMaxPackageLineBytes in all, with no other line feed and no NUL. The
// standard input is then /dev/null, for the program started again.
std::optional<std::string> read_package_path() {
  std::string input;
  char piece[1024];
  bool within = true;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      within = within && n == 0;
      break;
    }
    if (static_cast<std::size_t>(n) > update::kMaxPackageLineBytes - input.size()) {
      within = false;
      break;
    }
    input.append(piece, static_cast<std::size_t>(n));
  }
  const UniqueFd nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!nothing || ::dup2(nothing.get(), STDIN_FILENO) < 0) return std::nullopt;
  if (!within || !input.ends_with('\n')) return std::nullopt;
  input.pop_back();
  if (input.empty() || input.find('\n') != std::string::npos || input.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return input;
}

// A descriptor that tells when `pid` has ended, opened only while `pid` is the parent of this process;
// -1 without one on kernels before 5.3 (the caller then watches the parent instead).
std::optional<UniqueFd> open_parent(pid_t pid) {
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const bool no_pidfd = !fd && errno == ENOSYS;
  // Checked after the descriptor was opened: while the parent lives, its process id is not reused, so the
  // descriptor is the parent's.
  if (::getppid() != pid || (!fd && !no_pidfd)) return std::nullopt;
  return fd;
}

// ---- The hand-over ---------------------------------------------------------------------------------

// Tells the assistant, which waits on the folder's pipe, that the helper has taken over. False when no one
// waits there (no pipe, or no reader: an assistant that gave up): then the hand-over is not the helper's.
bool tell_the_assistant(const HandOver& h) {
  // Without a reader the open fails at once (ENXIO) instead of waiting for one.
  UniqueFd pipe(::openat(h.folder.get(), update::kReadyPipeName, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!pipe || ::fstat(pipe.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  const char byte = update::kReadyByte;
  return ::write(pipe.get(), &byte, 1) == 1;
}

void wait_for_assistant(const UniqueFd& parent, pid_t pid) {
  if (parent) {
    pollfd p{parent.get(), POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  while (::getppid() == pid) ::usleep(50 * 1000);
}

// ---- PackageKit ------------------------------------------------------------------------------------

struct Transaction {
  GMainLoop* loop = nullptr;
  bool finished = false;
  bool timed_out = false;
  bool gone = false;  // PackageKit left the bus: nothing will end the transaction any more
  guint32 exit = 0;
};

gboolean on_transaction_timeout(gpointer data) {
  auto* t = static_cast<Transaction*>(data);
  t->timed_out = true;
  g_main_loop_quit(t->loop);
  return G_SOURCE_REMOVE;
}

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
  auto* t = static_cast<Transaction*>(data);
  t->gone = true;
  g_main_loop_quit(t->loop);
}

// Waits until the transaction has ended, PackageKit has left the bus or `bound` has passed; true when it
// ended. The signals come only while the loop runs.
bool wait_for_end(Transaction& t, std::chrono::milliseconds bound) {
  if (!t.finished && !t.gone) {
    t.timed_out = false;
    const guint timeout = g_timeout_add(static_cast<guint>(bound.count()), on_transaction_timeout, &t);
    g_main_loop_run(t.loop);
    if (!t.timed_out) g_source_remove(timeout);
  }
  return t.finished;
}

// One call to `service`; false when it failed. The answer, if asked for, goes to `reply`.
bool call(GDBusConnection* bus, const char* service, const char* object, const char* interface, const char* method,
          GVariant* args, const GVariantType* reply_type, int timeout_ms, GVariant** reply = nullptr) {
  GVariant* answer = g_dbus_connection_call_sync(bus, service, object, interface, method, args, reply_type,
                                                 G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
  if (!answer) return false;
  if (reply) {
    *reply = answer;
  } else {
    g_variant_unref(answer);
  }
  return true;
}

// How long a connection to a bus may take; test builds may shorten it.
std::chrono::milliseconds bus_connect_timeout() {
#ifdef PATHWELL_TESTING
  if (const char* text = std::getenv("PATHWELL_TEST_BUS_CONNECT_MS"); text && *text) {
    return std::chrono::milliseconds(std::strtol(text, nullptr, 10));
  }
#endif
  return kBusConnectTimeout;
}

// How long the transaction may take before it is cancelled; test builds may shorten it (the wait after a
// refused cancel keeps its real bound).
std::chrono::milliseconds transaction_timeout() {
#ifdef PATHWELL_TESTING
  if (const char* text = std::getenv("PATHWELL_TEST_TRANSACTION_MS"); text && *text) {
    return std::chrono::milliseconds(std::strtol(text, nullptr, 10));
  }
#endif
  return kTransactionTimeout;
}

// PackageKit's local-file installation: a transaction on the system bus, told it may ask the user, whose
// InstallFiles runs once the desktop's authorisation agent has the administrator's consent. Flags 0: "only
// trusted" would refuse a local file. A transaction that has not ended within transaction_timeout() is
// cancelled; then its end decides, which comes at once when PackageKit agrees to cancel (the transaction
// ends as cancelled, or as it had ended meanwhile). PackageKit refuses once installing has begun (or when
// it cannot cancel at all): the installation goes on, and the transaction has kTransactionTimeout again to
// end. One that has not ended by then, or whose PackageKit has gone, counts as not installed.
bool install_with_packagekit(const std::string& package) {
  const GObjectPtr<GDBusConnection> connection =
      tessera::platform::connect_to_bus(G_BUS_TYPE_SYSTEM, bus_connect_timeout());
  GDBusConnection* bus = connection.get();
  if (!bus) return false;
  bool installed = false;
  GVariant* created = nullptr;
  if (call(bus, update::kPackageKitService, kObject, kInterface, "CreateTransaction", nullptr, G_VARIANT_TYPE("(o)"),
           kCallTimeoutMs, &created)) {
    const gchar* path = nullptr;
    g_variant_get(created, "(&o)", &path);
    const std::string transaction_path = path;
    g_variant_unref(created);

    Transaction t;
    t.loop = g_main_loop_new(g_main_context_default(), FALSE);
    // Signals are matched by the service's name; the bus delivers them from whichever connection owns it.
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, update::kPackageKitService, kTransactionInterface, nullptr, transaction_path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_transaction_signal, &t, nullptr);
    const guint watch = g_bus_watch_name_on_connection(bus, update::kPackageKitService, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                       nullptr, on_service_vanished, &t, nullptr);
    const gchar* hints[] = {"interactive=true", nullptr};
    const gchar* files[] = {package.c_str(), nullptr};
    call(bus, update::kPackageKitService, transaction_path.c_str(), kTransactionInterface, "SetHints",
         g_variant_new("(^as)", hints), nullptr, kCallTimeoutMs);
    if (call(bus, update::kPackageKitService, transaction_path.c_str(), kTransactionInterface, "InstallFiles",
             g_variant_new("(t^as)", static_cast<guint64>(0), files), nullptr, kCallTimeoutMs)) {
      if (!wait_for_end(t, transaction_timeout()) && !t.gone) {
        // The package stays until the transaction has ended: PackageKit may be reading it.
        const bool cancelling = call(bus, update::kPackageKitService, transaction_path.c_str(), kTransactionInterface,
                                     "Cancel", nullptr, nullptr, static_cast<int>(kCancelTimeout.count()));
        wait_for_end(t, cancelling ? kCancelTimeout : kTransactionTimeout);
      }
      installed = t.finished && t.exit == kExitSuccess;
    }
    g_bus_unwatch_name(watch);
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_main_loop_unref(t.loop);
  }
  return installed;
}

// The desktop notification of an installation that did not happen: the same text the assistant answers
// when it cannot hand over. Best effort: without a notification server the user only sees the old
// version start again.
void tell_the_user() {
  const GObjectPtr<GDBusConnection> bus = tessera::platform::connect_to_bus(G_BUS_TYPE_SESSION, bus_connect_timeout());
  if (!bus) return;
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(build::kProjectName));
  const gchar* no_actions[] = {nullptr};
  call(bus.get(), kNotifications, kNotificationsObject, kNotifications, "Notify",
       g_variant_new("(susss^asa{sv}i)", build::kProductName, 0u, build::kProjectName, build::kProductName,
                     update::kInstallFailed, no_actions, &hints, -1),
       G_VARIANT_TYPE("(u)"), kNotifyTimeoutMs);
}

// ---- Afterwards ------------------------------------------------------------------------------------

// Removes what the hand-over put in the folder (the package, the pipe) and the folder, which goes only
// when it is empty; the lock goes last.
void clean_up(HandOver& h) {
  ::unlinkat(h.folder.get(), h.package_name.c_str(), 0);
  struct stat st {};
  if (::fstatat(h.folder.get(), update::kReadyPipeName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISFIFO(st.st_mode)) {
    ::unlinkat(h.folder.get(), update::kReadyPipeName, 0);
  }
  ::unlinkat(h.temp.get(), h.folder_name.c_str(), AT_REMOVEDIR);
  h.folder.reset();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    return refuse("usage: pathwell-update-helper <process id> <program>, the package's path on standard input");
  }
  const std::string_view pid_text = argv[1];
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc{} || end != pid_text.data() + pid_text.size() || pid <= 1) {
    return refuse("the process id is not a number of a process");
  }

  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  const std::string program = argv[2];
  if (error || program != update::program_for_helper(self).string()) {
    return refuse("the program to start is not the one installed with this helper");
  }

  const std::optional<std::string> package = read_package_path();
  if (!package) return refuse("the standard input is not one package path and a line feed");
  HandOver hand_over;
  if (const auto wrong = check_package(*package, hand_over)) return refuse(*wrong);

  const std::optional<UniqueFd> parent = open_parent(pid);
  if (!parent) return refuse("the process id is not that of the process that started this helper");

  if (!tell_the_assistant(hand_over)) return refuse("no assistant waits for this hand-over");
  wait_for_assistant(*parent, pid);
  const bool installed = install_with_packagekit(hand_over.package);
  if (!installed) tell_the_user();
  clean_up(hand_over);
  // Only the standard streams go to the program, whatever this process holds.
  (void)tessera::platform::spawn_detached({program});
  return installed ? 0 : 1;
}
