// Commands on many threads at once share the kept connections: every answer reaches the request that asked
// for it, through the proxy setting it was sent with; and no TLS session is used by two threads at once.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_server.h"
#include "support/proxies.h"
#include "tessera/build_config.h"
#include "tessera/net/http_client.h"

namespace tessera::net {
namespace {

using testing::FakeServer;
using testing::ProxyProcess;
using testing::RecordedRequest;
using testing::Reply;

// A request that went wrong, with what came back.
std::string failure(const std::string& request, const util::Result<HttpResponse, HttpError>& answer) {
  return request + ": " +
         (answer ? "HTTP " + std::to_string(answer->status) + " \"" + answer->body + "\""
                 : "no answer, error kind " + std::to_string(static_cast<int>(answer.error().kind))) +
         "\n";
}

// Runs send(t, i) for every i below `requests` on each of `threads` threads at once. `send` makes request i
// of thread t through a client of its own, as separate commands do, and answers what went wrong ("" when
// nothing did); the lines of all threads are answered together.
std::string from_threads(int threads, int requests, const std::function<std::string(int t, int i)>& send) {
  std::mutex mutex;
  std::string failures;
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int i = 0; i < requests; ++i) {
        const std::string line = send(t, i);
        std::lock_guard lock(mutex);
        failures += line;
      }
    });
  }
  for (auto& thread : running) thread.join();
  return failures;
}

TEST(ConnectionReuseRace, ConcurrentRequestsShareConnectionsSafely) {
  // Ended after the servers, whose workers still hold tunnelled connections until they stop.
  ProxyProcess tinyproxy(ProxyProcess::Kind::Tinyproxy, "127.0.0.2");
  FakeServer relay({.routed_hosts = {build::kRelayHost}});
  FakeServer shop({.routed_hosts = {build::kShopHost}});
  // Each answer names the request it answers and the address it came from.
  const auto echo = [](const RecordedRequest& r) { return Reply::text(200, r.target + " " + r.remote_addr); };
  for (auto* server : {&relay, &shop}) {
    server->on("GET", "/echo", echo);
    server->on("POST", "/echo", echo);
  }
  const std::string proxies[] = {"", tinyproxy.address("http")};
  const char* from[] = {"127.0.0.1", "127.0.0.2"};

  constexpr int kThreads = 8;
  constexpr int kRequests = 24;
  EXPECT_EQ(from_threads(kThreads, kRequests,
                         [&](int t, int i) {
                           const int setting = (t + i) % 2;
                           const char* host = i % 3 == 0 ? build::kShopHost : build::kRelayHost;
                           const std::string target = "/echo?t=" + std::to_string(t) + "&i=" + std::to_string(i);
                           HttpRequest request;
                           request.method = i % 2 ? "POST" : "GET";
                           request.url = std::string("https://") + host + target;
                           auto client = build_http_client(ProxySetting(proxies[setting]));
                           if (!client) return std::string("no client\n");
                           auto answer = client->send(request);
                           const bool right = answer && answer->body == target + " " + from[setting];
                           return right ? std::string()
                                        : failure(request.method + " " + request.url + (setting ? " (proxy)" : ""),
                                                  answer);
                         }),
            "");
  const std::size_t sent = relay.total_count() + shop.total_count();
  EXPECT_EQ(sent, static_cast<std::size_t>(kThreads * kRequests));
  // Connections were kept: at most one per thread, proxy setting and service.
  EXPECT_LE(relay.connections_used() + shop.connections_used(), static_cast<std::size_t>(kThreads * 2 * 2));
}

// A storm of new TLS connections from many threads at once: the server closes each connection after its
// answer, so every request makes a handshake and tries to resume a session. Libcurl 7.88 with OpenSSL
// races on a session object that two handles resume at the same time; ThreadSanitizer (the concurrency
// stage) must find nothing, and sessions are still resumed.
TEST(ConnectionReuseRace, ConcurrentHandshakesShareNoTlsSession) {
  FakeServer relay({.routed_hosts = {build::kRelayHost}, .connections = testing::Connections::CloseEach});
  relay.set("GET", "/x", Reply::json(200, "{}"));
  constexpr int kThreads = 16;
  constexpr int kRequests = 20;
  EXPECT_EQ(from_threads(kThreads, kRequests,
                         [](int t, int i) {
                           HttpRequest request;
                           request.url = std::string("https://") + build::kRelayHost + "/x?t=" + std::to_string(t) +
                                         "&i=" + std::to_string(i);
                           auto client = build_http_client(ProxySetting());
                           if (!client) return std::string("no client\n");
                           auto answer = client->send(request);
                           return answer && answer->status == 200 ? std::string() : failure(request.url, answer);
                         }),
            "");
  EXPECT_EQ(relay.tls_handshakes(), static_cast<std::size_t>(kThreads * kRequests));
  EXPECT_GT(relay.tls_resumptions(), 0u);
}

}  // namespace
}  // namespace tessera::net
