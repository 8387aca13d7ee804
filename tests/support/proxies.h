// Real proxies for the tests, started on loopback: Debian's tinyproxy (HTTP, with CONNECT tunnels) and
// microsocks (SOCKS5). Each connects out from a loopback address of the test's choosing, so a fake
// server can tell a proxied request from a direct one by its peer address. Also two kinds of dead ends:
// a port nobody listens on and one whose connection attempts are never answered.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace tessera::testing {

class ProxyProcess {
 public:
  enum class Kind { Tinyproxy, Microsocks };

  // `outgoing`: the loopback address the proxy connects to servers from (127.0.0.2, 127.0.0.3, ...).
  // `extra_config`: further tinyproxy configuration lines (ConnectPort 443, ...).
  ProxyProcess(Kind kind, std::string outgoing, std::string extra_config = {});
  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  int port() const { return port_; }
  // "<scheme>://127.0.0.1:<port>"
  std::string address(std::string_view scheme) const;
  // What the proxy wrote to its standard output and error so far.
  std::string output() const;

 private:
  bool start(Kind kind, int port);
  void end();

  TempDir dir_;
  std::string outgoing_;
  std::string extra_config_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A loopback port that nothing listens on at the moment of the call.
int unused_port();

// A loopback port whose listen queue is full: connection attempts get no answer at all, as with a
// host that drops packets.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int port() const { return port_; }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  int port_ = 0;
};

}  // namespace tessera::testing
