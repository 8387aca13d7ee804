// The built-in application configuration: identity, the main window, the content security policy, the
// updater settings and the icons. Built once at start-up and read by the shell for the rest of the run;
// nothing of it comes from disk.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace tessera::app {

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
};

struct WindowConfig {
  std::string label;
  std::string page;   // path of the embedded page
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  // Every other setting of the window, as the shell applies it.
  bool visible = true;
  bool focus_on_show = true;
  bool focusable = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool on_all_workspaces = false;
  bool skip_taskbar = false;
  bool private_browsing = false;
  bool scripts_enabled = true;
  bool file_drop = true;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;        // Base64 of the whole minisign public-key file
  std::string install_mode;  // "passive"
};

struct AppConfig {
  std::string product_name;
  SemanticVersion version;
  std::string version_text;
  std::string description;
  std::string project_name;
  std::string identifier;
  WindowConfig main_window;
  std::string content_security_policy;  // without the script hashes, which come with the embedded files
  UpdaterConfig updater;
  std::vector<std::string> packaging_icons;
};

// The record, built on first use and never changed afterwards.
const AppConfig& app_config();

// The update manifest address: https, the maker's web site, "/downloads/assistant/latest.json".
std::string update_manifest_address();

// "'sha256-<standard Base64 of the SHA-256 digest>'", the policy source that allows exactly that script.
std::string script_hash_source(const void* data, std::size_t size);

// The policy as served: the built-in text with `script_hashes` added to `script-src`.
std::string policy_with_script_hashes(const std::string& policy, const std::vector<std::string>& script_hashes);

}  // namespace tessera::app
