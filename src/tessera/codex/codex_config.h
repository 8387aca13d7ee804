// Writing Codex's configuration for one relay key and putting the user's own files back. Callers hold the
// configuration-operation lock (and, for the apply, the session lock); nothing here waits for the network.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tessera/codex/codex_files.h"
#include "tessera/util/result.h"

namespace tessera::codex {

inline constexpr const char* kConfigChangedElsewhere = "Codex配置已被其他程序更改，未覆盖。请保留现有配置后手动处理";
inline constexpr const char* kInvalidKey = "密钥格式无效";
inline constexpr const char* kConfigNotToml = "原Codex配置不是有效TOML，未覆盖，请先修复原文件";
inline constexpr const char* kProviderNameTaken = "已有同名kovo供应商使用其他地址，请先手动核对";
inline constexpr const char* kProvidersUnsupported = "model_providers格式不受支持，未修改";
inline constexpr const char* kFeaturesUnsupported = "features格式不受支持，未修改";
inline constexpr const char* kAuthFileFailed = "无法生成Codex登录文件";
inline constexpr const char* kNoRestoreRecord = "没有助手创建的恢复记录";
inline constexpr const char* kRestoreConflict = "配置已被其他程序修改，自动恢复已停止，原始备份仍保留";

// Points Codex at the relay with `key`: vets `model` and `model_reasoning_effort` against the key's
// models (`models_answer`, the relay's parsed model list), edits config.toml in place, writes auth.json and
// keeps the restore record. `force` overwrites a config.toml another program changed, after keeping a copy.
util::Result<CodexStatus> apply_codex_config(const std::filesystem::path& home, std::string_view key,
                                             const nlohmann::json& models_answer, bool force);
// The same, only while the status says the assistant may configure Codex on its own; otherwise the status
// is answered and nothing is looked at or written.
util::Result<CodexStatus> auto_apply_codex_config(const std::filesystem::path& home, std::string_view key,
                                                  const nlohmann::json& models_answer);
// Puts config.toml back as it was before the first apply, and auth.json while it is still the one the
// assistant wrote, then closes the record.
util::Result<CodexStatus> restore_codex_config(const std::filesystem::path& home, bool force);

}  // namespace tessera::codex
