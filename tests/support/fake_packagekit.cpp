/*
 * Runs a scripted PackageKit on a bus through BusService. CreateTransaction registers a fresh
 * transaction object. Its SetHints, InstallFiles and Cancel calls are recorded in the shared
 * State, and the transaction is ended with ErrorCode and Finished signals according to the chosen
 * Outcome, or later through finish(). Every change to State's maps happens on the service thread:
 * handlers run there, and both the deferred end and finish() are idle sources attached to that
 * thread's context.
 */
#include "support/fake_packagekit.h"

#include <gio/gio.h>

#include <filesystem>
#include <map>
#include <set>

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
    <method name="Cancel"/>
    <signal name="ErrorCode"><arg type="u" name="code"/><arg type="s" name="details"/></signal>
    <signal name="Finished"><arg type="u" name="exit"/><arg type="u" name="runtime"/></signal>
  </interface>
</node>)";

constexpr guint32 kExitSuccess = 1;
constexpr guint32 kExitFailed = 2;
constexpr guint32 kExitCancelled = 3;
constexpr guint32 kErrorTransactionCancelled = 17;
constexpr guint32 kErrorLocalInstallFailed = 50;

}  // namespace

// --- PackageKit -----------------------------------------------------------------------------------

struct FakePackageKit::State {
  Outcome outcome = Outcome::Installed;
  GMainContext* context = nullptr;
  GDBusConnection* connection = nullptr;
  std::shared_ptr<GDBusNodeInfo> node;
  std::map<std::string, std::vector<std::string>> hints;  // per transaction
  std::map<std::string, std::vector<std::string>> files;  // per transaction, once InstallFiles came
  int next_transaction = 1;
  CallRecord<Installation> installations;
  CallRecord<std::string> cancellations;
  CallRecord<bool> files_at_end;
  // Makes ending idempotent. A Cancel after Finished, or finish() reaching an ended transaction,
  // sends nothing more.
  std::set<std::string> finished;  // transactions that have sent Finished
};

namespace {

using State = FakePackageKit::State;

struct Finish {
  std::shared_ptr<State> state;
  std::string path;
};

// Ends a transaction with ErrorCode (unless `error` is 0) and Finished, once; notes whether its files were
// still there.
void end_transaction(State& state, const std::string& path, guint32 error, const char* details, guint32 exit) {
  // Checked before anything is recorded, so each transaction contributes exactly one entry to
  // files_at_end.
  if (!state.finished.insert(path).second) return;
  bool files_there = true;
  // A transaction with no InstallFiles has an empty list here (operator[] creates it), which
  // counts as all files present.
  for (const std::string& file : state.files[path]) files_there = files_there && std::filesystem::exists(file);
  state.files_at_end.add(files_there);
  GDBusConnection* bus = state.connection;
  const char* interface = "org.freedesktop.PackageKit.Transaction";
  if (error != 0) {
    g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), interface, "ErrorCode",
                                  g_variant_new("(us)", error, details), nullptr);
  }
  g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), interface, "Finished", g_variant_new("(uu)", exit, 5u),
                                nullptr);
  // Pushes both signals out before returning instead of leaving them queued on the connection.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

gboolean finish_transaction(gpointer data) {
  auto* finish = static_cast<Finish*>(data);
  if (finish->state->outcome == FakePackageKit::Outcome::Failed) {
    end_transaction(*finish->state, finish->path, kErrorLocalInstallFailed, "the package could not be installed",
                    kExitFailed);
  } else {
    end_transaction(*finish->state, finish->path, 0, "", kExitSuccess);
  }
  return G_SOURCE_REMOVE;
}

void handle_transaction(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto& state = *static_cast<std::shared_ptr<State>*>(data);
  if (g_strcmp0(method, "SetHints") == 0) {
    const gchar** hints = nullptr;
    g_variant_get(parameters, "(^a&s)", &hints);
    // Repeated SetHints calls add to the transaction's hints rather than replacing them. g_free
    // releases only the array, whose strings are borrowed from parameters.
    for (const gchar** h = hints; h && *h; ++h) state->hints[path].emplace_back(*h);
    g_free(hints);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (g_strcmp0(method, "Cancel") == 0) {
    // Recorded even when refused, so wait_for_cancellations counts requests.
    state->cancellations.add(path);
    if (state->outcome == FakePackageKit::Outcome::Installing && !state->finished.contains(path)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.PackageKit.Transaction.CannotCancel",
                                                 "Tried to cancel install-files that is not safe to kill");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The reply goes first and the signals follow it. If the transaction has already finished, the
    // call succeeds but end_transaction sends nothing.
    end_transaction(*state, path, kErrorTransactionCancelled, "The task was stopped successfully", kExitCancelled);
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
  // This entry is what finish() walks, so only transactions that received InstallFiles are ended
  // there.
  state->files[path] = installation.files;
  // Read at the moment of the call, so a test can check what the file held before the client went
  // on.
  if (!installation.files.empty()) installation.first_file_bytes = read_file(installation.files.front());
  state->installations.add(std::move(installation));
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // Pending never ends on its own, and Installing waits for finish() or a refused Cancel.
  if (state->outcome == FakePackageKit::Outcome::Pending || state->outcome == FakePackageKit::Outcome::Installing) {
    return;
  }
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
  // Paths run /1_fake, /2_fake and so on. The counter is touched only on the service thread.
  const std::string path = "/" + std::to_string(state->next_transaction++) + "_fake";
  register_object(bus, path.c_str(), state->node->interfaces[1], &kTransactionVTable, state);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
}

const GDBusInterfaceVTable kRootVTable = {handle_root, nullptr, nullptr, {}};

}  // namespace

FakePackageKit::FakePackageKit(const std::string& bus_address, Outcome outcome) : state_(std::make_shared<State>()) {
  state_->outcome = outcome;
  state_->node = parse_interfaces(kIntrospection);
  service_ = std::make_unique<BusService>(bus_address, "org.freedesktop.PackageKit", [this](GDBusConnection* bus) {
    state_->connection = bus;
    // This is the BusService's own context, which its thread has made thread-default, so sources
    // attached to it run beside the handlers.
    state_->context = g_main_context_get_thread_default();
    return register_object(bus, "/org/freedesktop/PackageKit", state_->node->interfaces[0], &kRootVTable, state_) != 0;
  });
}

FakePackageKit::~FakePackageKit() = default;

std::vector<FakePackageKit::Installation> FakePackageKit::installations() const { return state_->installations.all(); }

bool FakePackageKit::wait_for_installations(std::size_t count) const { return state_->installations.wait_for(count); }

std::vector<std::string> FakePackageKit::cancellations() const { return state_->cancellations.all(); }

bool FakePackageKit::wait_for_cancellations(std::size_t count) const { return state_->cancellations.wait_for(count); }

void FakePackageKit::finish(bool installed) {
  // On the service's thread, as PackageKit ends a transaction.
  struct Ending {
    std::shared_ptr<State> state;
    bool installed;
  };
  // finish() can be called from the test thread. The work is handed to the service thread, which
  // walks State, and it happens after finish() has returned, so a test waits on wait_for_ends.
  GSource* now = g_idle_source_new();
  g_source_set_callback(
      now,
      [](gpointer data) {
        const auto& ending = *static_cast<Ending*>(data);
        State& state = *ending.state;
        for (const auto& [path, files] : state.files) {
          if (ending.installed) {
            end_transaction(state, path, 0, "", kExitSuccess);
          } else {
            end_transaction(state, path, kErrorLocalInstallFailed, "the package could not be installed", kExitFailed);
          }
        }
        return G_SOURCE_REMOVE;
      },
      new Ending{state_, installed}, [](gpointer p) { delete static_cast<Ending*>(p); });
  g_source_attach(now, state_->context);
  g_source_unref(now);
}

std::vector<bool> FakePackageKit::files_at_end() const { return state_->files_at_end.all(); }

bool FakePackageKit::wait_for_ends(std::size_t count) const { return state_->files_at_end.wait_for(count); }

}  // namespace tessera::testing
