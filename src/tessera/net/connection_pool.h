// Kept connections for the HTTP client. libcurl keeps a connection open in the handle that made it, and a
// handle serves one thread at a time, so the pool lends whole handles: one set per lane (the proxy setting,
// and in test builds the seams), never shared across lanes. A handle goes back to its lane with its open
// connections once a request is done; the next request to the same origin on that lane borrows it and
// skips the TCP and TLS handshakes; a new connection of that handle resumes the TLS session of its last
// one. The handles of a lane share their name lookups, never a TLS session: each thread's handshake uses
// the sessions of its own handle only.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

namespace tessera::net::detail {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct LaneShare;

// One handle lent to one request, with every option at libcurl's default; returned by the destructor.
class LentHandle {
 public:
  LentHandle() = default;
  LentHandle(EasyHandle handle, std::shared_ptr<LaneShare> share, std::string lane, std::string origin);
  ~LentHandle();
  LentHandle(LentHandle&&) = default;
  LentHandle& operator=(LentHandle&&) = delete;
  LentHandle(const LentHandle&) = delete;
  LentHandle& operator=(const LentHandle&) = delete;

  CURL* get() const { return handle_.get(); }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  // Declared first so that the handle is cleaned up before the share it uses.
  std::shared_ptr<LaneShare> share_;
  EasyHandle handle_;
  std::string lane_;
  std::string origin_;
};

// A handle for one request to `url` on `lane`; empty when libcurl could not make one.
LentHandle lend_handle(const std::string& lane, std::string_view url);

}  // namespace tessera::net::detail
