// The HTTP client over real sockets: TLS fakes on loopback, real proxies, real time-outs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_server.h"
#include "support/proxies.h"
#include "tessera/build_config.h"
#include "tessera/net/http_client.h"

namespace tessera::net {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::ProxyProcess;
using testing::Reply;
using Clock = std::chrono::steady_clock;

constexpr const char* kFormat = "代理格式应为http://地址:端口或socks5://地址:端口";
constexpr const char* kInvalid = "代理格式无效；请使用不含用户名密码的HTTP或SOCKS5代理";
constexpr const char* kUnavailable = "代理不可用";
constexpr const char* kTimeoutText = "请求超时，请检查网络或代理";
constexpr const char* kConnectText = "连接失败，请检查网络、系统证书或代理";

HttpClient direct_client() {
  auto client = build_http_client(ProxySetting());
  EXPECT_TRUE(client.ok());
  return client.ok() ? *client : HttpClient{};
}

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// --- The proxy text -------------------------------------------------------------------------------

TEST(BuildHttpClient, ReadsTheProxyTextAsTheUserTypedIt) {
  struct Case {
    const char* text;
    const char* proxy;  // the address in use when accepted
    const char* error;  // the message when refused
  };
  const Case cases[] = {
      {"", "", nullptr},
      {" \t\r\n ", "", nullptr},
      {"\u3000\u00a0", "", nullptr},
      {" http://127.0.0.1:7890 ", "http://127.0.0.1:7890", nullptr},
      {"\u3000http://127.0.0.1:7890\u2003\n", "http://127.0.0.1:7890", nullptr},
      {"HTTP://127.0.0.1:7890", "http://127.0.0.1:7890", nullptr},
      {"http://127.0.0.1:7890/", "http://127.0.0.1:7890", nullptr},
      {"http://Proxy.Example:8080", "http://proxy.example:8080", nullptr},
      // Every scheme gets its port written out; libcurl would take 1080 for a port-less http proxy.
      {"http://127.0.0.1", "http://127.0.0.1:80", nullptr},
      {"http://127.0.0.1:80", "http://127.0.0.1:80", nullptr},
      {"https://127.0.0.1", "https://127.0.0.1:443", nullptr},
      {"socks5://127.0.0.1", "socks5://127.0.0.1:1080", nullptr},
      {"socks5h://127.0.0.1:9050", "socks5h://127.0.0.1:9050", nullptr},
      {"http://[::1]:3128", "http://[::1]:3128", nullptr},
      {"127.0.0.1:7890", nullptr, kFormat},
      {"http://127.0.0.1:70000", nullptr, kFormat},
      {"http://", nullptr, kFormat},
      {"localhost:7890", nullptr, kInvalid},
      {"socks4://127.0.0.1:1080", nullptr, kInvalid},
      {"ftp://127.0.0.1:21", nullptr, kInvalid},
      {"socks5://", nullptr, kInvalid},
      {"http://user@127.0.0.1:7890", nullptr, kInvalid},
      {"http://user:secret@127.0.0.1:7890", nullptr, kInvalid},
      {"http://:secret@127.0.0.1:7890", nullptr, kInvalid},
      {"http://127.0.0.1:7890/path", nullptr, kInvalid},
      {"http://127.0.0.1:7890/?", nullptr, kInvalid},
      {"http://127.0.0.1:7890?a=1", nullptr, kInvalid},
      {"http://127.0.0.1:7890/#", nullptr, kInvalid},
      // Well-formed for the URL standard, but not a host libcurl can use.
      {"socks5://a!b:1080", nullptr, kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto client = build_http_client(ProxySetting(c.text));
    if (c.error) {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client_error_message(client.error()), c.error);
    } else {
      ASSERT_TRUE(client.ok()) << client_error_message(client.error());
      EXPECT_EQ(client->proxy(), c.proxy);
    }
  }
}

TEST(TransportErrorMessage, SpeaksOfTimeOutsApartFromEveryOtherFailure) {
  EXPECT_EQ(transport_error_message({HttpErrorKind::Timeout}), kTimeoutText);
  for (auto kind : {HttpErrorKind::Connect, HttpErrorKind::Tls, HttpErrorKind::BodyTooLarge, HttpErrorKind::Aborted,
                    HttpErrorKind::InvalidRequest, HttpErrorKind::AmbiguousLength, HttpErrorKind::Other}) {
    EXPECT_EQ(transport_error_message({kind}), kConnectText);
  }
}

// --- Requests and answers -------------------------------------------------------------------------

TEST(HttpResponse, ContentLengthIsAPlainDecimalNumberAndPast64BitsMoreThanAnyCap) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* value;  // nullptr: no such header
    std::optional<std::uint64_t> length;
  } cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"0", 0},
      {"2097153", 2097153},
      {"18446744073709551615", kLargest},
      {"18446744073709551616", kLargest},
      {"99999999999999999999999999", kLargest},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1.5", std::nullopt},
      {"12 34", std::nullopt},
      {"0x10", std::nullopt},
      {"ten", std::nullopt},
      {"99999999999999999999x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(none)");
    HttpResponse response;
    response.headers = {{"X-Length", "7"}};
    if (c.value) response.headers.emplace_back("content-length", c.value);
    EXPECT_EQ(response.content_length(), c.length);
  }
}

TEST(HttpClient, SendsTheRequestAndReturnsTheAnswerAsItCame) {
  FakeServer server;
  Reply reply = Reply::json(201, R"({"made":true})");
  reply.headers = {{"Set-Cookie", "a=1"}, {"X-Trace", "t1"}, {"set-cookie", "b=2"}};
  server.set("PUT", "/things/7", reply);

  HttpRequest request = get(server.url("/things/7?full=1"));
  request.method = "PUT";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = R"({"name":"x"})";
  auto answer = direct_client().send(request);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, R"({"made":true})");
  EXPECT_FALSE(answer->body_error);
  EXPECT_EQ(answer->header("x-trace"), "t1");
  EXPECT_EQ(answer->headers_named("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));

  const auto seen = server.requests("PUT", "/things/7");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/things/7?full=1");
  EXPECT_EQ(seen[0].body, R"({"name":"x"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), build::kUserAgent);
  EXPECT_FALSE(seen[0].header("Expect"));
}

TEST(HttpClient, AnAnswerWhoseLengthsDisagreeIsNoAnswer) {
  // libcurl frames the body by the last Content-Length (and by the number a list starts with), the
  // readers of an answer by the first: only an answer that declares one length is taken.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> lengths;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"one length", {{"Content-Length", "5"}}, true},
      {"the same length twice", {{"Content-Length", "5"}, {"content-length", "005"}}, true},
      {"two lengths", {{"Content-Length", "5"}, {"Content-Length", "4"}}, false},
      {"two lengths, the longer first", {{"Content-Length", "9"}, {"Content-Length", "5"}}, false},
      {"a list", {{"Content-Length", "5, 5"}}, false},
      {"a list that disagrees", {{"Content-Length", "5, 9"}}, false},
      {"a number and more", {{"Content-Length", "5 bytes"}}, false},
  };
  FakeServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply reply = Reply::text(200, "12345");
    reply.headers = c.lengths;
    server.set("GET", "/length", reply);
    bool head_seen = false;
    HttpRequest request = get(server.url("/length"));
    request.on_head = [&](const HttpResponse&) {
      head_seen = true;
      return AfterHead::ReadBody;
    };
    auto answer = direct_client().send(request);
    if (c.taken) {
      ASSERT_TRUE(answer.ok());
      EXPECT_EQ(answer->body, "12345");
      EXPECT_EQ(answer->content_length(), 5u);
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error().kind, HttpErrorKind::AmbiguousLength);
      EXPECT_EQ(transport_error_message(answer.error()), kConnectText);
      EXPECT_FALSE(head_seen);
    }
  }
}

TEST(HttpClient, UserAgentIsOursUnlessTheRequestSetsOne) {
  FakeServer server;
  server.set("GET", "/ua", Reply::text(200, "ok"));
  HttpRequest request = get(server.url("/ua"));
  ASSERT_TRUE(direct_client().send(request).ok());
  request.headers = {{"user-agent", "codex-probe/2"}};
  ASSERT_TRUE(direct_client().send(request).ok());
  const auto seen = server.requests("GET", "/ua");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("User-Agent"), "KovoAssistant/1");
  EXPECT_EQ(seen[1].header("User-Agent"), "codex-probe/2");
}

TEST(HttpClient, RedirectIsTheAnswerItself) {
  FakeServer server;
  Reply moved = Reply::text(302, "");
  moved.headers = {{"Location", server.url("/elsewhere")}};
  server.set("GET", "/asset", moved);
  server.set("GET", "/elsewhere", Reply::text(200, "followed"));
  auto answer = direct_client().send(get(server.url("/asset")));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->header("Location"), server.url("/elsewhere"));
  EXPECT_EQ(server.count("GET", "/elsewhere"), 0u);
}

TEST(HttpClient, RefusesWhatWouldChangeTheRequestBeforeSendingAnything) {
  FakeServer server;
  server.set("GET", "/x", Reply::text(200, "ok"));
  struct Case {
    const char* what;
    HttpRequest request;
  };
  std::vector<Case> cases;
  const auto with_header = [&](std::string name, std::string value) {
    HttpRequest r = get(server.url("/x"));
    r.headers = {{std::move(name), std::move(value)}};
    return r;
  };
  cases.push_back({"CR LF in a value", with_header("Authorization", "Bearer t\r\nX-Admin: 1")});
  cases.push_back({"LF in a value", with_header("Authorization", "Bearer t\nX-Admin: 1")});
  cases.push_back({"NUL in a value", with_header("Authorization", std::string("Bearer t\0x", 10))});
  cases.push_back({"DEL in a value", with_header("X-A", "a\x7f")});
  cases.push_back({"colon in a name", with_header("X-A: b", "c")});
  cases.push_back({"empty name", with_header("", "c")});
  cases.push_back({"line break in the address", get(server.url("/x\r\nX-Admin: 1"))});
  HttpRequest bad_method = get(server.url("/x"));
  bad_method.method = "GET /other HTTP/1.1\r\n";
  cases.push_back({"method with spaces", bad_method});
  cases.push_back({"not an address", get("not an address")});
  cases.push_back({"a scheme other than http(s)", get("file:///etc/passwd")});
  cases.push_back({"ftp", get("ftp://127.0.0.1:" + std::to_string(server.port()) + "/x")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = direct_client().send(c.request);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, HttpErrorKind::InvalidRequest);
  }
  EXPECT_EQ(server.total_count(), 0u);
}

TEST(HttpClient, BodyCapHoldsWhileTheBodyArrives) {
  FakeServer server;
  const std::string hundred(100, 'a');
  const std::string big(200 * 1024, 'b');
  server.set("GET", "/hundred", Reply::text(200, hundred));
  server.set("GET", "/chunked", Reply{.body = big, .chunked = true, .piece_size = 1024});
  server.set("GET", "/chunked-small", Reply{.body = hundred, .chunked = true, .piece_size = 10});
  struct Case {
    const char* path;
    std::size_t cap;
    bool fits;
  };
  const Case cases[] = {
      {"/hundred", 100, true},        {"/hundred", 99, false},       {"/chunked", big.size(), true},
      {"/chunked", 64 * 1024, false}, {"/chunked-small", 100, true}, {"/chunked-small", 95, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " cap " + std::to_string(c.cap));
    HttpRequest request = get(server.url(c.path));
    request.body_cap = c.cap;
    auto answer = direct_client().send(request);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->status, 200);
    // The body held never grew past the cap (a string doubling would).
    EXPECT_LE(answer->body.capacity(), c.cap);
    if (c.fits) {
      EXPECT_FALSE(answer->body_error);
    } else {
      ASSERT_TRUE(answer->body_error);
      EXPECT_EQ(answer->body_error->kind, HttpErrorKind::BodyTooLarge);
      EXPECT_LE(answer->body.size(), c.cap);
    }
  }
}

TEST(HttpClient, StreamsTheBodyToTheCallerWhoMayStopIt) {
  FakeServer server;
  const std::string body(64 * 1024, 'z');
  server.set("GET", "/stream", Reply{.body = body, .chunked = true, .piece_size = 4096});

  std::string streamed;
  HttpRequest request = get(server.url("/stream"));
  request.on_body = [&](std::string_view piece) {
    streamed.append(piece);
    return true;
  };
  auto answer = direct_client().send(request);
  ASSERT_TRUE(answer.ok());
  EXPECT_FALSE(answer->body_error);
  EXPECT_EQ(streamed, body);
  EXPECT_TRUE(answer->body.empty());

  request.on_body = [](std::string_view) { return false; };
  answer = direct_client().send(request);
  ASSERT_TRUE(answer.ok());
  ASSERT_TRUE(answer->body_error);
  EXPECT_EQ(answer->body_error->kind, HttpErrorKind::Aborted);
}

// on_head sees the final answer once, before any body; Stop ends the transfer there, without a body error,
// even when the body would never end. Through a proxy the tunnel's answer is not that head.
TEST(HttpClient, TheHeadAloneCanBeTheAnswer) {
  FakeServer server;
  Reply endless{.status = 203,
                .headers = {{"X-Trace", "t1"}},
                .chunked = true,
                .generated = testing::GeneratedBody{
                    std::size_t{1} << 40, [](std::size_t, char* out, std::size_t n) { std::fill_n(out, n, 'x'); }}};
  server.set("GET", "/endless", endless);
  ProxyProcess tinyproxy(ProxyProcess::Kind::Tinyproxy, "127.0.0.2");
  for (const std::string& proxy : {std::string(), tinyproxy.address("http")}) {
    SCOPED_TRACE(proxy);
    std::vector<long> heads;
    HttpRequest request = get(server.url("/endless"));
    request.on_head = [&](const HttpResponse& head) {
      heads.push_back(head.status);
      return head.header("X-Trace") == "t1" ? AfterHead::Stop : AfterHead::ReadBody;
    };
    const auto start = Clock::now();
    auto client = build_http_client(ProxySetting(proxy));
    ASSERT_TRUE(client.ok());
    auto answer = client->send(request);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->status, 203);
    EXPECT_EQ(heads, std::vector<long>{203});
    EXPECT_TRUE(answer->body.empty());
    EXPECT_FALSE(answer->body_error);
    EXPECT_LT(seconds_since(start), 4.0);
  }
}

TEST(HttpClient, ShortTimeOutsOfTheRequestReplaceTheClients) {
  FakeServer server;
  server.set("GET", "/never", Reply::never());
  server.set("GET", "/stall", Reply{.body = std::string(1000, 's'), .stall_after = 10});

  // No head within the request's own time-out: the send fails.
  HttpRequest request = get(server.url("/never"));
  request.timeout = 1500ms;
  auto start = Clock::now();
  auto answer = direct_client().send(request);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, HttpErrorKind::Timeout);
  EXPECT_EQ(transport_error_message(answer.error()), kTimeoutText);
  EXPECT_LT(seconds_since(start), 4.0);

  // The head came, then the body went silent: the answer carries the body's failure.
  for (bool by_silence : {true, false}) {
    SCOPED_TRACE(by_silence ? "read time-out" : "whole-request time-out");
    HttpRequest stalled = get(server.url("/stall"));
    if (by_silence) {
      stalled.read_timeout = 1s;
    } else {
      stalled.timeout = 1500ms;
    }
    start = Clock::now();
    answer = direct_client().send(stalled);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->status, 200);
    ASSERT_TRUE(answer->body_error);
    EXPECT_EQ(answer->body_error->kind, HttpErrorKind::Timeout);
    EXPECT_EQ(answer->body, std::string(10, 's'));
    EXPECT_LT(seconds_since(start), 4.0);
  }
}

TEST(HttpClient, StopRequestEndsTheTransfer) {
  FakeServer server;
  server.set("GET", "/never", Reply::never());
  std::stop_source stop;
  HttpRequest request = get(server.url("/never"));
  request.stop = stop.get_token();
  std::thread stopper([&] {
    server.wait_for_count("GET", "/never", 1);
    stop.request_stop();
  });
  const auto start = Clock::now();
  auto answer = direct_client().send(request);
  stopper.join();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, HttpErrorKind::Aborted);
  EXPECT_LT(seconds_since(start), 4.0);
}

TEST(HttpClient, FailuresWithoutAnAnswerAreTold) {
  testing::TestCa stranger("Unknown CA");
  FakeServer untrusted({.ca = &stranger});
  untrusted.set("GET", "/x", Reply::text(200, "ok"));
  FakeServer wrong_name({.names = {"other.example"}});
  wrong_name.set("GET", "/x", Reply::text(200, "ok"));
  const int closed = testing::unused_port();

  struct Case {
    const char* what;
    std::string url;
    std::string proxy;
    HttpErrorKind kind;
  };
  const Case cases[] = {
      {"nothing listens", "https://127.0.0.1:" + std::to_string(closed) + "/x", "", HttpErrorKind::Connect},
      {"certificate from an unknown CA", untrusted.url("/x"), "", HttpErrorKind::Tls},
      {"certificate for another name", wrong_name.url("/x"), "", HttpErrorKind::Tls},
      {"proxy port with nothing listening", untrusted.url("/x"), "http://127.0.0.1:" + std::to_string(closed),
       HttpErrorKind::Connect},
      {"socks proxy port with nothing listening", untrusted.url("/x"), "socks5h://127.0.0.1:" + std::to_string(closed),
       HttpErrorKind::Connect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = build_http_client(ProxySetting(c.proxy));
    ASSERT_TRUE(client.ok());
    auto answer = client->send(get(c.url));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, c.kind);
    EXPECT_EQ(transport_error_message(answer.error()), kConnectText);
  }
  EXPECT_EQ(untrusted.total_count(), 0u);
  EXPECT_EQ(wrong_name.total_count(), 0u);
}

// --- Proxies --------------------------------------------------------------------------------------

// The proxies connect out from their own loopback addresses, so the server sees who carried a request.
TEST(HttpClientProxy, EveryRequestGoesThroughTheGivenProxy) {
  FakeServer server({.routed_hosts = {build::kRelayHost}});
  server.set("GET", "/who", Reply::text(200, "ok"));
  ProxyProcess tinyproxy(ProxyProcess::Kind::Tinyproxy, "127.0.0.2");
  ProxyProcess microsocks(ProxyProcess::Kind::Microsocks, "127.0.0.3");

  struct Case {
    std::string proxy;
    const char* seen_from;
  };
  const Case cases[] = {
      {"", "127.0.0.1"},
      {tinyproxy.address("http"), "127.0.0.2"},
      {microsocks.address("socks5"), "127.0.0.3"},
      {microsocks.address("socks5h"), "127.0.0.3"},
  };
  const std::string relay_url = std::string("https://") + build::kRelayHost + "/who";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    auto client = build_http_client(ProxySetting(c.proxy));
    ASSERT_TRUE(client.ok()) << client_error_message(client.error());
    // The built-in host over the seam, and a loopback address by itself.
    for (const auto& url : {relay_url, server.url("/who")}) {
      auto answer = client->send(get(url));
      ASSERT_TRUE(answer.ok()) << url;
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(server.requests().back().remote_addr, c.seen_from);
    }
  }
  EXPECT_NE(tinyproxy.output().find("CONNECT"), std::string::npos);
}

// The environment's proxy settings never apply: neither a proxy of their own nor a bypass of ours.
TEST(HttpClientProxy, EnvironmentProxySettingsAreIgnored) {
  FakeServer server;
  server.set("GET", "/who", Reply::text(200, "ok"));
  ProxyProcess tinyproxy(ProxyProcess::Kind::Tinyproxy, "127.0.0.2");
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::unused_port());
  std::vector<std::unique_ptr<testing::ScopedEnv>> env;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.push_back(std::make_unique<testing::ScopedEnv>(name, dead));
  }
  env.push_back(std::make_unique<testing::ScopedEnv>("no_proxy", "*"));
  env.push_back(std::make_unique<testing::ScopedEnv>("NO_PROXY", "*"));

  auto answer = direct_client().send(get(server.url("/who")));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(server.requests().back().remote_addr, "127.0.0.1");

  auto proxied = build_http_client(ProxySetting(tinyproxy.address("http")));
  ASSERT_TRUE(proxied.ok());
  answer = proxied->send(get(server.url("/who")));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(server.requests().back().remote_addr, "127.0.0.2");
}

// The proxy's "200 Connection established" is not the answer: a server that stays silent behind the
// tunnel is a request without an answer.
TEST(HttpClientProxy, TunnelAnswerIsNotTheServersAnswer) {
  FakeServer server;
  server.set("GET", "/never", Reply::never());
  ProxyProcess tinyproxy(ProxyProcess::Kind::Tinyproxy, "127.0.0.2");
  auto client = build_http_client(ProxySetting(tinyproxy.address("http")));
  ASSERT_TRUE(client.ok());
  HttpRequest request = get(server.url("/never"));
  request.timeout = 1500ms;
  auto answer = client->send(request);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, HttpErrorKind::Timeout);
}

// A SOCKS5 server that records the address type of the one CONNECT it is asked for, then refuses it.
class SocksRecorder {
 public:
  SocksRecorder() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 4);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve_one(); });
  }
  ~SocksRecorder() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  // 1 = IPv4 address, 3 = host name, 4 = IPv6 address; 0 before a request came.
  int address_type() const { return address_type_; }
  std::string host_name() const { return host_name_; }

 private:
  void serve_one() {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    unsigned char buffer[512];
    // Greeting: version, method count, methods; answer "no authentication".
    if (recv(fd, buffer, 2, MSG_WAITALL) == 2 && recv(fd, buffer + 2, buffer[1], MSG_WAITALL) == buffer[1]) {
      const unsigned char choice[] = {5, 0};
      send(fd, choice, sizeof choice, MSG_NOSIGNAL);
      if (recv(fd, buffer, 4, MSG_WAITALL) == 4) {
        if (buffer[3] == 3 && recv(fd, buffer + 4, 1, MSG_WAITALL) == 1 &&
            recv(fd, buffer + 5, buffer[4], MSG_WAITALL) == buffer[4]) {
          host_name_.assign(reinterpret_cast<char*>(buffer + 5), buffer[4]);
        }
        address_type_ = buffer[3];
        const unsigned char refused[] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
        send(fd, refused, sizeof refused, MSG_NOSIGNAL);
      }
    }
    close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> address_type_{0};
  std::string host_name_;
};

TEST(HttpClientProxy, Socks5hLeavesTheNameToTheProxy) {
  for (const char* scheme : {"socks5", "socks5h"}) {
    SCOPED_TRACE(scheme);
    SocksRecorder recorder;
    auto client =
        build_http_client(ProxySetting(std::string(scheme) + "://127.0.0.1:" + std::to_string(recorder.port())));
    ASSERT_TRUE(client.ok());
    auto answer = client->send(get("https://localhost:9/"));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, HttpErrorKind::Connect);
    if (std::string_view(scheme) == "socks5h") {
      EXPECT_EQ(recorder.address_type(), 3);
      EXPECT_EQ(recorder.host_name(), "localhost");
    } else {
      EXPECT_TRUE(recorder.address_type() == 1 || recorder.address_type() == 4) << recorder.address_type();
    }
  }
}

}  // namespace
}  // namespace tessera::net
