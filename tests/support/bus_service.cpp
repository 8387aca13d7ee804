/*
 * Runs the message buses the tests connect to and the services that sit on them. PrivateBus forks
 * a real dbus-daemon on a generated configuration and reads the bus address back through a pipe.
 * SilentBus and MuteBus each listen on a Unix socket of their own: the first never accepts, and
 * the second accepts on one thread and serves each connection on a thread of its own until its
 * stop pipe is closed. BusService connects on its own thread, whose thread-default main context
 * carries every handler, and reports through a promise whether setup and taking the name succeeded
 * before its constructor returns.
 */
#include "support/bus_service.h"

#include <fcntl.h>
#include <poll.h>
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

namespace {

// A Unix socket listening at `path`, or -1; a path too long for a socket address throws.
int listening_socket(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The test is >= because sun_path needs room for the terminating NUL; strncpy then copies at
  // most size-1 bytes into the zeroed address, so the path always ends in NUL.
  if (path.string().size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 &&
      (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// --- The bus --------------------------------------------------------------------------------------

PrivateBus::PrivateBus(const std::vector<std::string>& activatable) {
  // Each activatable name gets a .service file whose Exec is /bin/false, so the bus lists the name
  // but starting it fails.
  const fs::path services = dir_ / "services";
  fs::create_directory(services);
  for (const std::string& name : activatable) {
    write_file(services / (name + ".service"), "[D-BUS Service]\nName=" + name + "\nExec=/bin/false\n");
  }
  const fs::path config = dir_ / "bus.conf";
  // The daemon creates its socket inside the temporary directory (unix:dir=) and prints the
  // address it chose. The default policy lets any client send to anyone, eavesdrop and own any
  // name.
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
  // O_CLOEXEC keeps both pipe ends out of the daemon. The dup2 below gives it a copy of the write
  // end as descriptor 1, which does not carry the flag and so survives exec.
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
    // --print-address=1 writes the address, ended by a newline, into the pipe. --nofork keeps the
    // daemon as this very child, so pid_ is the daemon's own and the destructor can kill and reap
    // it.
    execlp("dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile", "--print-address=1",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must drop its own write end; otherwise the read loop would never see end of file if
  // the daemon exited before printing.
  close(pipe_fds[1]);
  pid_ = pid;
  // Reads a byte at a time up to the first newline, so nothing after the address is consumed. End
  // of file or a read error ends the loop as well.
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
  // Connections wait in the backlog, taken as far as the connecting side can tell, and are never read.
  socket_ = listening_socket(path);
  if (socket_ < 0) throw std::runtime_error("silent bus socket");
  address_ = "unix:path=" + path.string();
}

SilentBus::~SilentBus() {
  if (socket_ >= 0) ::close(socket_);
}

// --- A bus that never answers the greeting --------------------------------------------------------

struct MuteBus::Record {
  CallRecord<int> greetings;
  CallRecord<int> ends;
};

MuteBus::MuteBus() : record_(std::make_shared<Record>()) {
  const fs::path path = dir_ / "bus";
  socket_ = listening_socket(path);
  // Every thread of the bus polls the read end of stop_. Closing the write end makes that read end
  // report a hang-up to all of them at once.
  if (socket_ < 0 || pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("mute bus socket");
  address_ = "unix:path=" + path.string();
  acceptor_ = std::thread([this] {
    for (;;) {
      pollfd p[2] = {{socket_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return;
      const int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      // threads_ only grows here. The destructor joins the acceptor first, so it can walk the
      // vector afterwards without taking the lock.
      const std::lock_guard lock(threads_mutex_);
      threads_.emplace_back([this, connection] { serve(connection); });
    }
  });
}

MuteBus::~MuteBus() {
  ::close(stop_[1]);
  acceptor_.join();
  for (auto& thread : threads_) thread.join();
  ::close(stop_[0]);
  ::close(socket_);
}

bool MuteBus::wait_for_greetings(std::size_t count) const { return record_->greetings.wait_for(count); }
bool MuteBus::wait_for_ends(std::size_t count) const { return record_->ends.wait_for(count); }
std::size_t MuteBus::greetings() const { return record_->greetings.size(); }

// The server's side of the authentication (what dbus-daemon says to a client that offers EXTERNAL), then
// silence: whatever the client sends after BEGIN is read and never answered.
void MuteBus::serve(int connection) {
  std::string pending;
  bool begun = false;
  bool greeted = false;
  const auto say = [&](const std::string& line) { (void)!::write(connection, line.data(), line.size()); };
  for (;;) {
    pollfd p[2] = {{connection, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // Quits on the stop pipe only when the connection has nothing pending. A hang-up from the
    // client is therefore still read, and its end recorded, before the thread stops.
    if (p[0].revents == 0 && p[1].revents != 0) break;
    char buffer[4096];
    const ssize_t n = ::read(connection, buffer, sizeof buffer);
    if (n <= 0) {
      record_->ends.add(connection);
      break;
    }
    if (begun) {
      if (!greeted) record_->greetings.add(connection);
      greeted = true;
      continue;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    // The client's first byte is a NUL that carries its credentials.
    if (!pending.empty() && pending.front() == '\0') pending.erase(0, 1);
    // Lines are parsed only up to BEGIN. Example: one chunk holding "BEGIN\r\n" followed by a
    // Hello message leaves the Hello bytes in pending, so the check below records the greeting at
    // once instead of waiting for another read.
    for (std::size_t end; !begun && (end = pending.find("\r\n")) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 2);
      // "AUTH EXTERNAL <id>" and a DATA reply both succeed with a fixed server id. A bare "AUTH
      // EXTERNAL" is first asked for its data. Any other command is rejected, with EXTERNAL
      // offered as the only mechanism.
      if (line.starts_with("AUTH EXTERNAL ") || line.starts_with("DATA")) {
        say("OK 0123456789abcdef0123456789abcdef\r\n");
      } else if (line == "AUTH EXTERNAL") {
        say("DATA\r\n");
      } else if (line == "NEGOTIATE_UNIX_FD") {
        say("AGREE_UNIX_FD\r\n");
      } else if (line == "BEGIN") {
        begun = true;
      } else {
        say("REJECTED EXTERNAL\r\n");
      }
    }
    if (begun && !pending.empty() && !greeted) {
      record_->greetings.add(connection);
      greeted = true;
    }
  }
  ::close(connection);
}

// --- A service ------------------------------------------------------------------------------------

BusService::BusService(const std::string& bus_address, const std::string& name,
                       std::function<bool(GDBusConnection*)> setup) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<bool> ready;
  auto started = ready.get_future();
  // ready is captured by reference. That stays valid because the constructor blocks on
  // started.get() until this thread has called set_value.
  thread_ = std::thread([this, bus_address, name, setup = std::move(setup), &ready] {
    // Pushed before connecting, so the connection and everything setup registers dispatch into
    // context_, which only this thread's loop runs.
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
  // A constructor that throws never reaches the destructor, so the thread, the loop and the
  // context are released here first.
  if (!started.get()) {
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    throw std::runtime_error("the stand-in for " + name + " could not take its name");
  }
}

BusService::~BusService() {
  // The quit is queued to context_ and carried out by the service thread's own loop. The join then
  // waits for that thread to close the connection.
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
