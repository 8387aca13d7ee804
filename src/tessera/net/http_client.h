// The one factory of HTTP clients for everything sent to the relay and the maker's sites. A client is a
// set of settings; no system or environment proxy ever applies. Connections are kept for the next request
// to the same origin with the same proxy setting, also across clients; a request that may change state
// is never sent a second time because a kept connection turned out dead.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessera/net/proxy_setting.h"
#include "tessera/util/result.h"

namespace tessera::net {

inline constexpr std::chrono::seconds kConnectTimeout{8};
inline constexpr std::chrono::seconds kRequestTimeout{25};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse;

// What a request's on_head decides once the answer's head is in.
enum class AfterHead { ReadBody, Stop };

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;  // a "User-Agent" here replaces the client's
  std::optional<std::string> body;
  // Whole-request time-out replacing the client's 25 seconds.
  std::optional<std::chrono::milliseconds> timeout;
  // Longest silence allowed between two pieces of the answer body (none by default); checked about once
  // a second.
  std::optional<std::chrono::milliseconds> read_timeout;
  // Body cap: the running total is checked before each piece is taken in, so exactly `body_cap` passes;
  // HttpResponse::body never grows past it.
  std::optional<std::size_t> body_cap;
  // When set, body pieces go here instead of into HttpResponse::body; returning false stops the transfer
  // (the answer then carries HttpErrorKind::Aborted as its body error).
  std::function<bool(std::string_view)> on_body;
  // A stop request ends the transfer within about a second (HttpErrorKind::Aborted).
  std::stop_token stop;
  // Called once with the final answer's status and headers (never with a proxy's CONNECT answer or a 1xx),
  // before any of the body is read. AfterHead::Stop ends the transfer there: the answer comes back with
  // its head, no body and no body_error.
  std::function<AfterHead(const HttpResponse&)> on_head;
};

enum class HttpErrorKind {
  Timeout,         // connect, read or whole-request time-out
  Connect,         // refused, unreachable, name not resolved, proxy failure
  Tls,             // handshake or certificate failure
  BodyTooLarge,    // body_cap exceeded
  Aborted,         // on_body returned false
  InvalidRequest,  // the address does not parse, a header carries control characters, ...
  // The answer's head frames its body in more than one way: Content-Length headers that disagree, or one
  // that is not a single decimal number (a list). libcurl frames the body by the last such header and
  // content_length() reads the first, so the answer is refused rather than read two ways.
  AmbiguousLength,
  Other,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
};

struct HttpResponse {
  long status = 0;
  Headers headers;   // of the final answer, in arrival order (names as sent)
  std::string body;  // empty when HttpRequest::on_body took the pieces
  // The head arrived but reading the body failed (time-out, cap, abort, connection lost).
  std::optional<HttpError> body_error;

  // First header of that name, compared without regard to letter case.
  std::optional<std::string> header(std::string_view name) const;
  // Every header of that name (Set-Cookie).
  std::vector<std::string> headers_named(std::string_view name) const;
  // The length the Content-Length header declares, when it is a plain decimal number. A number too large
  // for 64 bits reads as the largest value: it declares more than any cap, never "unknown". (The client
  // gives back no answer with Content-Length headers that disagree or are not plain numbers, so the first
  // is the length libcurl reads the body by.)
  std::optional<std::uint64_t> content_length() const;
};

// How a body held under a cap makes room when a piece does not fit.
enum class BodyGrowth {
  Doubling,  // as a string grows (to twice its room, or what the piece needs), but never past the cap
  ToCap,     // room for the whole cap at once
};

// Appends `piece` to `body`, which the caller keeps within `cap` (it refused a piece that would pass it).
// When the piece does not fit the room, the body moves into a new string with room per `growth`: reserve()
// on the old one would round anything under twice its room up to twice, past the cap.
void append_within_cap(std::string& body, std::string_view piece, std::size_t cap, BodyGrowth growth);

// Whether an answer's status is a success (2xx).
constexpr bool is_success(long status) { return status >= 200 && status <= 299; }

class HttpClient {
 public:
  // Sends one request. Fails only when no answer head arrived; a failure after the head is reported in
  // HttpResponse::body_error. Redirects are never followed: a 3xx is the answer.
  util::Result<HttpResponse, HttpError> send(const HttpRequest& request) const;

  // The normalised proxy address in use; empty for direct connections.
  const std::string& proxy() const { return proxy_; }

 private:
  friend util::Result<HttpClient, ClientError> build_http_client(const ProxySetting& proxy);
  std::string proxy_;
};

#ifdef PATHWELL_TESTING
// Test builds: with reuse off every request opens and closes a connection of its own (the benchmarks
// compare both in one run).
enum class ConnectionReuse { On, Off };
void set_connection_reuse(ConnectionReuse reuse);
#endif

// Builds a client for the proxy setting; fails with the setting's own failure.
util::Result<HttpClient, ClientError> build_http_client(const ProxySetting& proxy);

// The user's text for a client that could not be built.
std::string client_error_message(ClientError error);

// The user's text for a request that got no answer (or whose body failed): time-outs and everything else.
std::string transport_error_message(const HttpError& error);

}  // namespace tessera::net
