// Writing Codex's configuration for one relay key and putting the user's own files back. Callers hold the
// configuration-operation lock (and, for the apply, the session lock); nothing here waits for the network.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tessera/codex/codex_files.h"
#include "tessera/codex/codex_messages.h"
#include "tessera/util/result.h"

namespace tessera::codex {

// Points Codex at the relay with `key`: vets `model` and `model_reasoning_effort` against the key's
// models (`models_answer`, the relay's parsed model list), edits config.toml in place, writes auth.json and
// keeps the restore record. `force` overwrites a config.toml another program changed, after keeping a copy;
// an auth.json of the user's own (not the one an earlier apply wrote) is always copied before it is replaced.
util::Result<CodexStatus> apply_codex_config(const std::filesystem::path& home, std::string_view key,
                                             const nlohmann::json& models_answer, bool force);
// The same, only while the status says the assistant may configure Codex on its own; otherwise the status
// is answered and nothing is looked at or written.
util::Result<CodexStatus> auto_apply_codex_config(const std::filesystem::path& home, std::string_view key,
                                                  const nlohmann::json& models_answer);
// Puts config.toml back as it was before the first apply, and auth.json while it is still one the assistant
// wrote, then closes the record. Every file is read before the first write: a refusal changes nothing.
util::Result<CodexStatus> restore_codex_config(const std::filesystem::path& home, bool force);

}  // namespace tessera::codex
