#include "tessera/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include <glib-unix.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "tessera/platform/home.h"
#include "tessera/platform/private_folder.h"

namespace tessera::shell {

namespace {

// The lock of the user's one instance, in the assistant's own folder in the home.
constexpr const char kUserLockName[] = "instance.lock";
constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr auto kConnectPatience = std::chrono::seconds(5);
constexpr auto kRetryPause = std::chrono::milliseconds(50);
constexpr int kAckTimeoutMs = 10'000;
constexpr const char kAck[] = "ok\n";
// How long the listener pauses when no descriptor is left to accept with.
constexpr guint kAcceptPauseMs = 200;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A folder we may trust: a real folder, ours, closed to everyone else.
util::Status check_private_folder(const std::filesystem::path& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return util::fail(errno_text(dir.c_str()));
  if (!S_ISDIR(st.st_mode)) return util::fail(dir.string() + " is not a folder");
  if (st.st_uid != geteuid()) return util::fail(dir.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0) return util::fail(dir.string() + " is open to other users");
  return {};
}

util::Status ensure_private_folder(const std::filesystem::path& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return util::fail(errno_text(dir.c_str()));
  return check_private_folder(dir);
}

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Sent without SIGPIPE: a peer that closes early is a failed hand-over, not the end of this process.
bool send_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Sends the hand-over and waits for the running instance to confirm it.
util::Status hand_over(int fd, const std::vector<std::string>& args) {
  nlohmann::json message = {{"args", args}, {"cwd", std::filesystem::current_path().string()}};
  if (!send_all(fd, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) {
    return util::fail(errno_text("sending to the running instance"));
  }
  shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[16];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, kAckTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return util::fail("the running instance did not answer");
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
    if (answer.size() > sizeof kAck) break;
  }
  if (answer != kAck) return util::fail("the running instance did not take the start over");
  return {};
}

// A connection of a later start being read on the main loop.
struct Incoming {
  SingleInstance::SecondStart* callback;
  int fd;
  std::string data;
};

gboolean on_incoming(gint fd, GIOCondition, gpointer data) {
  auto* in = static_cast<Incoming*>(data);
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    if (n > 0) {
      in->data.append(buf, static_cast<std::size_t>(n));
      if (in->data.size() > kMaxMessage) return G_SOURCE_REMOVE;  // too large: dropped unanswered
      continue;
    }
    if (n < 0) return G_SOURCE_REMOVE;
    break;  // end of the message
  }
  std::vector<std::string> args;
  std::string cwd;
  nlohmann::json message = nlohmann::json::parse(in->data, nullptr, false);
  if (message.is_object()) {
    if (auto a = message.find("args"); a != message.end() && a->is_array()) {
      for (const auto& item : *a) {
        if (item.is_string()) args.push_back(item.get<std::string>());
      }
    }
    if (auto c = message.find("cwd"); c != message.end() && c->is_string()) cwd = c->get<std::string>();
  }
  (*in->callback)(std::move(args), std::move(cwd));
  // The socket is non-blocking; the three bytes fit in any socket buffer. A start that has gone already
  // must not end this process with SIGPIPE.
  (void)!send(fd, kAck, sizeof kAck - 1, MSG_NOSIGNAL);
  return G_SOURCE_REMOVE;
}

void close_incoming(gpointer data) {
  auto* in = static_cast<Incoming*>(data);
  close(in->fd);
  delete in;
}

// Whether the lock could be taken before `deadline`; asked again every `kRetryPause`.
bool lock_freed(int lock_fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kRetryPause);
  }
}

// The lock every instance of this user holds, whatever its environment (a runtime folder of its own, or
// none): instance.lock in the assistant's own folder in the home, reached without following a link, a
// regular file of this user, owner-only. A home on a network file system serves as far as its `flock`
// does; a file system that refuses locks fails the start.
util::Result<Fd> open_user_lock() {
  auto home = platform::home_dir();
  if (!home) return util::fail(home.error());
  const std::filesystem::path folder_path = *home / platform::kAssistantFolderName;
  auto folder = platform::open_private_folder(*home, platform::kAssistantFolderName, true);
  if (!folder) return util::fail(errno_text(folder_path.c_str()));
  const std::filesystem::path path = folder_path / kUserLockName;
  Fd lock(openat(folder->get(), kUserLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (lock.get() < 0) return util::fail(errno_text(path.c_str()));
  struct stat st {};
  if (fstat(lock.get(), &st) != 0) return util::fail(errno_text(path.c_str()));
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) return util::fail(path.string() + " is not a file of this user");
  if ((st.st_mode & 077) != 0 && fchmod(lock.get(), 0600) != 0) return util::fail(errno_text(path.c_str()));
  return lock;
}

// The user's lock file names the socket of the instance that holds it, ended by a line break, so that a
// start from another environment reaches it. Written once the socket listens; a start that reads it
// before that, or half-written, finds no socket and tries again.
void record_socket(int user_lock, const std::filesystem::path& socket_path) {
  const std::string line = socket_path.string() + "\n";
  if (ftruncate(user_lock, 0) == 0) (void)!pwrite(user_lock, line.data(), line.size(), 0);
}

// The socket the user's lock file names: an absolute path in a private folder of ours, or none.
std::optional<std::filesystem::path> recorded_socket(int user_lock) {
  char buf[sizeof(sockaddr_un{}.sun_path) + 1];
  const ssize_t n = pread(user_lock, buf, sizeof buf, 0);
  if (n < 2 || buf[n - 1] != '\n') return std::nullopt;
  const std::string text(buf, static_cast<std::size_t>(n - 1));
  if (text[0] != '/' || text.find('\0') != std::string::npos) return std::nullopt;
  std::filesystem::path path(text);
  if (!check_private_folder(path.parent_path())) return std::nullopt;
  return path;
}

}  // namespace

namespace {

// The user's cache folder ($XDG_CACHE_HOME when absolute, else ~/.cache), created 0700 where missing.
util::Result<std::filesystem::path> cache_folder() {
  std::filesystem::path base;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && cache[0] == '/') {
    base = cache;
  } else {
    auto home = platform::home_dir();
    if (!home) return util::fail(home.error());
    base = *home / ".cache";
  }
  std::filesystem::path made;
  for (const auto& part : base) {
    made /= part;
    if (mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return util::fail(errno_text(made.c_str()));
  }
  return base;
}

}  // namespace

util::Result<std::filesystem::path> instance_folder(const std::string& name) {
  std::filesystem::path base;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/' && check_private_folder(runtime)) {
    base = runtime;
  } else {
    // Never a shared folder such as /tmp: another user could make the folder first.
    auto cache = cache_folder();
    if (!cache) return util::fail(cache.error());
    base = std::move(*cache);
  }
  std::filesystem::path dir = base / name;
  if (util::Status s = ensure_private_folder(dir); !s) return util::fail(s.error());
  return dir;
}

util::Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::string& name,
                                                                    const std::vector<std::string>& args) {
  auto folder = instance_folder(name);
  if (!folder) return util::fail("no private runtime folder: " + folder.error());
  const std::filesystem::path lock_path = *folder / "instance.lock";
  const std::filesystem::path socket_path = *folder / "instance.sock";
  if (socket_path.string().size() >= sizeof(sockaddr_un{}.sun_path)) return util::fail("runtime folder path too long");

  Fd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return util::fail(errno_text(lock_path.c_str()));
  auto user_lock = open_user_lock();
  if (!user_lock) return util::fail("no instance lock in the home folder: " + user_lock.error());

  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    // The running instance holds the user's lock and this environment's; only a start that takes both
    // becomes the instance. Neither is waited for, so two starts never hold one each for long.
    int held = user_lock->get();  // the lock the running instance holds
    std::optional<std::filesystem::path> target;
    if (flock(user_lock->get(), LOCK_EX | LOCK_NB) == 0) {
      if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
        // We are the running instance. Whatever socket is left belongs to an instance that has ended.
        unlink(socket_path.c_str());
        Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (listener.get() < 0) return util::fail(errno_text("socket"));
        sockaddr_un addr = socket_address(socket_path);
        if (bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          return util::fail(errno_text("bind"));
        }
        chmod(socket_path.c_str(), 0600);
        if (::listen(listener.get(), 8) != 0) return util::fail(errno_text("listen"));
        record_socket(user_lock->get(), socket_path);
        return std::unique_ptr<SingleInstance>(
            new SingleInstance(user_lock->release(), lock.release(), listener.release()));
      }
      if (errno != EWOULDBLOCK && errno != EINTR) return util::fail(errno_text("flock"));
      // An instance of this environment that does not hold the user's lock (one of an earlier version),
      // or one that is ending: it listens on this environment's socket.
      flock(user_lock->get(), LOCK_UN);
      held = lock.get();
      target = socket_path;
    } else {
      if (errno != EWOULDBLOCK && errno != EINTR) return util::fail(errno_text("flock"));
      target = recorded_socket(user_lock->get());
    }

    if (target) {
      Fd conn(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (conn.get() < 0) return util::fail(errno_text("socket"));
      sockaddr_un addr = socket_address(*target);
      if (connect(conn.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        util::Status handed = hand_over(conn.get(), args);
        if (handed) return std::unique_ptr<SingleInstance>();
        // An instance that is ending still queues connections until its last thread has gone, and then
        // drops them unanswered; its locks are free from then on, and this start becomes the instance. A
        // running instance that refused the start keeps its locks.
        if (!lock_freed(held, deadline)) return util::fail(handed.error());
        continue;
      }
    }
    // The running instance may not listen yet, or may be ending; try again for a while. One that runs
    // where its socket cannot be reached (another machine sharing the home) is never reached: this start
    // ends.
    if (std::chrono::steady_clock::now() >= deadline)
      return util::fail(errno_text("cannot reach the running instance"));
    std::this_thread::sleep_for(kRetryPause);
  }
}

SingleInstance::~SingleInstance() {
  if (source_) g_source_remove(source_);
  close(listen_fd_);
  close(lock_fd_);
  close(user_lock_fd_);
}

struct Listener {
  static gboolean on_accept(gint listen_fd, GIOCondition, gpointer data);
  static gboolean resume(gpointer data);
};

gboolean Listener::resume(gpointer data) {
  auto* self = static_cast<SingleInstance*>(data);
  self->source_ = g_unix_fd_add(self->listen_fd_, G_IO_IN, &Listener::on_accept, self);
  return G_SOURCE_REMOVE;
}

void SingleInstance::listen(SecondStart on_second_start) {
  on_second_start_ = std::move(on_second_start);
  source_ = g_unix_fd_add(listen_fd_, G_IO_IN, &Listener::on_accept, this);
}

gboolean Listener::on_accept(gint listen_fd, GIOCondition, gpointer data) {
  auto* self = static_cast<SingleInstance*>(data);
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The waiting start stays queued and would wake the loop again at once: pause instead.
        self->source_ = g_timeout_add(kAcceptPauseMs, &Listener::resume, self);
        return G_SOURCE_REMOVE;
      }
      return G_SOURCE_CONTINUE;  // EAGAIN: nothing more waiting
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
      close(fd);
      continue;
    }
    auto* in = new Incoming{&self->on_second_start_, fd, {}};
    g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_incoming, in,
                       close_incoming);
  }
}

}  // namespace tessera::shell
