// Every program the assistant starts (the terminal with the Codex command-line tool, the Codex desktop app,
// the browser through the opener, the update helper) holds standard input, output and error and nothing
// else: no kept connection or wake-up pair of an idle pooled request handle, no descriptor that some
// library left open without close-on-exec.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/event_wait.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "tessera/codex/launch.h"
#include "tessera/net/http_client.h"
#include "tessera/net/url.h"
#include "tessera/platform/open_uri.h"
#include "tessera/update/installation.h"

namespace fs = std::filesystem;

namespace tessera {
namespace {

using testing::FakeServer;
using testing::Reply;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

constexpr const char* kReleaseId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The descriptors this process holds that a started program would inherit if nothing closed them.
std::set<int> inheritable_descriptors() {
  std::set<int> found;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) found.insert(fd);
  }
  return found;
}

// Descriptor numbers of an fd-lister listing.
std::set<int> listed_numbers(const std::string& listing) {
  std::set<int> numbers;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) numbers.insert(std::stoi(line));
  return numbers;
}

// Waits for the stand-in's listing (it renames it into place whole).
std::optional<std::string> wait_for_listing(const fs::path& path) {
  if (!testing::eventually([&] { return fs::exists(path); })) return std::nullopt;
  return testing::read_file(path);
}

void make_executable_link(const fs::path& link) {
  fs::create_directories(link.parent_path());
  fs::create_symlink(FD_LISTER_PATH, link);
}

TEST(StartedPrograms, InheritOnlyTheStandardStreams) {
  TempDir root;
  for (const char* folder : {"home", "data/applications", "config", "empty", "bin", "tmp"}) {
    fs::create_directories(root / folder);
  }
  // Private desktop settings; set before GIO first reads them.
  ScopedEnv home("HOME", (root / "home").string());
  ScopedEnv data("XDG_DATA_HOME", (root / "data").string());
  ScopedEnv data_dirs("XDG_DATA_DIRS", (root / "empty").string());
  ScopedEnv config("XDG_CONFIG_HOME", (root / "config").string());
  ScopedEnv config_dirs("XDG_CONFIG_DIRS", (root / "empty").string());
  ScopedEnv vfs("GIO_USE_VFS", std::string("local"));
  ScopedEnv path("PATH", (root / "bin").string());

  // The installed command-line tool, a terminal, the desktop app's entry and the default browser, each
  // of them the stand-in.
  const fs::path codex = root / "home" / ".kovo-assistant" / "codex";
  fs::create_directories(codex / "releases" / kReleaseId / "bin");
  write_file(codex / "releases" / kReleaseId / "bin" / "codex", "#!/bin/sh\n");
  fs::permissions(codex / "releases" / kReleaseId / "bin" / "codex", fs::perms::owner_all);
  write_file(codex / "current.json", std::string("{\"id\": \"") + kReleaseId + "\", \"version\": \"rust-v0.162.1\"}");
  make_executable_link(root / "bin" / "x-terminal-emulator");
  write_file(root / "data" / "applications" / "OpenAI.Codex.desktop",
             std::string("[Desktop Entry]\nType=Application\nName=Codex\nExec=") + FD_LISTER_PATH + "\n");
  write_file(root / "data" / "applications" / "test-browser.desktop",
             std::string("[Desktop Entry]\nType=Application\nName=Browser\nExec=") + FD_LISTER_PATH +
                 " %u\nMimeType=x-scheme-handler/https;\n");
  write_file(root / "config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n");

  // What could leak: an idle pooled request handle with its kept connection, and a pipe opened the
  // plain way, as any library may do.
  FakeServer server;
  server.set("GET", "/x", Reply::json(200, "{}"));
  auto client = net::build_http_client(net::ProxySetting());
  ASSERT_TRUE(client);
  net::HttpRequest request;
  request.url = server.url("/x");
  ASSERT_TRUE(client->send(request));
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const std::set<int> inheritable = inheritable_descriptors();
  ASSERT_TRUE(inheritable.contains(pipe_ends[0]) && inheritable.contains(pipe_ends[1]));
  std::set<int> standard;
  for (int fd : {0, 1, 2}) {
    if (::fcntl(fd, F_GETFD) >= 0) standard.insert(fd);
  }

  const update::HandOverPlan plan{FD_LISTER_PATH, "/usr/bin/pathwell", root / "tmp", ::getpid()};
  const update::PendingUpdate pending{
      "9.9.9", std::nullopt, *net::parse_url("https://kovo.example/downloads/assistant/9.9.9/pathwell_9.9.9_amd64.deb"),
      ""};
  struct Start {
    const char* name;
    std::function<bool()> start;
  };
  const std::vector<Start> starts = {
      {"terminal with the command-line tool", [] { return codex::open_codex_terminal().ok(); }},
      {"desktop app", [] { return codex::launch_desktop_app().ok(); }},
      {"browser through the opener",
       [] { return platform::launch_default_for_uri("https://shop.kovo.example/", nullptr).ok(); }},
      {"update helper", [&] { return update::hand_over_update("package", pending, plan).ok(); }},
  };
  int n = 0;
  for (const auto& s : starts) {
    SCOPED_TRACE(s.name);
    const fs::path listing_path = root / ("listing-" + std::to_string(n++));
    ScopedEnv out("FD_LISTER_OUT", listing_path.string());
    ASSERT_TRUE(s.start());
    const auto listing = wait_for_listing(listing_path);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listed_numbers(*listing), standard) << *listing;
  }
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

}  // namespace
}  // namespace tessera
