#include "tessera/codex/codex_config.h"

#include <sys/stat.h>

#include <cstdint>

#include "tessera/codex/model_catalog.h"
#include "tessera/codex/toml_edit.h"
#include "tessera/net/relay.h"
#include "tessera/platform/path_text.h"
#include "tessera/util/json_text.h"
#include "tessera/util/strict_json.h"
#include "tessera/util/utf8.h"

namespace tessera::codex {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMinKeyBytes = 8;
constexpr std::size_t kMaxKeyBytes = 4096;

std::string relay_base_url() { return net::api_origin() + "/v1"; }

TomlEntries provider_table(std::string_view key) {
  return {
      {"name", std::string(kProviderName)},
      {"base_url", relay_base_url()},
      {"wire_api", std::string("responses")},
      {"supports_websockets", false},
      {"requires_openai_auth", false},
      {"experimental_bearer_token", std::string(key)},
      {"http_headers", InlineTextTable{{{"x-openai-actor-authorization", "local-image-extension"}}}},
  };
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A bearer token in the file makes it a secret, whoever's it is.
bool holds_bearer_token(std::string_view text) {
  return text.find("experimental_bearer_token") != std::string_view::npos;
}

bool effort_supported_for_model(const toml::node* effort, const ModelCatalog& catalog, std::string_view model) {
  const auto* text = effort ? effort->as_string() : nullptr;
  return text && catalog_model_supports_effort(catalog, model, text->get());
}

// The edits of the apply, in order, on the current text. Each edit is checked by re-parsing; an edit that
// does not come out as meant fails the apply with the step's message and nothing is written.
util::Result<std::string> edit_config(const std::string& current, std::string_view key, const ModelCatalog& catalog) {
  auto editor = TomlEditor::open(current);
  if (!editor) return util::fail(kConfigNotToml);

  // A provider of our name that points elsewhere is someone else's: never overwrite it.
  if (const toml::node* providers = editor->find({"model_providers"}); providers && providers->as_table()) {
    if (const toml::node* kovo = providers->as_table()->get(kProviderId)) {
      const toml::table* table = kovo->as_table();
      const toml::node* base_url = table ? table->get("base_url") : nullptr;
      if (!base_url || !base_url->as_string() || base_url->as_string()->get() != relay_base_url()) {
        return util::fail(kProviderNameTaken);
      }
    }
  }

  const toml::node* model = editor->find({"model"});
  const auto* model_text = model ? model->as_string() : nullptr;
  bool edited = true;
  if (model_text && catalog_has_model(catalog, model_text->get())) {
    const toml::node* effort = editor->find({"model_reasoning_effort"});
    if (effort && !effort_supported_for_model(effort, catalog, model_text->get())) {
      edited = editor->remove({"model_reasoning_effort"});
    }
  } else {
    edited = editor->remove({"model"}) && editor->remove({"model_reasoning_effort"});
  }
  if (!edited || !editor->set({"model_provider"}, std::string(kProviderId))) return util::fail(kWriteFailed);

  if (const toml::node* catalog_json = editor->find({"model_catalog_json"})) {
    const auto* text = catalog_json->as_string();
    if (text && mentions_assistant_dir(text->get()) && !editor->remove({"model_catalog_json"})) {
      return util::fail(kWriteFailed);
    }
  }

  if (const toml::node* providers = editor->find({"model_providers"})) {
    const toml::table* table = providers->as_table();
    if (!table || table->is_inline()) return util::fail(kProvidersUnsupported);
  }
  if (!editor->put_table({"model_providers", kProviderId}, provider_table(key)))
    return util::fail(kProvidersUnsupported);

  if (const toml::node* features = editor->find({"features"})) {
    const toml::table* table = features->as_table();
    if (!table || table->is_inline()) return util::fail(kFeaturesUnsupported);
  }
  if (!editor->set({"features", "image_generation"}, true)) return util::fail(kFeaturesUnsupported);

  return editor->text();
}

// 8 to 4,096 bytes of UTF-8 without control characters (C0, DEL, C1) and without spaces.
bool is_valid_key_text(std::string_view key) {
  if (key.size() < kMinKeyBytes || key.size() > kMaxKeyBytes) return false;
  return util::is_valid_utf8(key) && !util::has_control_character(key) && key.find(' ') == std::string_view::npos;
}

// The auth.json bytes that make Codex use the key.
util::Result<std::string> codex_auth_bytes(std::string_view key) {
  nlohmann::ordered_json auth = nlohmann::ordered_json::object();
  auth["auth_mode"] = "apikey";
  auth["OPENAI_API_KEY"] = std::string(key);
  auto text = util::dump_json(auth, 2);
  if (!text) return util::fail(kAuthFileFailed);
  return *text + "\n";
}

// One of Codex's files as it stood before an operation replaced it: the bytes the operation read (none when
// it did not exist) and its permissions, so that a failure later in the same operation can put it back.
struct Replaced {
  fs::path path;
  std::optional<std::string> bytes;
  mode_t mode = 0600;
};

Replaced before_replacing(fs::path path, std::optional<std::string> bytes) {
  struct stat st {};
  mode_t mode = 0600;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
  return {std::move(path), std::move(bytes), mode};
}

// An operation failed with `failure` after it had replaced one of Codex's files: that file is put back as it
// was (removed again when it did not exist), so that Codex's two files never stay half changed and the
// failure's word that the originals are kept holds. When that fails too, the answer says which file is left
// changed and where the record and the originals are.
util::Err<std::string> fail_after_putting_back(const fs::path& home, std::string_view id, const Replaced& replaced,
                                               std::string failure) {
  const util::Status put_back = replaced.bytes ? write_config_file(replaced.path, *replaced.bytes, replaced.mode)
                                               : remove_config_file(replaced.path);
  if (put_back) return util::fail(std::move(failure));
  return util::fail(file_left_changed(platform::display_path(replaced.path),
                                      platform::display_path(active_backup_path(home)),
                                      platform::display_path(backup_dir(home, id))));
}

}  // namespace

util::Result<CodexStatus> apply_codex_config(const fs::path& home, std::string_view key,
                                             const nlohmann::json& models_answer, bool force) {
  auto catalog = build_model_catalog(models_answer);
  if (!catalog) return util::fail(std::move(catalog).error());
  auto current = read_codex_config(home);
  if (!current) return util::fail(std::move(current).error());
  auto record = read_active_backup(home);
  if (!record) return util::fail(std::move(record).error());

  const bool conflict = record->has_value() && config_conflicts(*current, **record);
  if (conflict && !force) return util::fail(kConfigChangedElsewhere);
  if (!is_valid_key_text(key)) return util::fail(kInvalidKey);

  auto new_config = edit_config(current->value_or(std::string()), key, *catalog);
  if (!new_config) return util::fail(std::move(new_config).error());
  auto new_auth = codex_auth_bytes(key);
  if (!new_auth) return util::fail(std::move(new_auth).error());
  auto current_auth = read_codex_auth(home);
  if (!current_auth) return util::fail(std::move(current_auth).error());

  const std::optional<Backup>& old = *record;
  if (conflict) {
    if (auto saved = save_external_config(home, old->id, *current); !saved) return util::fail(saved.error());
  }
  // An auth.json the assistant did not write is the user's own sign-in: kept before it is replaced.
  const bool auth_is_ours = old && auth_is_assistants(*current_auth, *old);
  if (old && !auth_is_ours) {
    if (auto saved = save_external_auth(home, old->id, *current_auth); !saved) return util::fail(saved.error());
  }

  Backup backup;
  backup.id = backup_id_or_new(old ? std::optional(old->id) : std::nullopt);
  backup.original = old ? take_backup_original(old) : *current;
  backup.installed_hash = util::sha256_hex(*new_config);
  backup.previous_hash = optional_sha256_hex(*current);
  backup.auth_captured = true;
  backup.original_auth = old && old->auth_captured ? old->original_auth : *current_auth;
  backup.installed_auth_hash = util::sha256_hex(*new_auth);
  // Until auth.json is replaced below it still holds what an earlier apply wrote: the record must know it
  // as the assistant's, or a restore after a crash in between would leave the relay's key in place.
  if (auth_is_ours) backup.previous_auth_hash = optional_sha256_hex(*current_auth);

  // Snapshots first, the record next, Codex's files last: whatever a failure or a crash leaves behind, the
  // record never points at files it cannot put back.
  const fs::path dir = backup_dir(home, backup.id);
  if (!entry_exists(dir)) {
    auto pretty = serialize_backup_pretty(backup);
    if (!pretty) return util::fail(std::move(pretty).error());
    if (auto written = write_record_file(dir / "snapshot.json", *pretty); !written) return util::fail(written.error());
    // The file is made owner-only below; its own mode goes back with its bytes.
    if (!old) {
      if (auto kept = keep_original_config_mode(home, backup.id); !kept) return util::fail(kept.error());
    }
  }
  if (!entry_exists(dir / "auth-snapshot.json")) {
    auto auth_snapshot = util::dump_json(
        backup.original_auth ? nlohmann::ordered_json(*backup.original_auth) : nlohmann::ordered_json(nullptr), 2);
    if (!auth_snapshot) return util::fail(backup_failed_error());
    if (auto written = write_record_file(dir / "auth-snapshot.json", *auth_snapshot); !written) {
      return util::fail(written.error());
    }
  }
  auto compact = serialize_backup(backup);
  if (!compact) return util::fail(std::move(compact).error());
  if (auto written = write_record_file(active_backup_path(home), *compact); !written)
    return util::fail(written.error());
  // The file holds the key: never leave it readable by others, whatever mode an older file had.
  const Replaced auth_before = before_replacing(codex_auth_path(home), *current_auth);
  if (auto written = write_config_file(codex_auth_path(home), *new_auth, platform::FileAccess::OwnerOnly); !written) {
    return util::fail(written.error());
  }
  // When config.toml cannot follow, auth.json goes back as it was. The record stays: it knows the old
  // config.toml by previous_hash and the old auth.json as the user's or, by previous_auth_hash, an earlier
  // apply's, as after an apply that failed at auth.json.
  if (auto written = write_config_file(codex_config_path(home), *new_config, platform::FileAccess::OwnerOnly);
      !written) {
    return fail_after_putting_back(home, backup.id, auth_before, written.error());
  }
  (void)write_config_file(auto_config_marker_path(home), kMarkerBytes);  // the marker is best effort
  return read_codex_status(home);
}

util::Result<CodexStatus> auto_apply_codex_config(const fs::path& home, std::string_view key,
                                                  const nlohmann::json& models_answer) {
  auto status = read_codex_status(home);
  if (!status) return status;
  if (status->auto_eligible) return apply_codex_config(home, key, models_answer, false);
  return read_codex_status(home);
}

util::Result<CodexStatus> restore_codex_config(const fs::path& home, bool force) {
  auto record = read_active_backup(home);
  if (!record) return util::fail(std::move(record).error());
  if (!*record) return util::fail(kNoRestoreRecord);
  const Backup& backup = **record;
  auto current = read_codex_config(home);
  if (!current) return util::fail(std::move(current).error());

  const bool conflict = config_conflicts(*current, backup);
  if (conflict && !force) return util::fail(kRestoreConflict);
  // Every file is read before the first write: a restore that cannot go on leaves everything as it was.
  std::optional<std::string> auth;
  if (backup.auth_captured) {
    auto read = read_codex_auth(home);
    if (!read) return util::fail(std::move(read).error());
    auth = std::move(*read);
  }
  if (conflict) {
    if (auto saved = save_external_config(home, backup.id, *current); !saved) return util::fail(saved.error());
  }

  const Replaced config_before = before_replacing(codex_config_path(home), *current);
  if (!backup.original) {
    if (auto removed = remove_config_file(codex_config_path(home)); !removed) return util::fail(removed.error());
  } else {
    // The original's mode comes back unless the text holds a key: then it stays owner-only.
    const auto mode = original_config_mode(home, backup.id);
    auto written = holds_bearer_token(*backup.original) || !mode
                       ? write_config_file(codex_config_path(home), *backup.original, platform::FileAccess::OwnerOnly)
                       : write_config_file(codex_config_path(home), *backup.original, *mode);
    if (!written) return util::fail(written.error());
  }

  // Only while auth.json is still a file the assistant wrote: a newer sign-in in Codex stays. When it cannot
  // be put back, config.toml goes back to what it was before this restore, which the record still covers.
  if (backup.auth_captured && auth_is_assistants(auth, backup)) {
    auto put_back = backup.original_auth ? write_config_file(codex_auth_path(home), *backup.original_auth)
                                         : remove_config_file(codex_auth_path(home));
    if (!put_back) return fail_after_putting_back(home, backup.id, config_before, put_back.error());
  }

  if (auto removed = remove_config_file(active_backup_path(home)); !removed) return util::fail(removed.error());
  (void)write_config_file(auto_config_marker_path(home), kMarkerBytes);  // the marker is best effort
  return read_codex_status(home);
}

}  // namespace tessera::codex
