/*
 * Builds the application context once, off the main thread. create_app_context runs build_context
 * on a thread with an 8 MiB stack and joins it before reading the outcome. build_context fills the
 * main window from the build settings and takes the embedded files. It fails when the main page or
 * a single 32×32 RGBA icon is missing, and it hashes every .js and .mjs file so their hashes can
 * be added to the served policy's script-src.
 */
#include "tessera/shell/app_context.h"

#include <pthread.h>

#include <sodium.h>

#include <cstring>
#include <utility>

#include "tessera/build_config.h"

namespace tessera::shell {

namespace {

constexpr std::size_t kContextStackSize = 8u * 1024u * 1024u;
// 32 × 32 pixels × 4 bytes of RGBA is 4096 bytes, and the one icon must be exactly this size.
constexpr std::size_t kWindowIconBytes = 32u * 32u * 4u;

WindowConfig main_window_config() {
  WindowConfig w;
  w.label = build::kMainWindowLabel;
  w.page = "index.html";
  w.title = build::kProductName;
  w.width = build::kWindowWidth;
  w.height = build::kWindowHeight;
  w.min_width = build::kWindowMinWidth;
  w.min_height = build::kWindowMinHeight;
  return w;
}

util::Result<std::unique_ptr<AppContext>> build_context() {
  auto context = std::make_unique<AppContext>();
  context->main_window = main_window_config();
  context->files = interface_files();
  // Embedded paths carry a leading slash, so a page of "index.html" is looked up as "/index.html".
  if (!find_interface_file("/" + context->main_window.page)) {
    return util::fail("failed to build the application context: the interface page is missing");
  }
  for (const EmbeddedFile& file : context->files) {
    if (file.path.ends_with(".js") || file.path.ends_with(".mjs")) {
      context->script_hashes.push_back(script_hash_source(file.data, file.size));
    }
  }
  context->served_policy = policy_with_script_hashes(build::kContentSecurityPolicy, context->script_hashes);
  auto icons = window_icon_files();
  if (icons.size() != 1 || icons[0].size != kWindowIconBytes) {
    return util::fail("failed to build the application context: the window icon is not 32x32 RGBA");
  }
  context->window_icon = &icons[0];
  return context;
}

void* context_thread(void* out) {
  // out points at create_app_context's local holder. The thread writes it before returning, and
  // the caller reads it only after pthread_join.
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

std::string script_hash_source(const void* data, std::size_t size) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, static_cast<const unsigned char*>(data), size);
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  // The buffer size includes the terminating NUL; a 32-byte digest encodes to 44 characters with
  // padding.
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

std::string policy_with_script_hashes(const std::string& policy, const std::vector<std::string>& script_hashes) {
  if (script_hashes.empty()) return policy;
  std::string extra;
  for (const std::string& h : script_hashes) extra += " " + h;
  const std::string directive = "script-src ";
  std::size_t at = policy.find(directive);
  // Without a script-src directive the policy is served unchanged and the hashes are not added.
  if (at == std::string::npos) return policy;
  std::size_t end = policy.find(';', at);
  if (end == std::string::npos) end = policy.size();
  std::string out = policy;
  // The hashes go at the end of the directive, before its ';' or at the end of the text:
  // "script-src 'self'; img-src *" with one hash H becomes "script-src 'self' H; img-src *".
  out.insert(end, extra);
  return out;
}

}  // namespace tessera::shell
