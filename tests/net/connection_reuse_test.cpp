// Kept connections over real sockets and TLS: the fakes count the TCP connections that carried requests and
// the TLS handshakes they saw.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>

#include <chrono>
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
using testing::RecordedRequest;
using testing::Reply;

HttpRequest make(std::string method, std::string url) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  if (request.method != "GET") request.body = "{}";
  return request;
}

util::Result<HttpResponse, HttpError> send_with(std::string_view proxy, const HttpRequest& request) {
  auto client = build_http_client(ProxySetting(proxy));
  if (!client) return util::Err(HttpError{HttpErrorKind::Other});
  return client->send(request);
}

// Requests of every method, each through a client of its own as separate commands make them, interleaved
// between two services: one connection and one handshake per service.
TEST(ConnectionReuse, OneHandshakePerServiceAcrossRequestsAndClients) {
  FakeServer relay({.routed_hosts = {build::kRelayHost}});
  FakeServer shop({.routed_hosts = {build::kShopHost}});
  for (auto* server : {&relay, &shop}) {
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) server->set(method, "/x", Reply::json(200, "{}"));
  }
  for (int round = 0; round < 3; ++round) {
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
      for (const char* host : {build::kRelayHost, build::kShopHost}) {
        auto answer = send_with("", make(method, std::string("https://") + host + "/x"));
        ASSERT_TRUE(answer.ok()) << method << " " << host;
        EXPECT_EQ(answer->status, 200);
      }
    }
  }
  for (auto* server : {&relay, &shop}) {
    EXPECT_EQ(server->total_count(), 12u);
    EXPECT_EQ(server->connections_used(), 1u);
    EXPECT_EQ(server->tls_handshakes(), 1u);
  }
}

// A kept connection carries no setting of the request before: headers, body, cap, time-out and the stop
// after the head are each the request's own.
TEST(ConnectionReuse, EachRequestKeepsItsOwnSettings) {
  FakeServer server;
  server.set("GET", "/big", Reply::text(200, std::string(4096, 'b')));
  server.set("POST", "/echo", Reply::text(200, "posted"));
  server.set("GET", "/echo", Reply::text(200, "got"));
  server.set("GET", "/slow", Reply{.status = 200, .body = "late", .delay = 700ms});

  HttpRequest capped = make("GET", server.url("/big"));
  capped.body_cap = 10;
  HttpRequest head_only = make("GET", server.url("/big"));
  head_only.on_head = [](const HttpResponse&) { return AfterHead::Stop; };
  HttpRequest posted = make("POST", server.url("/echo"));
  posted.headers = {{"X-Only-Here", "1"}};
  HttpRequest impatient = make("GET", server.url("/slow"));
  impatient.timeout = 200ms;

  struct Step {
    HttpRequest request;
    std::size_t body_size;
    std::optional<HttpErrorKind> body_error;
  };
  const std::vector<Step> steps = {
      {capped, 0, HttpErrorKind::BodyTooLarge},
      {make("GET", server.url("/big")), 4096, std::nullopt},
      {head_only, 0, std::nullopt},
      {make("GET", server.url("/big")), 4096, std::nullopt},
      {posted, 6, std::nullopt},
      {make("GET", server.url("/echo")), 3, std::nullopt},
      {make("GET", server.url("/slow")), 4, std::nullopt},
  };
  ASSERT_FALSE(send_with("", impatient).ok());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    auto answer = send_with("", steps[i].request);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->body.size(), steps[i].body_size);
    EXPECT_EQ(answer->body_error ? std::optional(answer->body_error->kind) : std::nullopt, steps[i].body_error);
  }
  const auto gets = server.requests("GET", "/echo");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_FALSE(gets[0].header("X-Only-Here"));
  EXPECT_TRUE(gets[0].body.empty());
  // The whole answers left their connection open for the next request.
  EXPECT_LT(server.connections_used(), server.total_count());
}

// Each proxy setting has connections of its own: interleaved, every request still arrives through its
// own proxy, and each setting keeps one connection.
TEST(ConnectionReuse, NeverAcrossProxySettings) {
  FakeServer server({.routed_hosts = {build::kRelayHost}});
  server.set("GET", "/who", Reply::text(200, "ok"));
  ProxyProcess tinyproxy(ProxyProcess::Kind::Tinyproxy, "127.0.0.2");
  ProxyProcess microsocks(ProxyProcess::Kind::Microsocks, "127.0.0.3");
  struct Setting {
    std::string proxy;
    const char* seen_from;
  };
  const Setting settings[] = {
      {"", "127.0.0.1"},
      {tinyproxy.address("http"), "127.0.0.2"},
      {microsocks.address("socks5h"), "127.0.0.3"},
  };
  const std::string url = std::string("https://") + build::kRelayHost + "/who";
  for (int round = 0; round < 3; ++round) {
    for (const auto& s : settings) {
      SCOPED_TRACE(s.proxy);
      auto answer = send_with(s.proxy, make("GET", url));
      ASSERT_TRUE(answer.ok());
      EXPECT_EQ(server.requests().back().remote_addr, s.seen_from);
    }
  }
  EXPECT_EQ(server.connections_used(), 3u);
}

// The server reads a request that arrives on a kept connection and closes it without a word. A request
// that may change state goes out once, whatever the outcome; a read is sent again on a fresh connection.
TEST(ConnectionReuse, RequestThatMayChangeStateIsNeverSentTwice) {
  struct Case {
    const char* method;
    std::chrono::milliseconds idle;  // between the previous answer and this request
    std::size_t received;
    bool answered;
  };
  const Case cases[] = {
      {"POST", 0ms, 1, false},  // on the kept connection: the server may have acted, so no second try
      {"DELETE", 0ms, 1, false},
      {"POST", 2100ms, 1, true},  // idle too long to count as alive: a fresh connection
      {"GET", 0ms, 2, true},      // a read is simply asked again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " after " + std::to_string(c.idle.count()) + " ms");
    FakeServer server;
    server.set("GET", "/warm", Reply::json(200, "{}"));
    server.on(c.method, "/act", [&server](const RecordedRequest& request) {
      std::size_t on_this_connection = 0;
      for (const auto& r : server.requests()) on_this_connection += r.remote_port == request.remote_port;
      return on_this_connection > 1 ? Reply{.drop = true} : Reply::json(200, "{}");
    });
    ASSERT_TRUE(send_with("", make("GET", server.url("/warm"))).ok());
    std::this_thread::sleep_for(c.idle);
    auto answer = send_with("", make(c.method, server.url("/act")));
    EXPECT_EQ(server.count(c.method, "/act"), c.received);
    EXPECT_EQ(answer.ok(), c.answered);
    if (!answer.ok()) {
      EXPECT_EQ(answer.error().kind, HttpErrorKind::Connect);
    }
  }
}

// A kept connection is never handed down to a program started while it waits for the next request.
TEST(ConnectionReuse, KeptConnectionsAreNotInherited) {
  FakeServer server;
  server.set("GET", "/x", Reply::json(200, "{}"));
  ASSERT_TRUE(send_with("", make("GET", server.url("/x"))).ok());
  std::size_t kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != server.port()) {
      continue;
    }
    ++kept;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_EQ(kept, 1u);
}

}  // namespace
}  // namespace tessera::net
