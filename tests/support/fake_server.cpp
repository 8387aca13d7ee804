#include "support/fake_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <stdexcept>

namespace tessera::testing {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string route_key(std::string_view method, std::string_view path) {
  return std::string(method) + " " + std::string(path);
}

// Enough workers that held answers never starve the others.
constexpr std::size_t kWorkers = 24;

int port_of(const sockaddr_storage& address) {
  return address.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port) : -1;
}

// Calls `act` with every socket of this process whose local port is `local`. The server library keeps its
// sockets to itself; this is how the fakes reach them.
template <class Act>
void for_each_socket_on_port(int local, Act act) {
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return;
  while (const dirent* entry = readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    struct stat info {};
    if (fd <= 2 || fd == dirfd(fds) || fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_storage mine{};
    socklen_t mine_size = sizeof mine;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_size) == 0 && port_of(mine) == local) act(fd);
  }
  closedir(fds);
}

// Shuts down this process's connections from local port `local` to peer port `peer` (any peer: -1): a
// request is left unanswered, and a kept connection ended at once when the server stops, only by cutting
// the connection under it.
void shut_down_connections(int local, int peer) {
  for_each_socket_on_port(local, [peer](int fd) {
    sockaddr_storage theirs{};
    socklen_t theirs_size = sizeof theirs;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_size) != 0) return;
    if (peer == -1 || port_of(theirs) == peer) shutdown(fd, SHUT_RDWR);
  });
}

// The server library listens with a backlog of 5. When many clients connect at once and its accepting
// thread falls behind (a busy machine, a sanitizer), the kernel drops the connections beyond that, and
// each is tried again only after 1, 2, then 4 s: a client's 8 s connect time-out can run out before a
// real server, with its backlog of hundreds, would even have been slow. Listening again on the same
// socket widens the backlog.
void widen_backlog(int local) {
  for_each_socket_on_port(local, [](int fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening) listen(fd, SOMAXCONN);
  });
}

int count_hello(SSL*, int*, void* counter) {
  ++*static_cast<std::atomic<std::size_t>*>(counter);
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

// --- Gate ------------------------------------------------------------------------------------------

void Gate::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  changed_.notify_all();
}

bool Gate::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t Gate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

bool Gate::wait_for_waiting(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kEventWait, [&] { return waiting_ >= count; });
}

bool Gate::pass(const std::atomic<bool>& stopping) {
  std::unique_lock lock(mutex_);
  ++waiting_;
  changed_.notify_all();
  // The stop flag is not under this mutex: look at it a few times a second.
  while (!open_ && !stopping) changed_.wait_for(lock, 20ms);
  --waiting_;
  changed_.notify_all();
  return open_;
}

// --- Requests --------------------------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

// --- Server ----------------------------------------------------------------------------------------

FakeServer::FakeServer() : FakeServer(Options{}) {}

FakeServer::FakeServer(Options options) : tls_(options.tls), bind_address_(options.bind_address) {
  if (tls_) {
    trust_test_ca();
    const TestCa& ca = options.ca ? *options.ca : TestCa::shared();
    std::vector<std::string> names = options.names;
    for (const auto& host : options.routed_hosts) {
      if (std::find(names.begin(), names.end(), host) == names.end()) names.push_back(host);
    }
    const TlsIdentity identity = ca.issue(names);
    // The server takes its own references to the certificate and key.
    auto tls_server = std::make_unique<httplib::SSLServer>(identity.cert.get(), identity.key.get());
    if (tls_server->is_valid()) SSL_CTX_set_client_hello_cb(tls_server->ssl_context(), &count_hello, &tls_hellos_);
    server_ = std::move(tls_server);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("fake server: set-up failed");
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // As real servers do: a head and a body written apart must not wait for each other behind Nagle's rule.
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(options.connections == Connections::Keep ? 1000 : 1);
  // One catch-all handler per method: the route table below does the routing.
  const httplib::Server::Handler handle = [this](const httplib::Request& request, httplib::Response& response) {
    RecordedRequest recorded{
        request.method, request.path,        request.target,     {request.headers.begin(), request.headers.end()},
        request.body,   request.remote_addr, request.remote_port};
    Reply reply = choose(recorded);
    if (reply.drop) {
      shut_down_connections(port_, request.remote_port);
      return;
    }
    serve(std::move(reply), response);
  };
  server_->Get(".*", handle)
      .Post(".*", handle)
      .Put(".*", handle)
      .Patch(".*", handle)
      .Delete(".*", handle)
      .Options(".*", handle);
  port_ = options.port == 0 ? server_->bind_to_any_port(options.bind_address)
                            : (server_->bind_to_port(options.bind_address, options.port) ? options.port : -1);
  if (port_ <= 0) throw std::runtime_error("fake server: no port");
  widen_backlog(port_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server that already runs (one that never does fails its test's first request).
  eventually([&] { return server_->is_running(); });
  for (auto& host : options.routed_hosts) {
    seams_.push_back(std::make_unique<SeamRoute>(host, options.bind_address, port_));
  }
}

FakeServer::~FakeServer() { stop(); }

void FakeServer::stop() {
  stopping_ = true;
  changed_.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    // Otherwise a kept connection holds its worker for the whole keep-alive time.
    shut_down_connections(port_, -1);
    thread_.join();
  }
  seams_.clear();
}

std::string FakeServer::origin() const {
  return std::string(tls_ ? "https" : "http") + "://" + bind_address_ + ":" + std::to_string(port_);
}

void FakeServer::set(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(mutex_);
  Route& route = routes_[route_key(method, path)];
  route.standing = std::move(reply);
  route.handler = nullptr;
}

void FakeServer::push(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(mutex_);
  routes_[route_key(method, path)].queued.push_back(std::move(reply));
}

void FakeServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  Route& route = routes_[route_key(method, path)];
  route.handler = std::move(handler);
  route.standing.reset();
}

void FakeServer::set_fallback(Handler handler) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(handler);
}

std::size_t FakeServer::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      log_.begin(), log_.end(), [&](const RecordedRequest& r) { return r.method == method && r.path == path; }));
}

std::size_t FakeServer::total_count() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<RecordedRequest> FakeServer::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> matching;
  for (const auto& r : log_) {
    if (r.method == method && r.path == path) matching.push_back(r);
  }
  return matching;
}

bool FakeServer::wait_for_count(std::string_view method, std::string_view path, std::size_t wanted) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kEventWait, [&] {
    return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const RecordedRequest& r) {
             return r.method == method && r.path == path;
           })) >= wanted;
  });
}

std::size_t FakeServer::connections_used() const {
  std::lock_guard lock(mutex_);
  std::set<std::pair<std::string, int>> seen;
  for (const auto& r : log_) seen.emplace(r.remote_addr, r.remote_port);
  return seen.size();
}

std::size_t FakeServer::tls_resumptions() const {
  if (!tls_) return 0;
  return static_cast<std::size_t>(SSL_CTX_sess_hits(static_cast<httplib::SSLServer&>(*server_).ssl_context()));
}

Reply FakeServer::unrouted(const RecordedRequest&) const { return Reply::text(404, "not found"); }

Reply FakeServer::choose(const RecordedRequest& request) {
  Handler handler;
  std::optional<Reply> reply;
  {
    std::lock_guard lock(mutex_);
    log_.push_back(request);
    changed_.notify_all();
    auto route = routes_.find(route_key(request.method, request.path));
    if (route != routes_.end()) {
      if (!route->second.queued.empty()) {
        reply = std::move(route->second.queued.front());
        route->second.queued.pop_front();
      } else if (route->second.handler) {
        handler = route->second.handler;
      } else {
        reply = route->second.standing;
      }
    }
    if (!reply && !handler) handler = fallback_;
  }
  if (reply) return *reply;
  // Handlers run outside the lock: they may wait, or look at the log themselves.
  return handler ? handler(request) : unrouted(request);
}

bool FakeServer::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, duration, [&] { return stopping_.load(); });
}

void FakeServer::serve(Reply reply, httplib::Response& response) {
  if (reply.delay.count() > 0) pause(reply.delay);
  if (reply.hold) reply.hold->pass(stopping_);

  response.status = reply.status;
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  if (reply.generated) {
    serve_generated(*reply.generated, reply.content_type, reply.chunked, std::max<std::size_t>(reply.piece_size, 1),
                    response);
    return;
  }
  if (reply.body.empty() && !reply.stall_after) return;

  auto body = std::make_shared<const std::string>(std::move(reply.body));
  const std::size_t piece = std::max<std::size_t>(reply.piece_size, 1);
  const std::size_t sent_before_stall = std::min(reply.stall_after.value_or(body->size()), body->size());
  const bool stalls = reply.stall_after.has_value();
  // Writes from `offset`, at most one piece; at the stall point waits for the server to stop.
  auto write_from = [this, body, piece, sent_before_stall, stalls](std::size_t offset, httplib::DataSink& sink) {
    if (offset < sent_before_stall) {
      const std::size_t n = std::min(piece, sent_before_stall - offset);
      return sink.write(body->data() + offset, n);
    }
    if (stalls) {
      while (pause(1s)) {
      }
      return false;
    }
    return true;
  };
  if (reply.chunked) {
    response.set_chunked_content_provider(reply.content_type,
                                          [write_from, body, stalls](std::size_t offset, httplib::DataSink& sink) {
                                            if (!stalls && offset >= body->size()) {
                                              sink.done();
                                              return true;
                                            }
                                            return write_from(offset, sink);
                                          });
  } else {
    response.set_content_provider(
        body->size(), reply.content_type,
        [write_from](std::size_t offset, std::size_t, httplib::DataSink& sink) { return write_from(offset, sink); });
  }
}

void FakeServer::serve_generated(GeneratedBody body, const std::string& content_type, bool chunked, std::size_t piece,
                                 httplib::Response& response) {
  auto source = std::make_shared<const GeneratedBody>(std::move(body));
  auto write_from = [source, piece, buffer = std::make_shared<std::string>()](std::size_t offset,
                                                                              httplib::DataSink& sink) {
    const std::size_t n = std::min(piece, source->size - offset);
    buffer->resize(n);
    source->fill(offset, buffer->data(), n);
    return sink.write(buffer->data(), n);
  };
  if (chunked) {
    response.set_chunked_content_provider(content_type,
                                          [source, write_from](std::size_t offset, httplib::DataSink& sink) {
                                            if (offset >= source->size) {
                                              sink.done();
                                              return true;
                                            }
                                            return write_from(offset, sink);
                                          });
  } else {
    response.set_content_provider(
        source->size, content_type,
        [write_from](std::size_t offset, std::size_t, httplib::DataSink& sink) { return write_from(offset, sink); });
  }
}

// --- Seams -----------------------------------------------------------------------------------------

namespace {

std::mutex seam_mutex;
std::vector<std::string> seam_entries;

void publish_seams() {
  std::string joined;
  for (const auto& entry : seam_entries) joined += (joined.empty() ? "" : ",") + entry;
  if (joined.empty()) {
    unsetenv("PATHWELL_TEST_CONNECT_TO");
  } else {
    setenv("PATHWELL_TEST_CONNECT_TO", joined.c_str(), 1);
  }
}

}  // namespace

void trust_test_ca() {
  std::lock_guard lock(seam_mutex);
  setenv("PATHWELL_TEST_CA_FILE", TestCa::shared_pem_file().c_str(), 1);
}

SeamRoute::SeamRoute(std::string host, int port) : SeamRoute(std::move(host), "127.0.0.1", port) {}

SeamRoute::SeamRoute(std::string host, const std::string& address, int port)
    : entry_(std::move(host) + ":443:" + address + ":" + std::to_string(port)) {
  trust_test_ca();
  std::lock_guard lock(seam_mutex);
  seam_entries.push_back(entry_);
  publish_seams();
}

SeamRoute::~SeamRoute() {
  std::lock_guard lock(seam_mutex);
  auto found = std::find(seam_entries.begin(), seam_entries.end(), entry_);
  if (found != seam_entries.end()) seam_entries.erase(found);
  publish_seams();
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace tessera::testing

// Debian's cpp-httplib is a prebuilt library that ThreadSanitizer does not see into: the lazily built
// tables inside it look like races between its worker threads. What it does inside is not ours to check.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }
