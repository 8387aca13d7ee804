// The yardstick of the start-up benchmark: a bare WebKitGTK window of the same size that loads the same
// embedded page under the same address, with nothing else around it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "tessera/shell/embedded_files.h"

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/") path = "/index.html";
  const tessera::shell::EmbeddedFile* file = tessera::shell::find_interface_file(path);
  if (!file) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(file->data, static_cast<gssize>(file->size), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(file->size),
                                   tessera::shell::content_type_for(file->path));
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "pathwell", serve, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "minimal");
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 780);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "pathwell://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
