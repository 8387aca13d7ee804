#include "tessera/shell/shell_handle.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include <gtk/gtk.h>

#include "tessera/app/worker_pool.h"
#include "tessera/command/app_handle.h"
#include "tessera/command/command_messages.h"
#include "tessera/net/cookie.h"
#include "tessera/platform/gobject_ptr.h"
#include "tessera/platform/open_uri.h"
#include "tessera/shell/web_window.h"

namespace tessera::shell {

using platform::adopt;
using platform::GObjectPtr;

namespace {

constexpr const char* kMainThreadBusy = "the main thread did not answer in time";
constexpr const char* kNoSuchWindow = "no such window";

// The callback of one asynchronous WebKit call, freed when it has answered. It answers whether the
// worker still waited for the answer.
template <class T>
using Done = std::function<bool(T)>;

// Two sides that settle one question once, whichever comes first: a call a worker posted to the main
// thread is started by the main thread or given up on by the worker (a call given up on is never
// started); WebKit's answer to a started call reaches the worker, or the worker stops waiting for it.
class Settled {
 public:
  // The first side: true when it came first.
  bool first() { return settle(State::First); }
  // The other side: true when it came first.
  bool second() { return settle(State::Second); }

 private:
  enum class State { Open, First, Second };
  bool settle(State to) {
    State expected = State::Open;
    return state_.compare_exchange_strong(expected, to);
  }
  std::atomic<State> state_{State::Open};
};

template <class T>
gpointer hold(Done<T> done) {
  return new Done<T>(std::move(done));
}

template <class T>
bool answer(gpointer data, T value) {
  std::unique_ptr<Done<T>> done(static_cast<Done<T>*>(data));
  return (*done)(std::move(value));
}

// A data clear that answers after the worker stopped waiting is left as it is: it only removes, and its
// one caller, the closing of the window, goes on to destroy the window whatever the clear answered.
void on_data_cleared(GObject* source, GAsyncResult* result, gpointer data) {
  platform::GErrorHolder error;
  const gboolean ok =
      webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, error.out());
  (void)answer<util::Status>(data, ok ? util::Status{} : util::Status(util::fail(error.message())));
}

// One cookie being set: the worker's callback, the cookie, and the window's count of cookies set at its
// asking, to remove it again should it land after the worker stopped waiting (and so reported it not set),
// unless a newer one of the same name, domain and path has been asked for since: that one lands after it
// (WebKit sets them in order) and is never removed with it.
struct CookieCall {
  Done<util::Status> done;
  SoupCookie* cookie;
  std::shared_ptr<WebWindow*> site;
  std::string key;
  std::uint64_t serial = 0;
};

// What makes two cookies of the store the same cookie: name, domain (with the store's leading dot of a
// domain cookie) and path.
std::string cookie_key(SoupCookie* cookie) {
  const auto text = [](const char* part) { return std::string(part ? part : ""); };
  std::string key = text(soup_cookie_get_name(cookie));
  key += '\0';
  key += text(soup_cookie_get_domain(cookie));
  key += '\0';
  key += text(soup_cookie_get_path(cookie));
  return key;
}

void on_cookie_added(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CookieCall> call(static_cast<CookieCall*>(data));
  std::unique_ptr<SoupCookie, decltype(&soup_cookie_free)> cookie(call->cookie, &soup_cookie_free);
  auto* manager = WEBKIT_COOKIE_MANAGER(source);
  platform::GErrorHolder error;
  const gboolean ok = webkit_cookie_manager_add_cookie_finish(manager, result, error.out());
  const bool heard = call->done(ok ? util::Status{} : util::Status(util::fail(error.message())));
  bool overtaken = false;
  if (WebWindow* site = *call->site) {
    const auto sets = site->cookie_sets.find(call->key);
    if (sets != site->cookie_sets.end()) {
      overtaken = sets->second.newest != call->serial;
      if (--sets->second.under_way == 0) site->cookie_sets.erase(sets);
    }
  }
  // Reported not set, it is not kept: removed again as soon as it has landed, while it is the newest.
  if (!ok || heard || overtaken) return;
  webkit_cookie_manager_delete_cookie(manager, cookie.get(), nullptr, nullptr, nullptr);
}

void on_cookies_read(GObject* source, GAsyncResult* result, gpointer data) {
  platform::GErrorHolder error;
  GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, error.out());
  if (error) {
    std::string message = error.message();
    (void)answer<util::Result<std::vector<net::StoreCookie>>>(
        data, util::fail(message.empty() ? command::kWebCookiesUnavailable : message));
    return;
  }
  std::vector<net::StoreCookie> cookies;
  for (GList* item = list; item; item = item->next)
    cookies.push_back(store_cookie_from(static_cast<SoupCookie*>(item->data)));
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  (void)answer<util::Result<std::vector<net::StoreCookie>>>(data, std::move(cookies));
}

}  // namespace

ShellHandle::ShellHandle(app::WorkerPool* workers) : main_thread_(std::this_thread::get_id()), workers_(workers) {}

ShellHandle::~ShellHandle() {
  // Only tests end a handle; the program keeps its own to the end of the process.
  for (const std::string& label : web_window_labels()) {
    if (WebWindow* site = web_window(label)) gtk_widget_destroy(GTK_WIDGET(site->shell.window));
  }
}

void ShellHandle::run_on_main(std::function<void()> task) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void ShellHandle::run_in_background(std::function<void()> task) {
  if (workers_) {
    workers_->submit(std::move(task));
  } else {
    task();
  }
}

template <class T>
T ShellHandle::on_main(std::function<T()> work, T fallback, WhenLate late) {
  if (on_main_thread()) return work();
  auto call = std::make_shared<Settled>();  // first: started; second: given up on
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> result = promise->get_future();
  run_on_main([call, promise, late, work = std::move(work)] {
    if (call->first()) {
      promise->set_value(work());
    } else if (late == WhenLate::RunsLate) {
      (void)work();
    }
  });
  if (result.wait_for(main_thread_wait_.load()) == std::future_status::ready || !call->second()) return result.get();
  return fallback;
}

template <class T>
T ShellHandle::on_main_async(std::function<void(std::function<bool(T)>)> start, T fallback) {
  // The main thread cannot wait for its own answer.
  if (on_main_thread()) return fallback;
  auto call = std::make_shared<Settled>();     // first: started; second: given up on
  auto waiting = std::make_shared<Settled>();  // first: answered; second: no longer waited for
  auto started = std::make_shared<std::promise<void>>();
  auto promise = std::make_shared<std::promise<T>>();
  std::future<void> start_seen = started->get_future();
  std::future<T> result = promise->get_future();
  run_on_main([call, waiting, started, promise, start = std::move(start)] {
    if (!call->first()) return;
    started->set_value();
    start([waiting, promise](T value) {
      if (!waiting->first()) return false;
      promise->set_value(std::move(value));
      return true;
    });
  });
  if (start_seen.wait_for(main_thread_wait_.load()) != std::future_status::ready && call->second()) return fallback;
  // Started: WebKit carries it out and answers, within a bound of its own.
  if (result.wait_for(webkit_answer_wait_.load()) == std::future_status::ready || !waiting->second()) {
    return result.get();
  }
  return fallback;
}

util::Status ShellHandle::open_url(const std::string& url) {
  return on_main<util::Status>(
      [url] {
        GdkDisplay* display = gdk_display_get_default();
        GObjectPtr<GAppLaunchContext> context;
        if (display) context = adopt(G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)));
        return platform::launch_default_for_uri(url, context.get());
      },
      util::fail(kMainThreadBusy));
}

void ShellHandle::exit(int status) {
  run_on_main([this, status] { quit(status); });
}

void ShellHandle::quit(int status) {
  exit_status_ = status;
  if (!quitting_) {
    quitting_ = true;
    gtk_main_quit();
  }
}

ShellWindow* ShellHandle::window(const std::string& label) {
  if (main_window.window && main_window.label == label) return &main_window;
  if (WebWindow* site = web_window(label)) return &site->shell;
  return nullptr;
}

WebWindow* ShellHandle::web_window(const std::string& label) {
  auto it = web_windows_.find(label);
  return it == web_windows_.end() ? nullptr : it->second.get();
}

std::vector<std::string> ShellHandle::web_window_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, site] : web_windows_) labels.push_back(label);
  return labels;
}

void ShellHandle::forget_web_window(const std::string& label) { web_windows_.erase(label); }

bool ShellHandle::window_exists(const std::string& label) {
  // Unknown counts as there: a web window forgotten while it still exists could no longer be closed, and
  // its web data (the sites' cookies) would outlive the sign-out. The next window operation fails instead.
  return on_main<bool>([this, label] { return window(label) != nullptr; }, true);
}

util::Status ShellHandle::hide_window(const std::string& label) {
  return on_main<util::Status>(
      [this, label]() -> util::Status {
        ShellWindow* w = window(label);
        if (!w) return util::fail(kNoSuchWindow);
        gtk_widget_hide(GTK_WIDGET(w->window));
        return {};
      },
      util::fail(kMainThreadBusy));
}

util::Status ShellHandle::clear_window_data(const std::string& label) {
  return on_main_async<util::Status>(
      [this, label](Done<util::Status> done) {
        WebWindow* site = web_window(label);
        if (!site) {
          (void)done(util::fail(kNoSuchWindow));
          return;
        }
        webkit_website_data_manager_clear(site->data, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, on_data_cleared,
                                          hold<util::Status>(std::move(done)));
      },
      util::fail(kMainThreadBusy));
}

util::Status ShellHandle::destroy_window(const std::string& label) {
  // A window asked to go goes, late rather than never: a sign-out that found the main thread stalled has
  // reported the window not closed, and the previous account's pages must not stay.
  return on_main<util::Status>(
      [this, label]() -> util::Status {
        WebWindow* site = web_window(label);
        if (!site) return util::fail(kNoSuchWindow);
        gtk_widget_destroy(GTK_WIDGET(site->shell.window));  // its "destroy" handler forgets it
        return {};
      },
      util::fail(kMainThreadBusy), WhenLate::RunsLate);
}

util::Status ShellHandle::create_web_window(command::WebWindowOptions options) {
  return on_main<util::Status>(
      [this, options = std::move(options)]() mutable -> util::Status {
        if (window(options.label)) return util::fail("a window of that label exists");
        const std::string label = options.label;
        web_windows_.emplace(label, build_web_window(*this, std::move(options)));
        return {};
      },
      util::fail(kMainThreadBusy));
}

std::optional<std::string> ShellHandle::window_address(const std::string& label) {
  return on_main<std::optional<std::string>>(
      [this, label]() -> std::optional<std::string> {
        ShellWindow* w = window(label);
        if (!w) return std::nullopt;
        return w->info().url;
      },
      std::nullopt);
}

util::Status ShellHandle::navigate_window(const std::string& label, const std::string& address) {
  return on_main<util::Status>(
      [this, label, address]() -> util::Status {
        WebWindow* site = web_window(label);
        if (!site) return util::fail(kNoSuchWindow);
        return load_web_window_page(*site, address);
      },
      util::fail(kMainThreadBusy));
}

util::Status ShellHandle::show_window(const std::string& label) {
  return on_main<util::Status>(
      [this, label]() -> util::Status {
        ShellWindow* w = window(label);
        if (!w) return util::fail(kNoSuchWindow);
        gtk_widget_show_all(GTK_WIDGET(w->window));
        return {};
      },
      util::fail(kMainThreadBusy));
}

util::Status ShellHandle::focus_window(const std::string& label) {
  return on_main<util::Status>(
      [this, label]() -> util::Status {
        ShellWindow* w = window(label);
        if (!w) return util::fail(kNoSuchWindow);
        give_focus(*w);
        return {};
      },
      util::fail(kMainThreadBusy));
}

util::Status ShellHandle::evaluate_script(const std::string& label, const std::string& script) {
  return on_main<util::Status>(
      [this, label, script]() -> util::Status {
        WebWindow* site = web_window(label);
        if (!site) return util::fail(kNoSuchWindow);
        // The page's own world of the main frame; the answer is not waited for.
        webkit_web_view_evaluate_javascript(site->shell.view, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
        return {};
      },
      util::fail(kMainThreadBusy));
}

util::Status ShellHandle::set_window_cookie(const std::string& label, const net::StoreCookie& cookie) {
  return on_main_async<util::Status>(
      [this, label, cookie](Done<util::Status> done) {
        WebWindow* site = web_window(label);
        if (!site) {
          (void)done(util::fail(kNoSuchWindow));
          return;
        }
        SoupCookie* soup = soup_cookie_from(cookie);
        std::string key = cookie_key(soup);
        const std::uint64_t serial = ++site->cookie_serial;
        WebWindow::CookieSets& sets = site->cookie_sets[key];
        sets.newest = serial;
        ++sets.under_way;
        webkit_cookie_manager_add_cookie(webkit_website_data_manager_get_cookie_manager(site->data), soup, nullptr,
                                         on_cookie_added,
                                         new CookieCall{std::move(done), soup, site->self, std::move(key), serial});
      },
      util::fail(kMainThreadBusy));
}

util::Result<std::vector<net::StoreCookie>> ShellHandle::window_cookies(const std::string& label,
                                                                        const std::string& address) {
  using Cookies = util::Result<std::vector<net::StoreCookie>>;
  return on_main_async<Cookies>(
      [this, label, address](Done<Cookies> done) {
        WebWindow* site = web_window(label);
        if (!site) {
          (void)done(util::fail(command::kWebCookiesUnavailable));
          return;
        }
        webkit_cookie_manager_get_cookies(webkit_website_data_manager_get_cookie_manager(site->data), address.c_str(),
                                          nullptr, on_cookies_read, hold<Cookies>(std::move(done)));
      },
      util::fail(command::kWebCookiesUnavailable));
}

}  // namespace tessera::shell
