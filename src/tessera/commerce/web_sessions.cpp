/*
 * Creates and removes each web window's data folder under the home's web-sessions folder, always
 * addressed by a strict lower-case UUID so that no other text becomes a path step. Creation first
 * checks the path for reparse points, then opens the parent through open_private_folder, creating
 * it, and makes the last step with mkdirat relative to that open descriptor. Removal works through
 * the same descriptor. remove_stale_web_sessions holds the web-window lock, takes the open
 * window's UUID from its label and removes every other UUID-named entry.
 */
#include "tessera/commerce/web_sessions.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "tessera/commerce/web_window_record.h"
#include "tessera/platform/home.h"
#include "tessera/platform/link_guard.h"
#include "tessera/platform/private_folder.h"
#include "tessera/util/uuid.h"

namespace tessera::commerce {

namespace {

// A window label minus this prefix is the UUID that names its folder.
constexpr std::string_view kLabelPrefix = "commerce-";

// ".kovo-assistant/web-sessions", relative to the home folder.
std::filesystem::path web_sessions_folder() {
  return std::filesystem::path(platform::kAssistantFolderName) / "web-sessions";
}

// Whether `name` is a folder name of ours: a version-4 UUID, lower-case and hyphenated.
bool is_web_session_name(std::string_view name) {
  const auto uuid = util::normalize_uuid(name);
  // The name must equal its own normalized form, so upper case or other spellings are refused. The
  // index reads run only after that match. Index 14 is the version digit and 19 the variant digit
  // of the hyphenated form.
  return uuid && *uuid == name && name[14] == '4' && std::string_view("89ab").find(name[19]) != std::string_view::npos;
}

}  // namespace

util::Result<std::filesystem::path> create_web_session_folder(const std::filesystem::path& home,
                                                              std::string_view uuid) {
  if (!is_web_session_name(uuid)) return util::fail("not a session folder name");
  const std::filesystem::path path = home / web_sessions_folder() / std::string(uuid);
  if (auto guard = platform::check_no_reparse_points(path); !guard) return util::fail(guard.error());
  auto parent = platform::open_private_folder(home, web_sessions_folder(), true);
  if (!parent) return util::fail("web-sessions folder not usable");
  // Made relative to the opened parent, so the last step cannot be redirected. This fails if the
  // folder already exists.
  if (::mkdirat(parent->get(), std::string(uuid).c_str(), 0700) != 0) return util::fail("session folder not created");
  return path;
}

bool remove_web_session_folder(const std::filesystem::path& home, std::string_view uuid) {
  if (!is_web_session_name(uuid)) return false;
  auto parent = platform::open_private_folder(home, web_sessions_folder(), false);
  if (!parent) {
    struct stat st {};
    // An unopenable parent counts as success only when the web-sessions path is absent; lstat does
    // not follow a final link. Any other reason reports failure.
    return ::lstat((home / web_sessions_folder()).c_str(), &st) != 0 && errno == ENOENT;
  }
  return platform::remove_entry_tree(parent->get(), std::string(uuid));
}

void remove_stale_web_sessions(CommerceState& state, const std::filesystem::path& home) {
  auto slot = state.web_window.lock();
  // When the lock cannot be had, nothing is removed.
  if (!slot) return;
  std::string open_window;
  // A label without the prefix leaves open_window empty. Empty never equals a UUID name, so every
  // session folder is then removed.
  if (const auto& record = **slot; record && record->label.starts_with(kLabelPrefix)) {
    open_window = record->label.substr(kLabelPrefix.size());
  }
  auto parent = platform::open_private_folder(home, web_sessions_folder(), false);
  if (!parent) return;
  for (const std::string& name : platform::folder_entries(parent->get())) {
    // Entries that are not UUID-named are left alone, and removal failures are ignored.
    if (name != open_window && is_web_session_name(name)) (void)platform::remove_entry_tree(parent->get(), name);
  }
}

}  // namespace tessera::commerce
