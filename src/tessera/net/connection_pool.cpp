#include "tessera/net/connection_pool.h"

#include <array>
#include <atomic>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include "tessera/net/http_client.h"

namespace tessera::net::detail {

// Idle handles kept per lane, and lanes kept at all: a user switches proxies rarely, and each idle handle
// holds at most libcurl's five connections.
constexpr std::size_t kIdlePerLane = 8;
constexpr std::size_t kLanes = 4;

// Name lookups shared by the handles of one lane. libcurl takes these locks from the threads that run the
// handles. TLS sessions are not shared: libcurl before 8.10 with OpenSSL hands one session object to two
// handshakes on different threads at once (a data race its locks do not cover), so each handle resumes
// only the sessions of its own connections.
struct LaneShare {
  LaneShare() : share(curl_share_init()) {
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~LaneShare() {
    if (share) curl_share_cleanup(share);
  }
  LaneShare(const LaneShare&) = delete;
  LaneShare& operator=(const LaneShare&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<LaneShare*>(user)->locks[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<LaneShare*>(user)->locks[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  CURLSH* share;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

namespace {

struct IdleHandle {
  EasyHandle handle;
  std::string origin;  // of the last request it carried: its kept connection most likely goes there
};

struct Lane {
  std::string key;
  std::shared_ptr<LaneShare> share;  // before the handles: they are cleaned up first
  std::vector<IdleHandle> idle;      // most recently returned last
};

// Lanes, most recently used first. Handles and lanes leaving the pool are cleaned up outside the lock:
// closing a TLS connection writes to its socket.
struct Pool {
  std::mutex mutex;
  std::list<Lane> lanes;
};

Pool& pool() {
  // Never destroyed: requests on worker threads may still be returning handles while the program exits.
  static Pool* const instance = new Pool;
  return *instance;
}

std::atomic<bool> reuse_on{true};

// "scheme://host:port" part of an address, as far as libcurl's matching of connections cares.
std::string_view origin_of(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return url;
  const std::size_t path = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, path);
}

EasyHandle new_handle(const std::shared_ptr<LaneShare>& share) {
  EasyHandle handle(curl_easy_init());
  if (handle && share && share->share) curl_easy_setopt(handle.get(), CURLOPT_SHARE, share->share);
  return handle;
}

}  // namespace

LentHandle::LentHandle(EasyHandle handle, std::shared_ptr<LaneShare> share, std::string lane, std::string origin)
    : share_(std::move(share)), handle_(std::move(handle)), lane_(std::move(lane)), origin_(std::move(origin)) {}

LentHandle::~LentHandle() {
  if (!handle_ || !share_) return;  // not from the pool
  EasyHandle surplus;
  {
    std::lock_guard lock(pool().mutex);
    auto& lanes = pool().lanes;
    auto lane = lanes.begin();
    while (lane != lanes.end() && !(lane->key == lane_ && lane->share == share_)) ++lane;
    if (lane == lanes.end() || !reuse_on) {
      surplus = std::move(handle_);
    } else {
      lane->idle.push_back({std::move(handle_), std::move(origin_)});
      if (lane->idle.size() > kIdlePerLane) {
        surplus = std::move(lane->idle.front().handle);
        lane->idle.erase(lane->idle.begin());
      }
    }
  }
  // `surplus` is cleaned up here, then `share_` released.
}

LentHandle lend_handle(const std::string& lane_key, std::string_view url) {
  if (!reuse_on) return LentHandle(EasyHandle(curl_easy_init()), nullptr, {}, {});
  const std::string origin(origin_of(url));
  std::vector<Lane> leaving;
  std::shared_ptr<LaneShare> share;
  EasyHandle handle;
  {
    std::lock_guard lock(pool().mutex);
    auto& lanes = pool().lanes;
    auto lane = lanes.begin();
    while (lane != lanes.end() && lane->key != lane_key) ++lane;
    if (lane == lanes.end()) {
      lanes.push_front(Lane{lane_key, std::make_shared<LaneShare>(), {}});
      while (lanes.size() > kLanes) {
        leaving.push_back(std::move(lanes.back()));
        lanes.pop_back();
      }
    } else {
      lanes.splice(lanes.begin(), lanes, lane);
    }
    Lane& current = lanes.front();
    share = current.share;
    auto& idle = current.idle;
    if (!idle.empty()) {
      auto pick = idle.end() - 1;
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->origin == origin) {
          pick = std::prev(it.base());
          break;
        }
      }
      handle = std::move(pick->handle);
      idle.erase(pick);
    }
  }
  if (handle) {
    // Back to the defaults; the connection cache, the TLS sessions and the share stay.
    curl_easy_reset(handle.get());
  } else {
    handle = new_handle(share);
  }
  return LentHandle(std::move(handle), std::move(share), lane_key, origin);
}

}  // namespace tessera::net::detail

#ifdef PATHWELL_TESTING
namespace tessera::net {

void set_connection_reuse(ConnectionReuse reuse) {
  detail::reuse_on = reuse == ConnectionReuse::On;
  if (reuse == ConnectionReuse::On) return;
  std::list<detail::Lane> leaving;
  std::lock_guard lock(detail::pool().mutex);
  leaving.swap(detail::pool().lanes);
}

}  // namespace tessera::net
#endif
