// The application context: the main window's settings and the content policy, built in from the
// application record (app/app.json), together with the embedded interface files and the policy hashes of
// their scripts. Built once before the shell starts and read by the shell for the rest of the run; nothing
// of it comes from disk.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tessera/shell/embedded_files.h"
#include "tessera/util/result.h"

namespace tessera::shell {

// The main window: label, page, title and sizes from the record, every other setting as the shell
// applies it.
struct WindowConfig {
  std::string label;
  std::string page;  // path of the embedded page
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool focus_on_show = true;
  bool focusable = true;
  bool resizable = true;
  bool closable = true;
  bool decorations = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool on_all_workspaces = false;
  bool skip_taskbar = false;
  bool scripts_enabled = true;
};

struct AppContext {
  WindowConfig main_window;
  std::span<const EmbeddedFile> files;
  std::vector<std::string> script_hashes;  // one per embedded script file
  std::string served_policy;               // the built-in policy with the script hashes, sent with every answer
  const EmbeddedFile* window_icon = nullptr;
};

// Builds the context on a thread of its own with an 8 MiB stack and waits for it. The failure is the line
// the process writes before it ends.
util::Result<std::unique_ptr<AppContext>> create_app_context();

// "'sha256-<standard Base64 of the SHA-256 digest>'", the policy source that allows exactly that script.
std::string script_hash_source(const void* data, std::size_t size);

// The policy as served: the built-in text with `script_hashes` added to `script-src`.
std::string policy_with_script_hashes(const std::string& policy, const std::vector<std::string>& script_hashes);

}  // namespace tessera::shell
