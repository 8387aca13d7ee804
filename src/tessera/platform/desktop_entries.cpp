/*
 * Lists the XDG applications folders from the environment, collects from each one the .desktop
 * files whose desktop-file id starts with a prefix, and returns the entry with the lowest id that
 * GIO accepts as an application and that is not hidden. All folders feed one map through
 * collect_entries, so the path from the earlier folder is the one kept for an id.
 * launch_desktop_entry starts a chosen entry through GIO.
 */
#include "tessera/platform/desktop_entries.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cstdlib>
#include <map>
#include <string_view>
#include <system_error>

#include "tessera/platform/gobject_ptr.h"
#include "tessera/platform/home.h"

namespace tessera::platform {

namespace fs = std::filesystem;

namespace {

// Compares only the first prefix.size() bytes, each lowered with g_ascii_tolower, so
// "Org.Foo.desktop" matches "org.f"; an empty prefix matches every id.
bool has_prefix(std::string_view id, std::string_view prefix) {
  if (id.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (g_ascii_tolower(id[i]) != g_ascii_tolower(prefix[i])) return false;
  }
  return true;
}

// Desktop-file ids of the entries below one applications folder: the path below it with "/" turned
// into "-". The first folder that holds an id wins.
void collect_entries(const fs::path& folder, std::string_view prefix, std::map<std::string, fs::path>& found) {
  std::error_code ec;
  // Errors land in ec instead of throwing: a missing folder leaves ec set and the loop runs zero
  // times.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  // increment(ec) ends the walk at the first error and keeps what was collected so far.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".desktop") continue;
    // A file at applications/kde/foo.desktop gives "kde/foo.desktop" here, which becomes the id
    // "kde-foo.desktop".
    std::string id = path.lexically_relative(folder).string();
    for (char& c : id) {
      if (c == '/') c = '-';
    }
    if (!has_prefix(id, prefix)) continue;
    // emplace leaves an id that is already present untouched, which is how the earlier folder's
    // entry wins.
    found.emplace(std::move(id), path);
  }
}

std::vector<fs::path> split_dirs(const char* value, const char* fallback) {
  std::vector<fs::path> dirs;
  // An unset or empty variable uses the fallback; "/opt/share::rel" yields only /opt/share.
  std::string_view text = (value && *value) ? value : fallback;
  while (!text.empty()) {
    const auto colon = text.find(':');
    const std::string_view part = text.substr(0, colon);
    if (!part.empty() && part.front() == '/') dirs.emplace_back(part);  // relative entries are ignored
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  return dirs;
}

}  // namespace

std::vector<fs::path> desktop_entry_folders() {
  std::vector<fs::path> folders;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored in favour of the home folder.
  if (data_home && data_home[0] == '/') {
    folders.push_back(fs::path(data_home) / "applications");
  } else if (auto home = platform::home_dir()) {
    folders.push_back(*home / ".local" / "share" / "applications");
  }
  for (const auto& dir : split_dirs(std::getenv("XDG_DATA_DIRS"), "/usr/local/share/:/usr/share/")) {
    folders.push_back(dir / "applications");
  }
  return folders;
}

std::optional<fs::path> find_desktop_entry(std::string_view id_prefix) {
  std::map<std::string, fs::path> found;
  for (const auto& folder : desktop_entry_folders()) collect_entries(folder, id_prefix, found);
  // The map iterates in ascending byte order of id, so an entry GIO rejects, or one that is
  // hidden, passes on to the next id.
  for (const auto& [id, path] : found) {
    // GIO refuses entries that are no application or whose TryExec or Exec program is missing.
    GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(path.c_str()));
    if (!info) continue;
    if (!g_desktop_app_info_get_is_hidden(info.get())) return path;  // hidden: the entry is marked deleted
  }
  return std::nullopt;
}

util::Status launch_desktop_entry(const fs::path& entry) {
  GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(entry.c_str()));
  if (!info) return util::fail("not an application");
  GErrorHolder error;
  // No launch context and no files are passed; error frees itself when it goes out of scope.
  if (g_app_info_launch(G_APP_INFO(info.get()), nullptr, nullptr, error.out())) return {};
  return util::fail(error ? error.message() : std::string("launch failed"));
}

}  // namespace tessera::platform
