#include "tessera/shell/app_context.h"

#include <pthread.h>

#include <cstring>
#include <utility>

namespace tessera::shell {

namespace {

constexpr std::size_t kContextStackSize = 8u * 1024u * 1024u;
constexpr std::size_t kWindowIconBytes = 32u * 32u * 4u;

util::Result<std::unique_ptr<AppContext>> build_context() {
  auto context = std::make_unique<AppContext>();
  context->config = &app::app_config();
  context->files = interface_files();
  if (!find_interface_file("/" + context->config->main_window.page)) {
    return util::fail("failed to build the application context: the interface page is missing");
  }
  for (const EmbeddedFile& file : context->files) {
    if (file.path.ends_with(".js") || file.path.ends_with(".mjs")) {
      context->script_hashes.push_back(app::script_hash_source(file.data, file.size));
    }
  }
  context->served_policy =
      app::policy_with_script_hashes(context->config->content_security_policy, context->script_hashes);
  auto icons = window_icon_files();
  if (icons.size() != 1 || icons[0].size != kWindowIconBytes) {
    return util::fail("failed to build the application context: the window icon is not 32x32 RGBA");
  }
  context->window_icon = &icons[0];
  return context;
}

void* context_thread(void* out) {
  auto* result = static_cast<std::unique_ptr<util::Result<std::unique_ptr<AppContext>>>*>(out);
  *result = std::make_unique<util::Result<std::unique_ptr<AppContext>>>(build_context());
  return nullptr;
}

}  // namespace

util::Result<std::unique_ptr<AppContext>> create_app_context() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackSize);
  std::unique_ptr<util::Result<std::unique_ptr<AppContext>>> built;
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, context_thread, &built);
  pthread_attr_destroy(&attr);
  if (rc != 0) return util::fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!built) return util::fail("failed to build the application context");
  return std::move(*built);
}

}  // namespace tessera::shell
