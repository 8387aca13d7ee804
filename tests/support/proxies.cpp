#include "support/proxies.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "support/event_wait.h"

namespace tessera::testing {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool accepts_connections(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address = loopback(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// The connections waiting in a listener's accept queue, and the queue's limit (TCP_INFO reports them for a
// listening socket).
std::pair<unsigned, unsigned> accept_queue(int listener) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) throw std::runtime_error("TCP_INFO");
  return {info.tcpi_unacked, info.tcpi_sacked};
}

}  // namespace

int unused_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("bind");
  }
  close(fd);
  return ntohs(address.sin_port);
}

ProxyProcess::ProxyProcess(Kind kind, std::string outgoing, std::string extra_config)
    : outgoing_(std::move(outgoing)), extra_config_(std::move(extra_config)) {
  // The port is picked free and then handed to the proxy; another process may take it in between,
  // so try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (start(kind, unused_port())) return;
  }
  throw std::runtime_error("proxy did not start: " + output());
}

ProxyProcess::~ProxyProcess() { end(); }

std::string ProxyProcess::address(std::string_view scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
}

std::string ProxyProcess::output() const { return read_file(dir_ / "output.log"); }

bool ProxyProcess::start(Kind kind, int port) {
  std::vector<std::string> args;
  if (kind == Kind::Tinyproxy) {
    const auto config = dir_ / "tinyproxy.conf";
    write_file(config, "Port " + std::to_string(port) + "\nListen 127.0.0.1\nBind " + outgoing_ +
                           "\nAllow 127.0.0.1\nTimeout 60\nMaxClients 50\nLogLevel Info\n" + extra_config_ + "\n");
    args = {"/usr/bin/tinyproxy", "-d", "-c", config.string()};
  } else {
    args = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-b", outgoing_};
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string log = (dir_ / "output.log").string();

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // Dies with the test process, whatever ends it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int in = open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // Nothing of the test process (listening fakes above all) stays open in the proxy.
    if (close_range(3, ~0U, 0) != 0) {
      for (int fd = 3; fd < 4096; ++fd) close(fd);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  pid_ = pid;
  port_ = port;
  // Ready once it accepts connections; a proxy that ended (its port was taken) is tried on another.
  bool ended = false;
  const bool ready = eventually([&] {
    ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
    return ended || accepts_connections(port_);
  });
  if (ended) {
    pid_ = -1;
    return false;
  }
  if (!ready) end();
  return ready;
}

void ProxyProcess::end() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; })) {
    pid_ = -1;
    return;
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

SilentPort::SilentPort() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 0) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("silent port");
  }
  port_ = ntohs(address.sin_port);
  // Fill the accept queue, never accepting: once it holds more than its limit, the kernel drops every further
  // connection attempt without an answer.
  for (int i = 0; i < 8; ++i) {
    const auto [queued, limit] = accept_queue(listener_);
    if (queued > limit) return;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error("socket");
    fillers_.push_back(fd);
    sockaddr_in target = loopback(port_);
    connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
    // The handshake ends with the connection in the queue.
    eventually([&, before = queued] { return accept_queue(listener_).first > before; });
  }
  throw std::runtime_error("silent port: the listen queue never filled");
}

SilentPort::~SilentPort() {
  for (int fd : fillers_) close(fd);
  if (listener_ >= 0) close(listener_);
}

}  // namespace tessera::testing
