#include "tessera/net/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>

#include "tessera/build_config.h"
#include "tessera/net/connection_pool.h"
#include "tessera/net/net_messages.h"
#include "tessera/util/ascii.h"

namespace tessera::net {
namespace {

using Clock = std::chrono::steady_clock;

// A request that may change state reuses only a connection that carried an answer this recently (whole
// seconds as libcurl counts them: idle under 2 s), well inside the shortest keep-alive time servers use
// (5 s), so the server has not closed it in the meantime.
constexpr long kAliveWindowSeconds = 1;

// libcurl's global set-up runs once, before the first handle; its outcome decides whether clients can
// be built at all.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends one line to a curl string list; false when out of memory.
bool append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

// --- Requests --------------------------------------------------------------------------------------

bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= '0' && u <= '9') return true;
  if ((u | 0x20) >= 'a' && (u | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char); }

// Header values may hold tabs but no other control character: CR or LF would start a header of the
// sender's choosing.
bool is_clean_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

// What one transfer has seen so far; the callbacks fill it in.
struct Transfer {
  explicit Transfer(const HttpRequest& r) : request(r) {}
  const HttpRequest& request;
  HttpResponse response;
  long head_status = 0;  // status line of the head being read (1xx heads are skipped)
  bool head_done = false;
  std::size_t received = 0;
  Clock::time_point last_piece{};
  bool too_large = false;
  bool aborted = false;
  bool read_timed_out = false;
  bool stopped_at_head = false;   // on_head asked to stop
  bool ambiguous_length = false;  // the head's Content-Length headers disagree
  bool failed = false;            // out of memory or a throwing body sink
  // libcurl sends a request again on a fresh connection when a kept one gave no answer; for a request
  // that may change state the server may have acted on the first, so the second is refused.
  bool send_once = false;
  int sends = 0;
  bool resend_refused = false;
};

// Whether the Content-Length headers of a head (if any) all declare one length, each a plain decimal
// number: then the first, which content_length() reads, is the one libcurl frames the body by (it takes
// the last, and of a list "5, 7" the number it starts with).
bool one_declared_length(const Headers& headers) {
  std::optional<std::string_view> declared;
  for (const auto& [name, value] : headers) {
    if (!util::ascii_iequals(name, "Content-Length")) continue;
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    std::string_view digits = value;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (declared && *declared != digits) return false;
    declared = digits;
  }
  return true;
}

// Header lines of every head; a proxy's CONNECT answer never comes here (suppressed), so the answer
// head is complete at the blank line after a final status.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (t.head_done) return length;  // trailers
  try {
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t.response.headers.clear();
      t.head_status = 0;
      const size_t space = line.find(' ');
      if (space != std::string_view::npos && line.size() >= space + 4) {
        long status = 0;
        const char* first = line.data() + space + 1;
        if (std::from_chars(first, first + 3, status).ec == std::errc{}) t.head_status = status;
      }
    } else if (line.empty()) {
      if (t.head_status >= 200) {
        if (!one_declared_length(t.response.headers)) {
          t.ambiguous_length = true;
          return 0;  // no answer: the transfer ends before the head counts as arrived
        }
        t.head_done = true;
        t.response.status = t.head_status;
        t.last_piece = Clock::now();
        if (t.request.on_head && t.request.on_head(t.response) == AfterHead::Stop) {
          t.stopped_at_head = true;
          return 0;  // ends the transfer before any body byte is taken in
        }
      }
    } else if ((line.front() == ' ' || line.front() == '\t') && !t.response.headers.empty()) {
      auto& value = t.response.headers.back().second;
      value += ' ';
      value += util::trim_http_space(line);
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      t.response.headers.emplace_back(std::string(line.substr(0, colon)),
                                      std::string(util::trim_http_space(line.substr(colon + 1))));
    }
  } catch (const std::exception&) {
    t.failed = true;
    return 0;
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (t.request.body_cap && t.received + length > *t.request.body_cap) {
    t.too_large = true;
    return 0;
  }
  t.received += length;
  t.last_piece = Clock::now();
  try {
    if (t.request.on_body) {
      if (!t.request.on_body(std::string_view(data, length))) {
        t.aborted = true;
        return 0;
      }
    } else if (t.request.body_cap) {
      // Grown as a string grows, but never past the cap: the body held stays within it.
      append_within_cap(t.response.body, std::string_view(data, length), *t.request.body_cap, BodyGrowth::Doubling);
    } else {
      t.response.body.append(data, length);
    }
  } catch (const std::exception&) {
    t.failed = true;
    return 0;
  }
  return length;
}

// Runs about once a second while the transfer idles: stop requests and the body's silence limit.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.request.stop.stop_requested()) {
    t.aborted = true;
    return 1;
  }
  if (t.head_done && t.request.read_timeout && Clock::now() - t.last_piece > *t.request.read_timeout) {
    t.read_timed_out = true;
    return 1;
  }
  return 0;
}

// Kept connections outlive the request: a program started meanwhile (a terminal, Codex) must not inherit
// them, so sockets are made close-on-exec from the start.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Runs each time a connection is ready for the request to go out on it.
int on_ready_to_send(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.send_once && ++t.sends > 1) {
    t.resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

HttpErrorKind classify(CURLcode code, const Transfer& t, long os_errno) {
  if (t.resend_refused) return HttpErrorKind::Connect;
  if (t.ambiguous_length) return HttpErrorKind::AmbiguousLength;
  if (t.too_large) return HttpErrorKind::BodyTooLarge;
  if (t.aborted) return HttpErrorKind::Aborted;
  if (t.read_timed_out) return HttpErrorKind::Timeout;
  if (t.failed) return HttpErrorKind::Other;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return os_errno == ETIMEDOUT ? HttpErrorKind::Timeout : HttpErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::Tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return HttpErrorKind::InvalidRequest;
    default:
      return HttpErrorKind::Other;
  }
}

// Sets every option; the first refusal ends the set-up.
class Options {
 public:
  explicit Options(CURL* handle) : handle_(handle) {}
  template <class T>
  Options& set(CURLoption option, T value) {
    if (ok_ && curl_easy_setopt(handle_, option, value) != CURLE_OK) ok_ = false;
    return *this;
  }
  bool ok() const { return ok_; }

 private:
  CURL* handle_;
  bool ok_ = true;
};

#ifdef PATHWELL_TESTING
// Test builds only: send the built-in hosts to loopback fakes and trust the fakes' CA beside the system
// store. A release build never reads these variables.
bool apply_test_seams(CURL* handle, Options& options, Slist& connect_to) {
  if (const char* entries = std::getenv("PATHWELL_TEST_CONNECT_TO"); entries && *entries) {
    std::string_view rest(entries);
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view entry = rest.substr(0, comma);
      if (!entry.empty() && !append(connect_to, std::string(entry))) return false;
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    options.set(CURLOPT_CONNECT_TO, connect_to.get());
  }
  if (const char* ca_file = std::getenv("PATHWELL_TEST_CA_FILE"); ca_file && *ca_file) {
    char* system_dir = nullptr;
    curl_easy_getinfo(handle, CURLINFO_CAPATH, &system_dir);
    options.set(CURLOPT_CAINFO, ca_file);
    if (system_dir) options.set(CURLOPT_CAPATH, system_dir);
  }
  return true;
}
#endif

// Connections are kept per proxy setting; in test builds the seams' settings are part of it too.
std::string lane_key(const std::string& proxy) {
  std::string key = proxy;
#ifdef PATHWELL_TESTING
  for (const char* name : {"PATHWELL_TEST_CONNECT_TO", "PATHWELL_TEST_CA_FILE"}) {
    key += '\n';
    if (const char* value = std::getenv(name)) key += value;
  }
#endif
  return key;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (util::ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> HttpResponse::headers_named(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (util::ascii_iequals(key, name)) values.push_back(value);
  }
  return values;
}

std::optional<std::uint64_t> HttpResponse::content_length() const {
  const std::optional<std::string> text = header("Content-Length");
  if (!text || text->empty()) return std::nullopt;
  const char* end = text->data() + text->size();
  std::uint64_t length = 0;
  const auto [rest, error] = std::from_chars(text->data(), end, length);
  if (rest != end) return std::nullopt;
  if (error == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (error != std::errc{}) return std::nullopt;
  return length;
}

void append_within_cap(std::string& body, std::string_view piece, std::size_t cap, BodyGrowth growth) {
  if (piece.size() > body.capacity() - body.size()) {
    std::string grown;
    grown.reserve(
        growth == BodyGrowth::ToCap ? cap : std::min(cap, std::max(body.size() + piece.size(), 2 * body.capacity())));
    grown.append(body);
    body.swap(grown);
  }
  body.append(piece);
}

util::Result<HttpClient, ClientError> build_http_client(const ProxySetting& proxy) {
  if (!proxy.address()) return util::Err(proxy.address().error());
  HttpClient client;
  client.proxy_ = *proxy.address();
  if (!curl_ready()) return util::Err(ClientError::Setup);
  return client;
}

std::string client_error_message(ClientError error) {
  switch (error) {
    case ClientError::ProxyFormat:
      return kProxyFormatMessage;
    case ClientError::ProxyRefused:
      return kProxyInvalidMessage;
    case ClientError::ProxyUnusable:
      return kProxyUnusableMessage;
    case ClientError::Setup:
      break;
  }
  return kClientInitMessage;
}

std::string transport_error_message(const HttpError& error) {
  return error.kind == HttpErrorKind::Timeout ? kTimeoutMessage : kConnectMessage;
}

util::Result<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  const auto failure = [](HttpErrorKind kind) { return util::Err(HttpError{kind}); };
  if (!is_token(request.method) || !is_clean_value(request.url)) return failure(HttpErrorKind::InvalidRequest);
  if (!curl_ready()) return failure(HttpErrorKind::Other);

  Slist header_lines;
  std::string user_agent = build::kUserAgent;
  bool has_expect = false;
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_clean_value(value)) return failure(HttpErrorKind::InvalidRequest);
    if (util::ascii_iequals(name, "User-Agent")) {
      user_agent = value;
      continue;
    }
    has_expect = has_expect || util::ascii_iequals(name, "Expect");
    // "Name;" is libcurl's way to send an empty value ("Name:" would remove the header).
    std::string line = name;
    line.append(value.empty() ? ";" : ": ").append(value);
    if (!append(header_lines, line)) return failure(HttpErrorKind::Other);
  }
  // No "Expect: 100-continue" round trip before a body.
  if (!has_expect && !append(header_lines, "Expect:")) return failure(HttpErrorKind::Other);

  const detail::LentHandle handle = detail::lend_handle(lane_key(proxy_), request.url);
  if (!handle) return failure(HttpErrorKind::Other);
  CURL* h = handle.get();
  Transfer transfer(request);
  transfer.send_once = request.method != "GET" && request.method != "HEAD";
  const auto timeout =
      std::max<std::chrono::milliseconds>(request.timeout.value_or(kRequestTimeout), std::chrono::milliseconds(1));

  Options options(h);
  options.set(CURLOPT_URL, request.url.c_str())
      .set(CURLOPT_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_FOLLOWLOCATION, 0L)
      // Always explicit: without these libcurl reads http_proxy, ALL_PROXY and NO_PROXY.
      .set(CURLOPT_PROXY, proxy_.c_str())
      .set(CURLOPT_NOPROXY, "")
      .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
      .set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()))
      .set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()))
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS))
      .set(CURLOPT_USERAGENT, user_agent.c_str())
      .set(CURLOPT_HTTPHEADER, header_lines.get())
      .set(CURLOPT_HEADERFUNCTION, &on_header)
      .set(CURLOPT_HEADERDATA, &transfer)
      .set(CURLOPT_WRITEFUNCTION, &on_body)
      .set(CURLOPT_WRITEDATA, &transfer)
      .set(CURLOPT_XFERINFOFUNCTION, &on_progress)
      .set(CURLOPT_XFERINFODATA, &transfer)
      .set(CURLOPT_NOPROGRESS, 0L)
      .set(CURLOPT_OPENSOCKETFUNCTION, &open_socket)
      .set(CURLOPT_PREREQFUNCTION, &on_ready_to_send)
      .set(CURLOPT_PREREQDATA, &transfer);
  if (transfer.send_once) options.set(CURLOPT_MAXAGE_CONN, kAliveWindowSeconds);

  if (request.body) {
    options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()))
        .set(CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") options.set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    options.set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    options.set(CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    options.set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}).set(CURLOPT_POSTFIELDS, "");
  } else {
    options.set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  Slist connect_to;
#ifdef PATHWELL_TESTING
  if (!apply_test_seams(h, options, connect_to)) return failure(HttpErrorKind::Other);
#endif
  if (!options.ok()) return failure(HttpErrorKind::Other);

  const CURLcode code = curl_easy_perform(h);
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  if (!transfer.head_done) {
    return failure(code == CURLE_OK ? HttpErrorKind::Other : classify(code, transfer, os_errno));
  }
  HttpResponse response = std::move(transfer.response);
  if (code != CURLE_OK && !transfer.stopped_at_head)
    response.body_error = HttpError{classify(code, transfer, os_errno)};
  return response;
}

}  // namespace tessera::net
