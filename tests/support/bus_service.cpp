#include "support/bus_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <stdexcept>

namespace tessera::testing {

namespace fs = std::filesystem;

// --- The bus --------------------------------------------------------------------------------------

PrivateBus::PrivateBus(const std::vector<std::string>& activatable) {
  const fs::path services = dir_ / "services";
  fs::create_directory(services);
  for (const std::string& name : activatable) {
    write_file(services / (name + ".service"), "[D-BUS Service]\nName=" + name + "\nExec=/bin/false\n");
  }
  const fs::path config = dir_ / "bus.conf";
  write_file(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>unix:dir=" +
                 dir_.path().string() +
                 "</listen>\n"
                 "  <auth>EXTERNAL</auth>\n"
                 "  <servicedir>" +
                 services.string() +
                 "</servicedir>\n"
                 "  <policy context=\"default\">\n"
                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                 "    <allow eavesdrop=\"true\"/>\n"
                 "    <allow own=\"*\"/>\n"
                 "  </policy>\n"
                 "</busconfig>\n");

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string config_arg = "--config-file=" + config.string();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(pipe_fds[1], 1);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 2);
    execlp("dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile", "--print-address=1",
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

SilentBus::SilentBus() {
  const fs::path path = dir_ / "bus";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Connections wait in the backlog, taken as far as the connecting side can tell, and are never read.
  if (socket_ < 0 || ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket_, SOMAXCONN) != 0) {
    throw std::runtime_error("silent bus socket");
  }
  address_ = "unix:path=" + path.string();
}

SilentBus::~SilentBus() {
  if (socket_ >= 0) ::close(socket_);
}

// --- A service ------------------------------------------------------------------------------------

BusService::BusService(const std::string& bus_address, const std::string& name,
                       std::function<bool(GDBusConnection*)> setup) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<bool> ready;
  auto started = ready.get_future();
  thread_ = std::thread([this, bus_address, name, setup = std::move(setup), &ready] {
    g_main_context_push_thread_default(context_);
    connection_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    bool ok = connection_ && setup(connection_);
    if (ok) {
      // 4: do not queue; the name is taken now or not at all.
      GVariant* owned =
          g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name.c_str(), 4u),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      guint32 reply = 0;
      if (owned) {
        g_variant_get(owned, "(u)", &reply);
        g_variant_unref(owned);
      }
      ok = reply == 1;  // the primary owner
    }
    ready.set_value(ok);
    if (ok) g_main_loop_run(loop_);
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_context_pop_thread_default(context_);
  });
  if (!started.get()) {
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    throw std::runtime_error("the stand-in for " + name + " could not take its name");
  }
}

BusService::~BusService() {
  g_main_context_invoke(
      context_,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

std::shared_ptr<GDBusNodeInfo> parse_interfaces(const char* xml) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  if (!node) throw std::runtime_error("introspection data that does not parse");
  return std::shared_ptr<GDBusNodeInfo>(node, g_dbus_node_info_unref);
}

}  // namespace tessera::testing
