/*
 * Answers requests on the interface scheme from the embedded files in memory. serve looks a path
 * up only for interface addresses and maps an empty path or "/" to the main page. Anything else
 * gets a 404 with a plain-text body. Every answer, the 404 included, carries the context's served
 * policy.
 */
#include "tessera/shell/interface_scheme.h"

#include <string>

#include <libsoup/soup.h>

#include "tessera/app/origin_guard.h"
#include "tessera/platform/gobject_ptr.h"

namespace tessera::shell {

using platform::adopt;

namespace {

// The array keeps its terminating NUL; the answer sends sizeof - 1, which is the nine text bytes.
constexpr unsigned char kNotFound[] = "Not Found";

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& context = *static_cast<const AppContext*>(data);

  const EmbeddedFile* file = nullptr;
  if (app::is_interface_address(webkit_uri_scheme_request_get_uri(request))) {
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = raw_path && *raw_path ? raw_path : "/";
    // The root resolves to the configured page, so "/" serves "/index.html" when the page is
    // index.html.
    if (path == "/") path = "/" + context.main_window.page;
    file = find_interface_file(path);
  }

  const unsigned char* bytes = file ? file->data : kNotFound;
  const gssize size = file ? static_cast<gssize>(file->size) : static_cast<gssize>(sizeof kNotFound - 1);
  // The bytes are static: the stream borrows them.
  auto stream = adopt(g_memory_input_stream_new_from_data(bytes, size, nullptr));
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), size));
  const char* type = file ? content_type_for(file->path) : "text/plain";
  webkit_uri_scheme_response_set_status(response.get(), file ? 200 : 404, file ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response.get(), type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  // The policy goes on every answer, the 404 included, so nothing the scheme serves runs without
  // it.
  soup_message_headers_append(headers, "Content-Security-Policy", context.served_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_interface_scheme(WebKitWebContext* web_context, const AppContext& context) {
  // There is no destroy notify, so WebKit never frees the context, which is why it must outlive
  // the registration. The callback only reads it through the const_cast pointer.
  webkit_web_context_register_uri_scheme(web_context, app::kInterfaceScheme, serve, const_cast<AppContext*>(&context),
                                         nullptr);
  // Like a page served from localhost, the interface is a secure context.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, app::kInterfaceScheme);
  // The page's module script and style sheet are fetched in CORS mode from the same origin.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app::kInterfaceScheme);
}

}  // namespace tessera::shell
