#include "tessera/shell/shell_app.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "tessera/app/app_state.h"
#include "tessera/app/dispatcher.h"
#include "tessera/app/origin_guard.h"
#include "tessera/app/worker_pool.h"
#include "tessera/build_config.h"
#include "tessera/shell/app_context.h"
#include "tessera/shell/command_channel.h"
#include "tessera/shell/interface_scheme.h"
#include "tessera/shell/shell_handle.h"
#include "tessera/shell/shell_messages.h"
#include "tessera/shell/shell_window.h"
#include "tessera/shell/single_instance.h"

namespace tessera::shell {

namespace {

// The second-instance answer: the main window comes to the front.
void focus_main_window(ShellHandle& app) {
  if (ShellWindow* main = app.window(build::kMainWindowLabel)) bring_to_front(*main);
}

void exit_on_main_window_destroyed(GtkWidget*, gpointer data) {
  auto* app = static_cast<ShellHandle*>(data);
  app->main_window.window = nullptr;
  app->main_window.view = nullptr;
  app->quit(0);
}

void set_default_icon(const AppContext& context) {
  const EmbeddedFile* icon = context.window_icon;
  GBytes* bytes = g_bytes_new_static(icon->data, icon->size);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
  g_bytes_unref(bytes);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
}

#ifdef PATHWELL_TESTING
// Test builds only: WebKitWebDriver starts the program with this switch and drives the main window.
constexpr const char* kAutomationSwitch = "--automation";

GtkWidget* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<ShellHandle*>(data);
  return app->main_window.view ? GTK_WIDGET(app->main_window.view) : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, build::kProjectName);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}
#endif

}  // namespace

util::Result<int> run(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  bool automation = false;
#ifdef PATHWELL_TESTING
  for (const std::string& a : args) automation = automation || a == kAutomationSwitch;
#endif

  // The context is built before the shell starts, as the configuration and the embedded files are
  // independent of the display.
  auto context = create_app_context();
  if (!context) return util::fail(context.error());

  // The program name decides where WebKit keeps the main window's web data and the window class.
  g_set_prgname(build::kProjectName);
  g_set_application_name(build::kProductName);
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = gdk_get_display_arg_name();
    if (!display) display = g_getenv("DISPLAY");
    return util::fail(std::string(kStartupFailed) + "cannot open display: " + (display ? display : "(none)"));
  }

  auto instance = SingleInstance::claim(build::kAppId, args);
  if (!instance) return util::fail(std::string(kStartupFailed) + instance.error());
  if (!*instance) return 0;  // handed over to the running instance

  // Everything below lives until the process ends; the process ends without tearing it down, so that
  // a command still running on a worker never sees it go away.
  auto* pool = new app::WorkerPool();
  auto app = std::make_shared<ShellHandle>(pool);
  auto* state = new app::AppState(app);
  auto* dispatcher = new app::Dispatcher(*state, *pool);
  // The only instance now: what earlier runs left behind goes, off the main thread.
  pool->submit([state] { app::remove_leftovers(*state); });
  const AppContext* ctx = context->release();

  // The arguments and working folder of the later start are not used.
  (*instance)->listen([app](const std::vector<std::string>&, const std::string&) { focus_main_window(*app); });
  (void)instance->release();

  WebKitWebContext* web_context = webkit_web_context_new();
  register_interface_scheme(web_context, *ctx);
#ifdef PATHWELL_TESTING
  if (automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), app.get());
  }
#endif

  set_default_icon(*ctx);
  MainWindowOptions options;
  options.web_context = web_context;
  options.controlled_by_automation = automation;
  build_main_window(app->main_window, ctx->main_window, options);
  attach_command_channel(webkit_web_view_get_user_content_manager(app->main_window.view), app->main_window,
                         *dispatcher);
  g_signal_connect(app->main_window.window, "destroy", G_CALLBACK(exit_on_main_window_destroyed), app.get());

  webkit_web_view_load_uri(app->main_window.view,
                           (std::string(app::kInterfaceScheme) + "://" + app::kInterfaceHost + "/").c_str());
  gtk_widget_show_all(GTK_WIDGET(app->main_window.window));

  gtk_main();
  return app->exit_status();
}

}  // namespace tessera::shell
