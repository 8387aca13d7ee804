#include "tessera/shell/shell_window.h"

#include <string>

#include "tessera/app/origin_guard.h"
#include "tessera/shell/web_view_settings.h"

// Last: Xlib defines `Status` as a macro, which would rewrite util::Status in the headers above.
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace tessera::shell {

command::WindowInfo ShellWindow::info() const {
  command::WindowInfo out;
  out.label = label;
  if (view) {
    if (const char* uri = webkit_web_view_get_uri(view)) out.url = uri;
  }
  return out;
}

namespace {

// The main window stays on the interface's origin: a navigation anywhere else (another scheme or host,
// about:blank, a data address) is refused in every frame, and no page may open new windows. This keeps
// the address the guard reads trustworthy.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      if (uri && app::is_interface_address(uri)) return FALSE;  // the default: go ahead
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void build_main_window(ShellWindow& out, const WindowConfig& wc, const MainWindowOptions& options) {
  out.label = wc.label;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  out.window = GTK_WINDOW(window);
  gtk_window_set_title(out.window, wc.title.c_str());
  gtk_window_set_default_size(out.window, wc.width, wc.height);
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  gtk_window_set_geometry_hints(out.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(out.window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(out.window, wc.resizable);
  gtk_window_set_decorated(out.window, wc.decorations);
  gtk_window_set_deletable(out.window, wc.closable);
  gtk_window_set_accept_focus(out.window, wc.focusable);
  gtk_window_set_focus_on_map(out.window, wc.focus_on_show);
  gtk_window_set_skip_taskbar_hint(out.window, wc.skip_taskbar);
  gtk_window_set_keep_above(out.window, wc.always_on_top);
  gtk_window_set_keep_below(out.window, wc.always_on_bottom);
  gtk_window_set_type_hint(out.window, GDK_WINDOW_TYPE_HINT_NORMAL);
  if (wc.fullscreen) gtk_window_fullscreen(out.window);
  if (wc.maximized) gtk_window_maximize(out.window);
  if (wc.on_all_workspaces) gtk_window_stick(out.window);

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  apply_web_view_settings(options.web_context, settings, WebContent::EmbeddedInterface);
  webkit_settings_set_enable_javascript(settings, wc.scripts_enabled);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", options.web_context,
                                            "user-content-manager", manager, "settings", settings,
                                            "is-controlled-by-automation", options.controlled_by_automation, nullptr));
  g_object_unref(settings);
  g_object_unref(manager);  // the view keeps it
  out.view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
}

void bring_to_front(ShellWindow& window) {
  if (!window.window) return;
  gtk_widget_show_all(GTK_WIDGET(window.window));
  give_focus(window);
}

void give_focus(ShellWindow& window) {
  if (!window.window) return;
  GtkWidget* widget = GTK_WIDGET(window.window);
  gtk_window_deiconify(window.window);
  guint32 timestamp = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  // A hand-over comes without a user event: ask the X server for the time so the window manager accepts
  // the activation as current.
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) timestamp = gdk_x11_get_server_time(gdk_window);
#endif
  gtk_window_present_with_time(window.window, timestamp);
}

}  // namespace tessera::shell
