// The shell's handle with real web windows under Xvfb: a window operation a worker gave up on (the main
// thread stalled past the wait, here shortened) never runs later, but a window asked to go goes late; a
// cookie WebKit sets after the worker stopped waiting is removed again, and none is kept in mind once it has
// landed; cookies read back from a window's real store and set again are the same cookies; the filter
// refuses addresses before they are loaded; an owner's load overtaken before its request leaves nothing
// behind; a download's save dialog goes with the download, one at a time, and one cancelled as it opens
// leaves no chooser timer to meet a destroyed chooser; the main frame's content rules agree with the site
// rules.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/event_wait.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "tessera/build_config.h"
#include "tessera/commerce/site_rules.h"
#include "tessera/shell/shell_handle.h"
#include "tessera/shell/web_window.h"

namespace tessera::shell {
namespace {

using namespace std::chrono_literals;

testing::TempDir* home = nullptr;

const std::string kForum = build::kForumHost;

// A worker's call while the main thread keeps its loop turning, as the program's main thread does.
template <class F>
auto on_worker(F call) {
  std::optional<decltype(call())> result;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    result.emplace(call());
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  worker.join();
  return std::move(*result);
}

// A worker's call while the main thread is stalled: the test (on the main thread) turns no loop until the
// worker has its answer, so the call's work is still waiting in the main loop's queue.
template <class F>
auto while_main_thread_stalls(F call) {
  std::optional<decltype(call())> result;
  std::thread worker([&] { result.emplace(call()); });
  worker.join();
  return std::move(*result);
}

// Runs what the main loop has waiting.
void drain_main_loop() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

void run_main_loop_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kEventWait;
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out";
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
}

command::WebWindowOptions window_options(const std::string& label) {
  command::WebWindowOptions options;
  options.label = label;
  options.title = label;
  options.width = 400;
  options.height = 300;
  options.first_address = "about:blank";
  options.data_folder = home->path() / label;
  options.allow_navigation = [](const std::string&) { return true; };
  options.main_frame_hosts = commerce::web_window_hosts();
  return options;
}

net::StoreCookie forum_cookie(const std::string& name, bool host_only) {
  net::StoreCookie cookie;
  cookie.name = name;
  cookie.value = "v";
  cookie.domain = kForum;
  cookie.host_only = host_only;
  cookie.path = "/";
  cookie.secure = true;
  return cookie;
}

std::vector<std::string> names(const std::vector<net::StoreCookie>& cookies) {
  std::vector<std::string> out;
  for (const auto& c : cookies) out.push_back(c.name);
  std::sort(out.begin(), out.end());
  return out;
}

// WebKit's network processes below this one.
std::vector<pid_t> network_processes() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && line.substr(open + 1, close - open - 1).starts_with("WebKitNetwork")) {
      found.push_back(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
    }
  }
  return found;
}

// The save dialogs on screen.
std::size_t save_dialogs() {
  std::size_t count = 0;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    const char* title = gtk_window_get_title(window);
    count += title && std::string(title) == "保存文件" && gtk_widget_get_visible(GTK_WIDGET(window));
  }
  g_list_free(windows);
  return count;
}

TEST(MainThreadCalls, ACallGivenUpOnNeverRunsLater) {
  ShellHandle handle(nullptr);
  const std::string label = "commerce-stalled";
  // Only the stalled calls get the short wait: the served ones keep the program's, as starting WebKit's
  // processes on a busy machine can take longer than any short wait.
  const auto stalled = [&](auto call) {
    handle.set_main_thread_wait_for_test(200ms);
    auto answer = while_main_thread_stalls(call);
    handle.set_main_thread_wait_for_test(ShellHandle::kMainThreadWait);
    return answer;
  };

  // The window is never built once its worker has reported the failure.
  EXPECT_FALSE(stalled([&] { return handle.create_web_window(window_options("commerce-never")); }));
  drain_main_loop();
  EXPECT_TRUE(handle.web_window_labels().empty());

  ASSERT_TRUE(handle.create_web_window(window_options(label)));
  // Once the main frame's rules are in place, the window loads what it is sent to.
  ASSERT_TRUE(on_worker([&] { return handle.navigate_window(label, "about:blank#ready"); }));
  run_main_loop_until([&] { return handle.window_address(label) == "about:blank#ready"; });

  EXPECT_FALSE(stalled([&] { return handle.navigate_window(label, "about:blank#late"); }));
  EXPECT_FALSE(stalled([&] { return handle.set_window_cookie(label, forum_cookie("late", true)); }));
  drain_main_loop();
  EXPECT_EQ(handle.window_address(label), "about:blank#ready");
  auto cookies = on_worker([&] { return handle.window_cookies(label, "https://" + kForum + "/"); });
  ASSERT_TRUE(cookies.ok()) << cookies.error();
  EXPECT_TRUE(cookies->empty()) << names(*cookies)[0];

  // Not stalled, the same calls are served.
  ASSERT_TRUE(on_worker([&] { return handle.set_window_cookie(label, forum_cookie("served", true)); }));
  cookies = on_worker([&] { return handle.window_cookies(label, "https://" + kForum + "/"); });
  ASSERT_TRUE(cookies.ok()) << cookies.error();
  EXPECT_EQ(names(*cookies), std::vector<std::string>{"served"});
}

TEST(MainThreadCalls, AWindowAskedToGoGoesLate) {
  ShellHandle handle(nullptr);
  const std::string label = "commerce-going";
  ASSERT_TRUE(handle.create_web_window(window_options(label)));
  handle.set_main_thread_wait_for_test(200ms);
  // A sign-out on a stalled main thread: the destruction is reported as not done, and done once the main
  // thread comes back.
  EXPECT_FALSE(while_main_thread_stalls([&] { return handle.destroy_window(label); }));
  handle.set_main_thread_wait_for_test(ShellHandle::kMainThreadWait);
  EXPECT_NE(handle.window(label), nullptr);
  drain_main_loop();
  EXPECT_EQ(handle.window(label), nullptr);
  EXPECT_TRUE(handle.web_window_labels().empty());
}

TEST(MainThreadCalls, ACookieWebKitSetsAfterTheWorkerStoppedWaitingIsRemovedAgain) {
  ShellHandle handle(nullptr);
  const std::string label = "commerce-late-cookie";
  ASSERT_TRUE(handle.create_web_window(window_options(label)));
  ASSERT_TRUE(on_worker([&] { return handle.set_window_cookie(label, forum_cookie("before", true)); }));
  const std::vector<pid_t> network = network_processes();
  ASSERT_FALSE(network.empty());

  // WebKit's network process is held, so its answer comes after the worker has stopped waiting.
  for (pid_t pid : network) ASSERT_EQ(kill(pid, SIGSTOP), 0);
  handle.set_webkit_answer_wait_for_test(200ms);
  const auto late = on_worker([&] { return handle.set_window_cookie(label, forum_cookie("late", true)); });
  handle.set_webkit_answer_wait_for_test(ShellHandle::kWebKitAnswerWait);
  for (pid_t pid : network) ASSERT_EQ(kill(pid, SIGCONT), 0);
  EXPECT_FALSE(late);

  // WebKit answers in order: once a later cookie is set, the late one has landed and been removed.
  ASSERT_TRUE(on_worker([&] { return handle.set_window_cookie(label, forum_cookie("after", true)); }));
  auto cookies = on_worker([&] { return handle.window_cookies(label, "https://" + kForum + "/"); });
  ASSERT_TRUE(cookies.ok()) << cookies.error();
  // "before" shows that the store is the one that was there all along.
  EXPECT_EQ(names(*cookies), (std::vector<std::string>{"after", "before"}));
}

TEST(MainThreadCalls, ALateCookieIsNeverRemovedOverANewerOneOfTheSameNameDomainAndPath) {
  ShellHandle handle(nullptr);
  const std::string label = "commerce-late-and-retried";
  ASSERT_TRUE(handle.create_web_window(window_options(label)));
  ASSERT_TRUE(on_worker([&] { return handle.set_window_cookie(label, forum_cookie("before", true)); }));
  const std::vector<pid_t> network = network_processes();
  ASSERT_FALSE(network.empty());

  // The first set answers after its worker stopped waiting; a retry of the same cookie is asked for while
  // WebKit still holds the first. (The store removes a cookie by name, value and path, so the late one's
  // removal would take the retried one with it.)
  for (pid_t pid : network) ASSERT_EQ(kill(pid, SIGSTOP), 0);
  const net::StoreCookie cookie = forum_cookie("session", true);
  handle.set_webkit_answer_wait_for_test(200ms);
  EXPECT_FALSE(on_worker([&] { return handle.set_window_cookie(label, cookie); }));
  handle.set_webkit_answer_wait_for_test(ShellHandle::kWebKitAnswerWait);
  std::optional<util::Status> retried;
  std::thread worker([&] {
    retried.emplace(handle.set_window_cookie(label, cookie));
    g_main_context_wakeup(nullptr);
  });
  // The retry has been handed to WebKit once the window counts it as the newest of its name.
  WebWindow* site = handle.web_window(label);
  ASSERT_NE(site, nullptr);
  const std::uint64_t serial_of_first = site->cookie_serial;
  run_main_loop_until([&] { return site->cookie_serial > serial_of_first; });
  for (pid_t pid : network) ASSERT_EQ(kill(pid, SIGCONT), 0);
  run_main_loop_until([&] { return retried.has_value(); });
  worker.join();
  EXPECT_TRUE(*retried);

  // WebKit answers in order: once a later cookie is set, both have landed and the late one's answer came.
  ASSERT_TRUE(on_worker([&] { return handle.set_window_cookie(label, forum_cookie("after", true)); }));
  auto cookies = on_worker([&] { return handle.window_cookies(label, "https://" + kForum + "/"); });
  ASSERT_TRUE(cookies.ok()) << cookies.error();
  EXPECT_EQ(names(*cookies), (std::vector<std::string>{"after", "before", "session"}));
  // Every cookie has landed: the window keeps no record of them.
  EXPECT_TRUE(site->cookie_sets.empty());
}

TEST(WebWindowAddresses, TheFilterRefusesAnAddressBeforeItIsLoaded) {
  ShellHandle handle(nullptr);
  const std::string label = "commerce-addresses";
  command::WebWindowOptions options = window_options(label);
  options.allow_navigation = [](const std::string& address) {
    const auto url = net::parse_url(address);
    return url && commerce::allow_web_navigation(*url);
  };
  ASSERT_TRUE(handle.create_web_window(options));
  for (const std::string address : {"about:blank#x", "about:blank?x", "about:srcdoc", "https://evil.example/"}) {
    EXPECT_FALSE(on_worker([&] { return handle.navigate_window(label, address); })) << address;
  }
  EXPECT_TRUE(on_worker([&] { return handle.navigate_window(label, "about:blank"); }));
}

// The owner's loads are kept apart until the main frame's load takes one; the load that takes one drops the
// older ones it overtook before their requests, so none is left to let a frame's navigation through later.
TEST(WebWindowAddresses, AnOwnerLoadOvertakenBeforeItsRequestIsDropped) {
  testing::FakeServer site;
  for (const char* path : {"/", "/overtaken", "/latest"}) {
    site.set("GET", path, testing::Reply{.status = 200, .body = "<p>page</p>", .content_type = "text/html"});
  }
  ShellHandle handle(nullptr);
  const std::string label = "commerce-owner-loads";
  command::WebWindowOptions options = window_options(label);
  options.main_frame_hosts = {"127.0.0.1:" + std::to_string(site.port())};
  ASSERT_TRUE(handle.create_web_window(options));
  WebKitWebView* view = handle.window(label)->view;
  webkit_website_data_manager_set_tls_errors_policy(webkit_web_view_get_website_data_manager(view),
                                                    WEBKIT_TLS_ERRORS_POLICY_IGNORE);
  const auto shown = [&](const std::string& path) {
    return handle.window_address(label) == site.url(path) && !webkit_web_view_is_loading(view);
  };
  ASSERT_TRUE(on_worker([&] { return handle.navigate_window(label, site.url("/")); }));
  run_main_loop_until([&] { return shown("/"); });

  WebWindow* window = handle.web_window(label);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(load_web_window_page(*window, site.url("/overtaken")));
  ASSERT_TRUE(load_web_window_page(*window, site.url("/latest")));
  run_main_loop_until([&] { return shown("/latest"); });
  EXPECT_TRUE(window->owner_loads.empty());
}

// The downloads the window's context starts (each held, so that a later one cannot take the address of
// one that has gone), and those that have ended.
struct Downloads {
  std::vector<WebKitDownload*> started;
  std::vector<WebKitDownload*> ended;

  Downloads() = default;
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;
  ~Downloads() {
    for (WebKitDownload* download : started) {
      g_signal_handlers_disconnect_by_data(download, this);
      g_object_unref(download);
    }
  }

  static void on_finished(WebKitDownload* download, gpointer data) {
    static_cast<Downloads*>(data)->ended.push_back(download);
  }
  static void on_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    static_cast<Downloads*>(data)->started.push_back(static_cast<WebKitDownload*>(g_object_ref(download)));
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), data);
  }
  bool has_ended(std::size_t index) const {
    return index < started.size() && std::count(ended.begin(), ended.end(), started[index]) == 1;
  }
};

// A page of the window's own site (a local server the test's window takes for one) that starts a download
// at each click() of its link.
struct DownloadPage {
  testing::FakeServer site;
  Downloads downloads;  // outlives the window, whose end cancels what is left
  ShellHandle handle{nullptr};
  const std::string label = "commerce-downloads";
  WebKitWebView* view = nullptr;

  void open() {
    site.set("GET", "/",
             testing::Reply{.status = 200, .body = "<a id=file href=/file>file</a>", .content_type = "text/html"});
    site.set("GET", "/file",
             testing::Reply{.status = 200,
                            .body = "x",
                            .content_type = "application/octet-stream",
                            .headers = {{"Content-Disposition", "attachment; filename=\"f.txt\""}}});
    command::WebWindowOptions options = window_options(label);
    options.main_frame_hosts = {"127.0.0.1:" + std::to_string(site.port())};
    options.download_name = [](const std::string& suggested) { return suggested; };
    ASSERT_TRUE(handle.create_web_window(options));
    view = handle.window(label)->view;
    webkit_website_data_manager_set_tls_errors_policy(webkit_web_view_get_website_data_manager(view),
                                                      WEBKIT_TLS_ERRORS_POLICY_IGNORE);
    g_signal_connect(webkit_web_view_get_context(view), "download-started", G_CALLBACK(Downloads::on_started),
                     &downloads);
    ASSERT_TRUE(on_worker([&] { return handle.navigate_window(label, site.url("/")); }));
    run_main_loop_until(
        [&] { return handle.window_address(label) == site.url("/") && !webkit_web_view_is_loading(view); });
  }

  void click() {
    const std::size_t before = downloads.started.size();
    ASSERT_TRUE(on_worker([&] { return handle.evaluate_script(label, "document.getElementById('file').click()"); }));
    run_main_loop_until([&] { return downloads.started.size() > before; });
  }
};

TEST(WebWindowDownloads, TheSaveDialogGoesWithItsDownloadAndComesOneAtATime) {
  DownloadPage page;
  ASSERT_NO_FATAL_FAILURE(page.open());
  page.click();
  run_main_loop_until([] { return save_dialogs() == 1; });
  // A second download while the dialog is open is refused.
  page.click();
  run_main_loop_until([&] { return page.downloads.has_ended(1); });
  EXPECT_EQ(save_dialogs(), 1u);
  // WebKit ends the first download (here the test does, as WebKit does when a download fails): its dialog
  // goes with it.
  webkit_download_cancel(page.downloads.started[0]);
  run_main_loop_until([&] { return page.downloads.has_ended(0) && save_dialogs() == 0; });
}

// Cancels each save dialog the moment it is on screen, before the timer GTK's file chooser starts when
// its name is set can run, and holds the dialog's file chooser meanwhile, as GTK's own file work does for a
// while under load: a chooser destroyed while both hold meets its destroyed file list when the timer runs
// (a critical, fatal here).
class CancelOnShow {
 public:
  CancelOnShow()
      : map_(g_signal_lookup("map", GTK_TYPE_WIDGET)),
        hook_(g_signal_add_emission_hook(map_, 0, on_map, this, nullptr)) {}
  ~CancelOnShow() {
    g_signal_remove_emission_hook(map_, hook_);
    for (GObject* held : held_) g_object_unref(held);
  }
  CancelOnShow(const CancelOnShow&) = delete;
  CancelOnShow& operator=(const CancelOnShow&) = delete;

  std::size_t cancelled() const { return cancelled_; }
  // Whether every chooser held has no timer or idle of its own left to run; each is let go once it has none.
  bool choosers_settled() {
    std::erase_if(held_, [](GObject* held) {
      if (g_main_context_find_source_by_user_data(nullptr, held)) return false;
      g_object_unref(held);
      return true;
    });
    return held_.empty();
  }

 private:
  static gboolean on_map(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
    auto* self = static_cast<CancelOnShow*>(data);
    auto* dialog = static_cast<GObject*>(g_value_get_object(&params[0]));
    if (!GTK_IS_FILE_CHOOSER_DIALOG(dialog)) return TRUE;
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))));
    for (GList* child = children; child; child = child->next) {
      if (GTK_IS_FILE_CHOOSER_WIDGET(child->data)) self->held_.push_back(G_OBJECT(g_object_ref(child->data)));
    }
    g_list_free(children);
    // Straight after it opens: before anything of the default priority, the chooser's timer included.
    g_idle_add_full(G_PRIORITY_HIGH, cancel, g_object_ref(dialog), g_object_unref);
    ++self->cancelled_;
    return TRUE;
  }
  static gboolean cancel(gpointer dialog) {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    return G_SOURCE_REMOVE;
  }

  guint map_;
  gulong hook_;
  std::size_t cancelled_ = 0;
  std::vector<GObject*> held_;
};

// A download whose dialog the user cancels as it opens, again and again: each download ends, no dialog is
// left, and the chooser's timer runs harmlessly once the dialog has gone.
TEST(WebWindowDownloads, ADialogCancelledAsItOpensLeavesNoTimerOnADestroyedChooser) {
  DownloadPage page;
  ASSERT_NO_FATAL_FAILURE(page.open());
  CancelOnShow user;
  for (std::size_t i = 0; i < 4; ++i) {
    page.click();
    run_main_loop_until([&] { return page.downloads.has_ended(i) && save_dialogs() == 0; });
    EXPECT_EQ(user.cancelled(), i + 1);
    run_main_loop_until([&] { return user.choosers_settled(); });
  }
}

TEST(WebWindowCookies, ReadBackAndSetAgainTheyStayTheSameCookies) {
  ShellHandle handle(nullptr);
  const std::string label = "commerce-cookies";
  ASSERT_TRUE(handle.create_web_window(window_options(label)));
  for (const auto& cookie : {forum_cookie("host_only", true), forum_cookie("domain_wide", false)}) {
    ASSERT_TRUE(on_worker([&] { return handle.set_window_cookie(label, cookie); }));
  }
  const auto read = [&](const std::string& address) {
    auto cookies = on_worker([&] { return handle.window_cookies(label, address); });
    EXPECT_TRUE(cookies.ok()) << cookies.error();
    auto list = cookies.ok() ? *cookies : std::vector<net::StoreCookie>{};
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return list;
  };
  const auto first = read("https://" + kForum + "/");
  ASSERT_EQ(names(first), (std::vector<std::string>{"domain_wide", "host_only"}));
  EXPECT_FALSE(first[0].host_only);
  EXPECT_EQ(first[0].domain, kForum);
  EXPECT_TRUE(first[1].host_only);
  EXPECT_EQ(first[1].domain, kForum);

  // Set again as the sign-on task does: no second copy of either.
  for (const auto& cookie : first) ASSERT_TRUE(on_worker([&] { return handle.set_window_cookie(label, cookie); }));
  const auto again = read("https://" + kForum + "/");
  ASSERT_EQ(names(again), (std::vector<std::string>{"domain_wide", "host_only"}));
  EXPECT_FALSE(again[0].host_only);
  EXPECT_TRUE(again[1].host_only);
  // Only the domain cookie goes to a host below the forum's.
  EXPECT_EQ(names(read("https://media." + kForum + "/")), std::vector<std::string>{"domain_wide"});
}

// The content rules refuse, before the request, the main frame's http and https pages that the site rules
// would refuse once the answer is in; this reads them as a regular-expression engine does.
TEST(MainFrameRules, AgreeWithTheSiteRules) {
  const auto rules = nlohmann::json::parse(main_frame_rules(commerce::web_window_hosts()));
  const auto refused_before_request = [&](const std::string& address) {
    bool blocked = false;
    for (const auto& rule : rules) {
      EXPECT_EQ(rule["trigger"]["resource-type"], nlohmann::json::array({"document"}));
      EXPECT_EQ(rule["trigger"]["load-context"], nlohmann::json::array({"top-frame"}));
      const std::regex filter(rule["trigger"]["url-filter"].get<std::string>(), std::regex::icase);
      if (!std::regex_search(address, filter)) continue;
      blocked = rule["action"]["type"] == "block";
    }
    return blocked;
  };
  const std::string shop = build::kShopHost;
  const std::vector<std::string> addresses = {"https://" + shop + "/",
                                              "https://" + shop + ":443/me?x#y",
                                              "https://" + shop + ":8443/",
                                              "http://" + shop + "/",
                                              "https://user@" + shop + "/",
                                              "https://u:p@" + shop + "/",
                                              "https://evil." + shop + "/",
                                              "https://" + shop + ".evil.example/",
                                              "https://" + std::string(build::kSiteHost) + "/",
                                              "https://evil.example/",
                                              "https://127.0.0.1/"};
  for (const std::string& text : addresses) {
    const auto address = net::parse_url(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(refused_before_request(address->href()), !commerce::is_allowed_site_url(*address)) << address->href();
  }
}

}  // namespace
}  // namespace tessera::shell

int main(int argc, char** argv) {
  tessera::testing::TempDir folder;
  tessera::shell::home = &folder;
  // The web views keep what they write below a home of the test's own.
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    setenv(name, folder.path().c_str(), 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "shell_handle_test: no display\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
