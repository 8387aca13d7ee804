// The yardstick of the window benchmarks: a bare WebKitGTK window of the same size that loads the same
// embedded page under the same address, served the same way, with nothing else around it.
//
//   minimal-webkit-window [--echo] [--automation] [--light] [--set PROPERTY=VALUE]...
//                         [--cache-model=viewer|document-browser|web-browser] [--ephemeral]
//
// Without options every WebKit setting keeps its default. --light applies the program's own web view
// settings; the other setting options change one thing each, so that each can be measured alone: --set
// any property of WebKitSettings (a boolean, a number or an enumeration's nickname, e.g.
// --set hardware-acceleration-policy=never), the web context's cache model, or an ephemeral context.
// --echo adds a script-message handler "echo" that answers every message with its own text: the bare
// channel that the program's command round trip is compared with. --automation lets WebKitWebDriver drive
// the window (under the program's name, so that the same client drives both).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tessera/app/origin_guard.h"
#include "tessera/build_config.h"
#include "tessera/shell/app_context.h"
#include "tessera/shell/interface_scheme.h"
#include "tessera/shell/web_view_settings.h"

namespace {

struct Options {
  bool echo = false;
  bool automation = false;
  bool light = false;
  bool ephemeral = false;
  const char* cache_model = nullptr;
  std::vector<std::string> properties;  // PROPERTY=VALUE of WebKitSettings
};

const char* value_of(const char* arg, const char* name) {
  const std::size_t n = std::strlen(name);
  return std::strncmp(arg, name, n) == 0 && arg[n] == '=' ? arg + n + 1 : nullptr;
}

bool parse(int argc, char** argv, Options& out) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--echo") == 0) {
      out.echo = true;
    } else if (std::strcmp(a, "--automation") == 0) {
      out.automation = true;
    } else if (std::strcmp(a, "--light") == 0) {
      out.light = true;
    } else if (std::strcmp(a, "--ephemeral") == 0) {
      out.ephemeral = true;
    } else if (const char* v = value_of(a, "--cache-model")) {
      out.cache_model = v;
    } else if (std::strcmp(a, "--set") == 0 && i + 1 < argc) {
      out.properties.emplace_back(argv[++i]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", a);
      return false;
    }
  }
  return true;
}

bool set_property(WebKitSettings* settings, const std::string& assignment) {
  const auto eq = assignment.find('=');
  if (eq == std::string::npos) return false;
  const std::string name = assignment.substr(0, eq), value = assignment.substr(eq + 1);
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(settings), name.c_str());
  if (!spec) return false;
  GValue v = G_VALUE_INIT;
  g_value_init(&v, spec->value_type);
  if (G_IS_PARAM_SPEC_BOOLEAN(spec)) {
    g_value_set_boolean(&v, value == "true" || value == "1");
  } else if (G_IS_PARAM_SPEC_ENUM(spec)) {
    GEnumValue* e = g_enum_get_value_by_nick(G_PARAM_SPEC_ENUM(spec)->enum_class, value.c_str());
    if (!e) return false;
    g_value_set_enum(&v, e->value);
  } else if (G_IS_PARAM_SPEC_UINT(spec)) {
    g_value_set_uint(&v, static_cast<guint>(std::strtoul(value.c_str(), nullptr, 10)));
  } else {
    return false;
  }
  g_object_set_property(G_OBJECT(settings), name.c_str(), &v);
  g_value_unset(&v);
  return true;
}

bool apply_single_settings(const Options& o, WebKitWebContext* context, WebKitSettings* settings) {
  if (o.cache_model) {
    const std::string v = o.cache_model;
    webkit_web_context_set_cache_model(context, v == "viewer"             ? WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER
                                                : v == "document-browser" ? WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER
                                                                          : WEBKIT_CACHE_MODEL_WEB_BROWSER);
  }
  for (const std::string& p : o.properties) {
    if (!set_property(settings, p)) {
      std::fprintf(stderr, "cannot set %s\n", p.c_str());
      return false;
    }
  }
  return true;
}

// Answers with the message itself.
gboolean echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

GtkWidget* automation_view = nullptr;

GtkWidget* on_automation_create_web_view(WebKitAutomationSession*, gpointer) { return automation_view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, tessera::build::kProjectName);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) return 2;
  auto app = tessera::shell::create_app_context();
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  const tessera::shell::AppContext* page = app->release();
  gtk_init(&argc, &argv);

  WebKitWebContext* context = nullptr;
  if (options.ephemeral) {
    context = webkit_web_context_new_ephemeral();
  } else {
    context = webkit_web_context_new();
  }
  tessera::shell::register_interface_scheme(context, *page);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
  WebKitSettings* settings = webkit_settings_new();
  if (options.light) {
    tessera::shell::apply_web_view_settings(context, settings, tessera::shell::WebContent::EmbeddedInterface);
  }
  if (!apply_single_settings(options, context, settings)) return 2;

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  if (options.echo) {
    g_signal_connect(manager, "script-message-with-reply-received::echo", G_CALLBACK(echo), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "echo", nullptr);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "minimal");
  gtk_window_set_default_size(GTK_WINDOW(window), page->main_window.width, page->main_window.height);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                            "user-content-manager", manager, "is-controlled-by-automation",
                                            options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(manager);
  automation_view = view;
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(
      WEBKIT_WEB_VIEW(view),
      (std::string(tessera::app::kInterfaceScheme) + "://" + tessera::app::kInterfaceHost + "/").c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
