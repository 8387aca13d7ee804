/*
 * Finds Codex's config.toml and auth.json and the assistant's own folder under the home folder. It
 * reads them through the link guard with a size cap and a UTF-8 check, and writes through the
 * guard followed by an atomic replacement. The restore record (Backup) is turned to and from JSON.
 * Its hashes let config_conflicts and auth_is_assistants tell whether the current files are still
 * the assistant's. Copies of files that another program changed, and the original octal mode of
 * config.toml, are kept under the record's folder. read_codex_status joins the config's TOML, the
 * record and the auto-config marker into the flags that the status command answers.
 */
#include "tessera/codex/codex_files.h"

#include "tessera/codex/codex_leftovers.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "tessera/codex/toml_edit.h"
#include "tessera/platform/atomic_write.h"
#include "tessera/platform/home.h"
#include "tessera/platform/link_guard.h"
#include "tessera/platform/path_text.h"
#include "tessera/platform/regular_file.h"
#include "tessera/util/digest.h"
#include "tessera/util/json_text.h"
#include "tessera/util/strict_json.h"
#include "tessera/util/utf8.h"
#include "tessera/util/uuid.h"

namespace tessera::codex {

namespace fs = std::filesystem;
namespace {

using nlohmann::ordered_json;

// Far above any real Codex file or record; only stops a runaway file from being read into memory.
constexpr std::size_t kMaxReadBytes = 64u << 20;

// The link guard runs first, so a path through a link fails with the guard's own message. Anything
// read_regular_file refuses, and any text that is not UTF-8, gets the caller's `failure` message
// instead. A file that is not there comes back as an empty optional, not as an error.
util::Result<std::optional<std::string>> read_text_file(const fs::path& path, const char* failure) {
  if (auto guard = platform::check_no_reparse_points(path); !guard) return util::fail(guard.error());
  auto bytes = platform::read_regular_file(path, kMaxReadBytes);
  if (!bytes) return util::fail(failure);
  // Only a file that exists is checked for UTF-8; an empty optional passes through unchanged and
  // means "no file".
  if (*bytes && !util::is_valid_utf8(**bytes)) return util::fail(failure);
  return std::move(*bytes);
}

// The id names a folder under backups/: only the lower-case hyphenated UUID form the assistant writes.
bool is_record_id(std::string_view id) { return util::normalize_uuid(id) == id; }

// Absent text becomes JSON null, so the record keeps "no file" apart from an empty file: an empty
// file is stored as "" and a missing one as null.
ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// ordered_json keeps insertion order, so the record always lists its keys in this order.
// deserialize_backup looks keys up by name, so the order only shapes how the file looks.
ordered_json backup_json(const Backup& b) {
  ordered_json j = ordered_json::object();
  j["id"] = b.id;
  j["original"] = optional_text(b.original);
  j["installed_hash"] = b.installed_hash;
  j["previous_hash"] = optional_text(b.previous_hash);
  j["auth_captured"] = b.auth_captured;
  j["original_auth"] = optional_text(b.original_auth);
  j["installed_auth_hash"] = optional_text(b.installed_auth_hash);
  j["previous_auth_hash"] = optional_text(b.previous_auth_hash);
  return j;
}

// An indent of -1 gives one compact line and 2 gives indented text; any failure from dump_json
// becomes kBackupFailed.
util::Result<std::string> dump(const ordered_json& j, int indent) {
  auto text = util::dump_json(j, indent);
  if (!text) return util::fail(kBackupFailed);
  return text;
}

// Returns false only for a key that is present with a type other than string or null. A missing or
// null key leaves `out` untouched, so it stays nullopt in a fresh Backup. For example,
// {"original": 5} is refused, while {"original": null} is accepted with no text.
bool read_optional_text(const ordered_json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Clamped at 0, so a clock set before the epoch gives 0 instead of wrapping to a huge unsigned
// value.
std::uint64_t unix_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

fs::path codex_config_path(const fs::path& home) { return home / ".codex" / "config.toml"; }
fs::path codex_auth_path(const fs::path& home) { return home / ".codex" / "auth.json"; }
fs::path active_backup_path(const fs::path& home) {
  return home / platform::kAssistantFolderName / "active-backup.json";
}
fs::path auto_config_marker_path(const fs::path& home) {
  return home / platform::kAssistantFolderName / "auto-config.done";
}
// The id is added as one path element without any checks here; a record read from disk has already
// passed is_record_id in deserialize_backup.
fs::path backup_dir(const fs::path& home, std::string_view id) {
  return home / platform::kAssistantFolderName / "backups" / fs::path(id);
}

// Checks in this order: the parse and the object type, then the presence and string type of id and
// installed_hash, then the id's form, then the type of auth_captured, then each optional text.
// Every refusal gives kBackupCorrupt. A record that lacks auth_captured gets false.
util::Result<Backup> deserialize_backup(std::string_view text) {
  auto parsed = util::parse_json_strict(text, util::kMaxOutsideJsonDepth);
  if (!parsed || !parsed->is_object()) return util::fail(kBackupCorrupt);
  const ordered_json& j = *parsed;
  Backup b;
  auto id = j.find("id");
  auto installed = j.find("installed_hash");
  if (id == j.end() || !id->is_string() || installed == j.end() || !installed->is_string()) {
    return util::fail(kBackupCorrupt);
  }
  b.id = id->get<std::string>();
  b.installed_hash = installed->get<std::string>();
  if (!is_record_id(b.id)) return util::fail(kBackupCorrupt);
  if (auto captured = j.find("auth_captured"); captured != j.end()) {
    if (!captured->is_boolean()) return util::fail(kBackupCorrupt);
    b.auth_captured = captured->get<bool>();
  }
  // The || chain stops at the first key of the wrong type; the fields already read are dropped
  // along with b.
  if (!read_optional_text(j, "original", b.original) || !read_optional_text(j, "previous_hash", b.previous_hash) ||
      !read_optional_text(j, "original_auth", b.original_auth) ||
      !read_optional_text(j, "installed_auth_hash", b.installed_auth_hash) ||
      !read_optional_text(j, "previous_auth_hash", b.previous_auth_hash)) {
    return util::fail(kBackupCorrupt);
  }
  return b;
}

util::Result<std::string> serialize_backup(const Backup& backup) { return dump(backup_json(backup), -1); }
util::Result<std::string> serialize_backup_pretty(const Backup& backup) { return dump(backup_json(backup), 2); }

util::Result<std::optional<std::string>> read_codex_config(const fs::path& home) {
  return read_text_file(codex_config_path(home), kReadConfigFailed);
}

util::Result<std::optional<std::string>> read_codex_auth(const fs::path& home) {
  return read_text_file(codex_auth_path(home), kReadAuthFailed);
}

// Three outcomes. No file gives an empty optional, meaning no record. A failed read gives the
// guard's message or kReadBackupFailed. A file that will not parse gives kBackupCorrupt, so a
// damaged record is an error, never the same as "no record".
util::Result<std::optional<Backup>> read_active_backup(const fs::path& home) {
  auto text = read_text_file(active_backup_path(home), kReadBackupFailed);
  if (!text) return util::fail(std::move(text).error());
  if (!*text) return std::optional<Backup>{};
  auto backup = deserialize_backup(**text);
  if (!backup) return util::fail(std::move(backup).error());
  return std::optional<Backup>(std::move(*backup));
}

namespace {

template <class How>
util::Status guarded_write(const fs::path& path, std::string_view bytes, How how) {
  // The guard runs before anything is created or replaced. `how` is either a FileAccess or a
  // mode_t, and it selects the matching write_file_atomically overload.
  if (auto guard = platform::check_no_reparse_points(path); !guard) return guard;
  if (!platform::write_file_atomically(path, bytes, how)) return util::fail(kWriteFailed);
  return {};
}

// Holds the permissions of the original config.toml as octal digits followed by a newline, in
// backups/<id>/.
constexpr const char* kConfigModeFile = "config-mode";

}  // namespace

util::Status write_config_file(const fs::path& path, std::string_view bytes, platform::FileAccess access) {
  return guarded_write(path, bytes, access);
}

util::Status write_config_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  return guarded_write(path, bytes, mode);
}

util::Status write_record_file(const fs::path& path, std::string_view bytes) {
  return guarded_write(path, bytes, platform::FileAccess::OwnerOnly);
}

util::Status keep_original_config_mode(const fs::path& home, std::string_view id) {
  struct stat st {};
  // lstat does not follow a link. A missing config.toml, or a link or anything else that is not a
  // regular file, writes nothing and still succeeds, so original_config_mode later finds none.
  if (::lstat(codex_config_path(home).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  char text[8];
  // For example, st_mode 0100644 masked with 0777 gives 0644 and the text "644\n", so n is 4. The
  // buffer of 8 holds even "777\n" plus the terminator, and the terminator is left out of the
  // write.
  const int n = std::snprintf(text, sizeof text, "%o\n", static_cast<unsigned>(st.st_mode & 0777));
  return write_record_file(backup_dir(home, id) / kConfigModeFile, std::string_view(text, static_cast<std::size_t>(n)));
}

std::optional<mode_t> original_config_mode(const fs::path& home, std::string_view id) {
  auto text = read_text_file(backup_dir(home, id) / kConfigModeFile, kReadBackupFailed);
  // Accepts at most 4 bytes ending in a newline, which is up to three octal digits. A missing
  // file, a read failure or any other shape gives none rather than an error.
  if (!text || !*text || (*text)->empty() || (*text)->size() > 4 || (*text)->back() != '\n') return std::nullopt;
  unsigned mode = 0;
  // For "644\n": 6 gives 6, 4 gives 52, 4 gives 420, which is 0644. A text of only "\n" has no
  // digits and yields mode 0.
  for (char c : std::string_view(**text).substr(0, (*text)->size() - 1)) {
    if (c < '0' || c > '7') return std::nullopt;
    mode = mode * 8 + static_cast<unsigned>(c - '0');
  }
  return static_cast<mode_t>(mode);
}

void remove_interrupted_writes(const fs::path& home) {
  const std::string_view codex_files[] = {"config.toml", "auth.json"};
  // In .codex the sweep is limited to the temp files of these two names, because the folder holds
  // other programs' files too.
  platform::remove_stale_temp_files(codex_config_path(home).parent_path(), codex_files);
  // The assistant's folder and its record folders hold only what the assistant writes.
  const fs::path own = active_backup_path(home).parent_path();
  platform::remove_stale_temp_files(own);
  std::error_code ec;
  // The error_code form means a missing backups folder, or an entry that cannot be read, ends the
  // loop instead of throwing.
  for (fs::directory_iterator it(own / "backups", ec), end; !ec && it != end; it.increment(ec)) {
    // is_directory follows links, so the !is_symlink check keeps the sweep from following a linked
    // entry out of backups/.
    if (it->is_directory(ec) && !it->is_symlink(ec)) platform::remove_stale_temp_files(it->path());
  }
}

namespace {

// Maps the outcome of removing one of the files to kFileIoFailed.
util::Status config_io_error(const std::error_code& removal) {
  if (removal) return util::fail(kFileIoFailed);
  return {};
}

}  // namespace

util::Status remove_config_file(const fs::path& path) {
  std::error_code ec;
  // With an error_code, fs::remove reports a missing file as no error, so only a real failure maps
  // to kFileIoFailed.
  fs::remove(path, ec);
  return config_io_error(ec);
}

std::optional<std::string> optional_sha256_hex(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return util::sha256_hex(*text);
}

bool config_conflicts(const std::optional<std::string>& current, const Backup& backup) {
  const auto hash = optional_sha256_hex(current);
  // installed_hash is always a string, so a config that is absent now can never match it here.
  if (hash && *hash == backup.installed_hash) return false;
  // Two absent values compare equal, so a config that is missing now is no conflict when it was
  // also missing just before the latest apply.
  if (hash == backup.previous_hash) return false;
  // This compares the full text, not a hash; an absent config also matches a record whose original
  // is absent.
  if (current == backup.original) return false;
  return true;
}

namespace {

// backups/<id>/<prefix><ms><suffix>; two copies in one millisecond share a name, the later one stays.
util::Status save_external_copy(const fs::path& home, std::string_view id, const std::optional<std::string>& current,
                                std::string_view prefix, std::string_view suffix) {
  // No current file means there is nothing to copy, and that counts as success.
  if (!current) return {};
  // For example, prefix "external-", a time of 123456 ms and suffix ".toml" give
  // "external-123456.toml".
  const auto name = std::string(prefix) + std::to_string(unix_millis()) + std::string(suffix);
  return write_record_file(backup_dir(home, id) / name, *current);
}

}  // namespace

util::Status save_external_config(const fs::path& home, std::string_view id,
                                  const std::optional<std::string>& current) {
  return save_external_copy(home, id, current, "external-", ".toml");
}

bool auth_is_assistants(const std::optional<std::string>& current, const Backup& backup) {
  const auto hash = optional_sha256_hex(current);
  // The first comparison treats two absent values as equal. The second requires a hash, so a
  // missing auth.json never matches a record that has no previous_auth_hash.
  return hash == backup.installed_auth_hash || (hash && hash == backup.previous_auth_hash);
}

util::Status save_external_auth(const fs::path& home, std::string_view id, const std::optional<std::string>& current) {
  return save_external_copy(home, id, current, "external-auth-", ".json");
}

bool mentions_assistant_dir(std::string_view text) {
  // A plain substring search: the folder name anywhere in the text, such as inside a path, counts.
  return text.find(platform::kAssistantFolderName) != std::string_view::npos;
}

std::string backup_id_or_new(const std::optional<std::string>& id) {
  // A given id is returned unchanged; only when none is given is a new v4 UUID made.
  if (id) return *id;
  auto made = util::new_uuid_v4();
  if (!made) std::abort();  // libsodium cannot work at all: nothing sensible is left to do
  return *made;
}

std::optional<std::string> take_backup_original(const std::optional<Backup>& backup) {
  if (!backup) return std::nullopt;
  return backup->original;
}

std::string backup_failed_error() { return kBackupFailed; }

// Keys are camelCase for the JSON answer, and an absent model becomes null.
ordered_json codex_status_to_json(const CodexStatus& s) {
  ordered_json j = ordered_json::object();
  j["configured"] = s.configured;
  j["canRestore"] = s.can_restore;
  j["conflict"] = s.conflict;
  j["path"] = s.path;
  j["model"] = optional_text(s.model);
  j["foreignProvider"] = s.foreign_provider;
  j["autoEligible"] = s.auto_eligible;
  return j;
}

// A failed read of the config or the record fails the whole status. A config that is not valid
// TOML does not; it only leaves document empty.
util::Result<CodexStatus> read_codex_status(const fs::path& home) {
  auto config = read_codex_config(home);
  if (!config) return util::fail(std::move(config).error());
  auto backup = read_active_backup(home);
  if (!backup) return util::fail(std::move(backup).error());

  // A missing config is parsed as empty text, so it yields no provider and no model rather than an
  // error.
  const auto document = parse_toml(config->value_or(std::string()));
  const toml::node* provider = document ? document->get("model_provider") : nullptr;
  const auto* provider_text = provider ? provider->as_string() : nullptr;
  const toml::node* model = document ? document->get("model") : nullptr;

  CodexStatus status;
  // Only a model_provider that is a string equal to kProviderId counts as configured; a value of
  // any other type does not.
  status.configured = provider_text && provider_text->get() == kProviderId;
  status.can_restore = backup->has_value();
  status.conflict = backup->has_value() && config_conflicts(*config, **backup);
  status.path = platform::display_path(codex_config_path(home));
  if (model && model->as_string()) status.model = model->as_string()->get();
  // Foreign means the file exists and either is not TOML or names a different provider as a
  // string. A file with no model_provider, or with a non-string one, is not foreign.
  status.foreign_provider =
      config->has_value() && (!document || (provider_text && provider_text->get() != kProviderId));
  struct stat marker {};
  // Only whether the marker exists matters; its contents are never read, and stat follows a link
  // to it.
  const bool marker_present = ::stat(auto_config_marker_path(home).c_str(), &marker) == 0;
  // Every condition must hold. For example, a home with no config and no record gives configured,
  // conflict, can_restore and foreign_provider all false, so it is eligible unless the marker
  // exists.
  status.auto_eligible =
      !status.configured && !status.conflict && !status.can_restore && !status.foreign_provider && !marker_present;
  return status;
}

}  // namespace tessera::codex
