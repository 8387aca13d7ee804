// Codex's two files, the assistant's own bookkeeping beside them, the restore record and the status that
// every configuration command answers. Every function takes the user's home folder; none takes a lock
// (callers hold the configuration-operation lock).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tessera/codex/codex_messages.h"
#include "tessera/platform/atomic_write.h"
#include "tessera/util/digest.h"
#include "tessera/util/result.h"

namespace tessera::codex {

// The provider id the assistant writes into Codex's configuration.
inline constexpr const char* kProviderId = "kovo";
inline constexpr std::string_view kMarkerBytes = "1\n";

std::filesystem::path codex_config_path(const std::filesystem::path& home);
std::filesystem::path codex_auth_path(const std::filesystem::path& home);
std::filesystem::path active_backup_path(const std::filesystem::path& home);
std::filesystem::path auto_config_marker_path(const std::filesystem::path& home);
// `.kovo-assistant/backups/<id>`: the snapshots and external copies of one record.
std::filesystem::path backup_dir(const std::filesystem::path& home, std::string_view id);

// The restore record.
struct Backup {
  std::string id;                            // lower-case hyphenated UUID
  std::optional<std::string> original;       // config.toml before the first apply
  std::string installed_hash;                // SHA-256 hex of the config.toml the latest apply wrote
  std::optional<std::string> previous_hash;  // of config.toml just before the latest apply
  bool auth_captured = false;                // original_auth holds auth.json from before the first apply
  std::optional<std::string> original_auth;
  std::optional<std::string> installed_auth_hash;  // of the auth.json bytes the latest apply wrote
  // Of auth.json just before the latest apply when an earlier apply had written it (it is then the
  // assistant's own until that apply finishes); absent otherwise. Added later: older records lack it.
  std::optional<std::string> previous_auth_hash;
};

// Reads a record strictly: a JSON object; `id` and `installed_hash` required; the optional texts may be
// missing or null; unknown keys ignored; a repeated key, a wrong type or trailing text refuses it.
util::Result<Backup> deserialize_backup(std::string_view text);
// Compact JSON for active-backup.json; the indented form for snapshot.json. Fails with kBackupFailed.
util::Result<std::string> serialize_backup(const Backup& backup);
util::Result<std::string> serialize_backup_pretty(const Backup& backup);

// The file's text, absent when it does not exist, or a message (the link guard's, or the file's own read
// message for anything else: a folder or special file in its place, unreadable, not UTF-8).
util::Result<std::optional<std::string>> read_codex_config(const std::filesystem::path& home);
util::Result<std::optional<std::string>> read_codex_auth(const std::filesystem::path& home);
util::Result<std::optional<Backup>> read_active_backup(const std::filesystem::path& home);

// The link guard, then the atomic replacement (new folders 0700, new files 0600, a replaced file keeps its
// mode; `OwnerOnly` also takes group and other access away, for a file that holds a key). Fails with the
// guard's message or kWriteFailed.
util::Status write_config_file(const std::filesystem::path& path, std::string_view bytes,
                               platform::FileAccess access = platform::FileAccess::KeepExisting);
// The same, giving the new file the permissions `mode` (the original's, put back by a restore).
util::Status write_config_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);
// A file of the record (the record itself, its snapshots and copies): always owner-only, whatever mode an
// older file had, as they hold copies of the user's Codex files.
util::Status write_record_file(const std::filesystem::path& path, std::string_view bytes);
// Removes a file without following a link; a missing file is no failure.
util::Status remove_config_file(const std::filesystem::path& path);

// The permissions config.toml had before the first apply, kept beside the record's snapshots so that a
// restore gives them back; none when it did not exist or they were not kept.
std::optional<mode_t> original_config_mode(const std::filesystem::path& home, std::string_view id);
util::Status keep_original_config_mode(const std::filesystem::path& home, std::string_view id);

// sha256_hex of the text when there is one.
std::optional<std::string> optional_sha256_hex(const std::optional<std::string>& text);

// Whether config.toml is no longer the assistant's: it matches neither the text the latest apply wrote, nor
// the one that stood before it, nor the one from before the first apply.
bool config_conflicts(const std::optional<std::string>& current, const Backup& backup);
// Keeps a copy of a config.toml that another program changed as backups/<id>/external-<ms>.toml.
util::Status save_external_config(const std::filesystem::path& home, std::string_view id,
                                  const std::optional<std::string>& current);
// Whether auth.json is the assistant's own: the bytes the latest apply wrote (both absent counts as equal)
// or, after an apply cut short, the ones an earlier apply wrote.
bool auth_is_assistants(const std::optional<std::string>& current, const Backup& backup);
// Keeps a copy of an auth.json that is not the assistant's (the user signed Codex in on their own) as
// backups/<id>/external-auth-<ms>.json, before an apply replaces it.
util::Status save_external_auth(const std::filesystem::path& home, std::string_view id,
                                const std::optional<std::string>& current);

bool mentions_assistant_dir(std::string_view text);
std::string backup_id_or_new(const std::optional<std::string>& id);
std::optional<std::string> take_backup_original(const std::optional<Backup>& backup);
std::string backup_failed_error();

struct CodexStatus {
  bool configured = false;
  bool can_restore = false;
  bool conflict = false;
  std::string path;
  std::optional<std::string> model;
  bool foreign_provider = false;
  bool auto_eligible = false;
};

nlohmann::ordered_json codex_status_to_json(const CodexStatus& status);
util::Result<CodexStatus> read_codex_status(const std::filesystem::path& home);

}  // namespace tessera::codex
