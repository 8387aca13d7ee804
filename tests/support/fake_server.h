// The base of every fake peer: an HTTPS (or plain HTTP) server on 127.0.0.1 with a random port,
// answering per route from a script: a standing answer, one-shot answers used first, or a handler.
// Each answer may wait (delay), be held until the test releases it, arrive in chunks, or stall half-way
// and never finish. Every request is logged and counted.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/event_wait.h"
#include "support/test_ca.h"

namespace tessera::testing {

using namespace std::chrono_literals;

// The test build's seams: while a SeamRoute lives, requests for https://<host>/ connect to the loopback
// port instead (PATHWELL_TEST_CONNECT_TO), and the shared test CA is trusted (PATHWELL_TEST_CA_FILE).
class SeamRoute {
 public:
  SeamRoute(std::string host, int port);
  SeamRoute(std::string host, const std::string& address, int port);
  ~SeamRoute();
  SeamRoute(const SeamRoute&) = delete;
  SeamRoute& operator=(const SeamRoute&) = delete;

 private:
  std::string entry_;
};

// Points PATHWELL_TEST_CA_FILE at the shared test CA (every TLS fake does this).
void trust_test_ca();

// Sets an environment variable for a scope and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A barrier that held answers wait behind until the test opens it (or the server stops).
class Gate {
 public:
  void open();
  bool is_open() const;
  // Answers waiting behind the gate right now.
  std::size_t waiting() const;
  // Waits until `count` answers wait behind the gate; false after kEventWait.
  bool wait_for_waiting(std::size_t count) const;

 private:
  friend class FakeServer;
  // True when the gate opened, false when `stopping` cut the wait short.
  bool pass(const std::atomic<bool>& stopping);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool open_ = false;
  std::size_t waiting_ = 0;
};

// A body made piece by piece instead of held whole, for bodies of many megabytes: `size` bytes, `fill`
// writing the bytes of each range.
struct GeneratedBody {
  std::size_t size = 0;
  std::function<void(std::size_t offset, char* out, std::size_t length)> fill;
};

// One scripted answer.
struct Reply {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};
  std::chrono::milliseconds delay{0};  // before the head is sent
  std::shared_ptr<Gate> hold{};        // the head waits until this opens
  bool chunked = false;                // chunked transfer coding, pieces of `piece_size` bytes
  std::size_t piece_size = 16 * 1024;
  std::optional<std::size_t> stall_after{};  // send this many body bytes, then never finish
  std::optional<GeneratedBody> generated{};  // in place of `body`
  bool drop = false;                         // no answer at all: the connection is shut down once the request is read

  static Reply json(int status, std::string body) { return Reply{.status = status, .body = std::move(body)}; }
  static Reply text(int status, std::string body) {
    return Reply{.status = status, .body = std::move(body), .content_type = "text/plain"};
  }
  // A head that never comes: held until the server stops.
  static Reply never() { return Reply{.hold = std::make_shared<Gate>()}; }
};

// A request as the fake saw it.
struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent, with the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote_addr;
  int remote_port = 0;

  // First header of that name, compared without regard to letter case.
  std::optional<std::string> header(std::string_view name) const;
};

enum class Connections { Keep, CloseEach };

class FakeServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  struct Options {
    bool tls = true;
    // Names on the server certificate (the routed hosts are added).
    std::vector<std::string> names = default_host_names();
    // Hosts this fake stands in for: the test build's connect-to seam sends their port 443 here.
    std::vector<std::string> routed_hosts{};
    // Issuer of the server certificate; the shared test CA (trusted through the seam) by default.
    const TestCa* ca = nullptr;
    // Where to listen; port 0 takes a free one.
    std::string bind_address = "127.0.0.1";
    int port = 0;
    // Whether a connection stays open for the next request (up to the keep-alive time of 5 s), as the
    // real servers do, or is closed after each answer.
    Connections connections = Connections::Keep;
  };

  FakeServer();
  explicit FakeServer(Options options);
  virtual ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  // "https://<bind address>:<port>" (or http).
  std::string origin() const;
  std::string url(std::string_view path) const { return origin() + std::string(path); }

  // The route's standing answer.
  void set(std::string method, std::string path, Reply reply);
  // One-shot answers, used in order before the standing answer.
  void push(std::string method, std::string path, Reply reply);
  // Answers computed per request (after one-shot answers, in place of the standing answer).
  void on(std::string method, std::string path, Handler handler);
  // For requests no route knows; the default answers 404.
  void set_fallback(Handler handler);

  std::size_t count(std::string_view method, std::string_view path) const;
  std::size_t total_count() const;
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  // Waits until the route has seen `count` requests; false after kEventWait.
  bool wait_for_count(std::string_view method, std::string_view path, std::size_t count) const;

  // TCP connections that carried a request, and TLS handshakes begun (whether they finished or not) and
  // those of them that resumed an earlier session.
  std::size_t connections_used() const;
  std::size_t tls_handshakes() const { return tls_hellos_; }
  std::size_t tls_resumptions() const;

  // Stops serving; held and stalled answers are cut off. The destructor does this too.
  void stop();

 protected:
  // Answer for a request that no route scripts.
  virtual Reply unrouted(const RecordedRequest& request) const;

 private:
  struct Route {
    std::deque<Reply> queued;
    std::optional<Reply> standing;
    Handler handler;
  };

  Reply choose(const RecordedRequest& request);
  void serve(Reply reply, httplib::Response& response);
  static void serve_generated(GeneratedBody body, const std::string& content_type, bool chunked, std::size_t piece,
                              httplib::Response& response);
  // Sleeps up to `duration`; false when the server stops first.
  bool pause(std::chrono::milliseconds duration);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = true;
  std::string bind_address_;
  std::vector<std::unique_ptr<SeamRoute>> seams_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Route, std::less<>> routes_;
  Handler fallback_;
  std::vector<RecordedRequest> log_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> tls_hellos_{0};
};

}  // namespace tessera::testing
