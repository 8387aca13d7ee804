// Status, apply and restore on a temporary home folder: the records they keep, the order of their checks,
// and every message they give.
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <string>

#include "codex_fixture.h"
#include "support/skipped_rows.h"
#include "tessera/codex/codex_config.h"
#include "tessera/codex/model_catalog.h"
#include "tessera/codex/toml_edit.h"
#include "tessera/net/relay.h"
#include "tessera/platform/link_guard.h"

namespace tessera::codex {
namespace {

using namespace testing;
using nlohmann::json;

// The texts the user reads, spelled out: a changed text fails these tests.
constexpr const char* kConfigNotToml = "原Codex配置不是有效TOML，未覆盖，请先修复原文件";
constexpr const char* kFeaturesUnsupported = "features格式不受支持，未修改";
constexpr const char* kInvalidKey = "密钥格式无效";
constexpr const char* kProviderNameTaken = "已有同名kovo供应商使用其他地址，请先手动核对";
constexpr const char* kProvidersUnsupported = "model_providers格式不受支持，未修改";
// Returned whenever a write fails and both Codex files end as they began; when a replaced file
// cannot be put back, the longer answer built by left_changed below is given instead.
constexpr const char* kWriteFailed = "配置写入失败，原文件及恢复记录已保留";

// The exact base_url the apply writes for the kovo provider. The refusal cases add a trailing "/"
// to it and show that even that small difference counts as a different address.
std::string relay_v1() { return net::api_origin() + "/v1"; }

// Reads the status and turns it into JSON. A failed read is reported through EXPECT_TRUE with its
// error text, and a null value is returned in place of the status.
nlohmann::ordered_json status_json(const fs::path& home) {
  auto status = read_codex_status(home);
  EXPECT_TRUE(status) << status.error();
  return status ? codex_status_to_json(*status) : nlohmann::ordered_json();
}

// read_active_backup wraps an optional in a result: the outer layer fails when the record cannot
// be read, and the inner one is empty when there is no record. Both layers must hold. Otherwise a
// default Backup comes back, so the caller's field checks fail instead of dereferencing nothing.
Backup record_of(const Home& home) {
  auto record = read_active_backup(home.path());
  EXPECT_TRUE(record && *record);
  return record && *record ? **record : Backup{};
}

// ---------------------------------------------------------------------------------------------------------
// Status

TEST(CodexStatus, FreshMachine) {
  Home home;
  const auto status = status_json(home.path());
  // The whole dump is compared, so key order matters as well as values. The path goes through
  // json(...).dump() so that it is quoted and escaped the way the status serialiser writes it.
  EXPECT_EQ(status.dump(), "{\"configured\":false,\"canRestore\":false,\"conflict\":false,\"path\":" +
                               json(codex_config_path(home.path()).string()).dump() +
                               ",\"model\":null,\"foreignProvider\":false,\"autoEligible\":true}");
  EXPECT_TRUE(home.snapshot().empty());  // the status writes nothing
}

// A dotted key or a table header of `parts` parts.
std::string dotted_key(std::size_t parts) {
  // For example, parts = 3 gives "a.a.a". Both 0 and 1 give "a", since the loop adds ".a" only
  // from the second part on.
  std::string key = "a";
  for (std::size_t i = 1; i < parts; ++i) key += ".a";
  return key;
}

// Each row uses a fresh home. "configured" needs model_provider to be exactly the string "kovo";
// "Kovo" differs in case and counts as foreign. A number or a table there is neither ours nor
// foreign and still allows the automatic apply. Text that is not TOML counts as foreign and blocks
// it. "model" is reported only when it is a string.
TEST(CodexStatus, ReadsTheConfiguration) {
  struct Case {
    std::string config;
    bool configured, foreign, auto_eligible;
    json model;
  };
  const Case cases[] = {
      {"model_provider = \"kovo\"\nmodel = \"gpt-5.5\"\n", true, false, false, "gpt-5.5"},
      {"model_provider = \"Kovo\"\n", false, true, false, nullptr},
      {"model = [\n", false, true, false, nullptr},  // not TOML
      {"model_provider = 5\nmodel = 5\n", false, false, true, nullptr},
      {"model_provider = { id = \"kovo\" }\n", false, false, true, nullptr},
      {"model = \"gpt-5.5\"\n", false, false, true, "gpt-5.5"},
      {"", false, false, true, nullptr},
      // Nested past any real configuration: not TOML, before the parser's stack could run out.
      {dotted_key(35000) + " = 1\n", false, true, false, nullptr},
      {"[" + dotted_key(20000) + "]\n", false, true, false, nullptr},
  };
  for (const auto& c : cases) {
    Home home;
    home.put(home.config(), c.config);
    const auto status = status_json(home.path());
    // Only the first 40 characters label a failure, which keeps the 35000-part keys out of the
    // output; substr also accepts shorter texts such as the empty one.
    const std::string what = c.config.substr(0, 40);
    EXPECT_EQ(status["configured"], c.configured) << what;
    EXPECT_EQ(status["foreignProvider"], c.foreign) << what;
    EXPECT_EQ(status["autoEligible"], c.auto_eligible) << what;
    EXPECT_EQ(status["model"], c.model) << what;
  }
}

// Any entry at the marker path, even a folder, ends eligibility for the automatic apply. A
// symbolic link whose target does not exist is treated as no marker.
TEST(CodexStatus, MarkerIsPresentWhenItsMetadataCanBeRead) {
  Home home;
  fs::create_directories(home.marker());  // a folder counts
  EXPECT_FALSE(status_json(home.path())["autoEligible"]);
  // The folder must go first: create_symlink fails when the path already exists. remove deletes
  // the folder because it is empty.
  fs::remove(home.marker());
  fs::create_symlink("nowhere", home.marker());  // a dangling link does not
  EXPECT_TRUE(status_json(home.path())["autoEligible"]);
}

// Every row writes one record text and reads the status. Accepted records need an id and a
// 64-character installed_hash. Unknown keys and null optional fields are allowed. Wrong types, a
// repeated key, trailing text, a leading byte-order mark, a non-object, and the rows missing or
// malforming the required fields are all rejected with the same damaged-record message.
TEST(CodexStatus, RestoreRecordIsReadStrictly) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // base leaves the object open, so each row can append its own fields and the closing brace.
  const std::string base = "{\"id\":\"" + id + "\",\"installed_hash\":\"" + std::string(64, 'a') + "\"";
  struct Case {
    std::string record;
    bool readable;
  };
  const Case cases[] = {
      {base + "}", true},
      {base + ",\"extra\":[1,{}],\"original\":null}", true},
      {base + ",\"auth_captured\":true,\"original_auth\":\"x\",\"installed_auth_hash\":null}", true},
      {base + ",\"previous_auth_hash\":null}", true},
      {base + ",\"previous_auth_hash\":\"" + std::string(64, 'b') + "\"}", true},
      {base + ",\"previous_auth_hash\":false}", false},
      {"{\"id\":\"" + id + "\"}", false},
      {base + ",\"id\":\"" + id + "\"}", false},  // a key twice
      {base + "} x", false},
      {base + ",\"auth_captured\":1}", false},
      {base + ",\"original\":5}", false},
      {"{\"id\":\"../../.codex\",\"installed_hash\":\"a\"}", false},  // the id names a folder
      {"{\"id\":\"" + id + "\",\"installed_hash\":7}", false},
      {"\xEF\xBB\xBF" + base + "}", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    Home home;
    home.put(home.record(), c.record);
    auto status = read_codex_status(home.path());
    if (c.readable) {
      ASSERT_TRUE(status) << c.record;
      // A record that can be read is what makes restoring possible. It also rules out the
      // automatic apply, whatever the configuration says.
      EXPECT_TRUE(status->can_restore);
      EXPECT_FALSE(status->auto_eligible);
    } else {
      EXPECT_EQ(status.error(), "恢复记录损坏，请保留备份后联系支持") << c.record;
    }
  }
  // Fields left out of a minimal record come back as false or empty, not as errors.
  auto record = deserialize_backup(base + "}");
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->auth_captured);
  EXPECT_FALSE(record->original);
  EXPECT_FALSE(record->previous_auth_hash);
}

// Symbolic links, whether on the file or on the .codex folder, and special files such as a FIFO or
// a character device are each refused with their own message. A folder where a file should be, or
// bytes that are not UTF-8, give the plain can't-read messages. Apply and restore must leave the
// whole tree unchanged in every row.
TEST(CodexStatus, RefusesLinksAndSpecialFilesWithoutReadingThem) {
  struct Case {
    const char* what;
    std::function<void(const Home&)> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"config link",
       [](const Home& h) {
         h.put(h.path() / "elsewhere.toml", "model_provider = \"kovo\"\n");
         fs::create_directories(h.config().parent_path());
         fs::create_symlink(h.path() / "elsewhere.toml", h.config());
       },
       "配置路径含符号链接，请先自行核对，助手未修改文件"},
      {"codex folder link",
       [](const Home& h) {
         fs::create_directories(h.path() / "real");
         fs::create_directory_symlink(h.path() / "real", h.path() / ".codex");
       },
       "配置路径含符号链接，请先自行核对，助手未修改文件"},
      {"config FIFO",
       [](const Home& h) {
         fs::create_directories(h.config().parent_path());
         ::mkfifo(h.config().c_str(), 0600);
       },
       "配置路径含重解析点，助手未修改文件"},
      {"auth device",
       [](const Home& h) {
         fs::create_directories(h.auth().parent_path());
         ::mknod(h.auth().c_str(), S_IFCHR | 0600, ::makedev(1, 3));  // /dev/null's numbers
       },
       "配置路径含重解析点，助手未修改文件"},
      {"config folder", [](const Home& h) { fs::create_directories(h.config()); }, "无法读取Codex配置"},
      {"config not UTF-8", [](const Home& h) { h.put(h.config(), "model = \"\xC3\x28\"\n"); }, "无法读取Codex配置"},
      {"record folder", [](const Home& h) { fs::create_directories(h.record()); }, "无法读取恢复记录"},
      {"record not UTF-8", [](const Home& h) { h.put(h.record(), "{\"id\":\"\xFF\"}"); }, "无法读取恢复记录"},
  };
  for (const auto& c : cases) {
    Home home;
    c.arrange(home);
    // An empty tree means the special file could not be made. The row is then reported as skipped
    // rather than run against a home without it.
    if (home.snapshot().empty()) {
      tessera::testing::skipped_rows(c.what, "this special file cannot be made here (a device needs root)");
      continue;
    }
    // Status is checked only in the rows that are not about auth; the auth device row checks apply
    // and restore alone.
    const bool auth_case = std::string(c.what).starts_with("auth");
    if (!auth_case) {
      EXPECT_EQ(read_codex_status(home.path()).error(), c.message) << c.what;
    }
    // The apply and the restore stop at the same check; a FIFO or device is never opened.
    const Tree before = home.snapshot();
    // Both calls pass force as true and still stop. The whole tree is compared afterwards, so a
    // partial write in any folder would show.
    EXPECT_EQ(apply_codex_config(home.path(), kKey, models_answer(), true).error(), c.message) << c.what;
    EXPECT_FALSE(restore_codex_config(home.path(), true)) << c.what;
    EXPECT_EQ(home.snapshot(), before) << c.what;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Apply

TEST(CodexApply, FromNothing) {
  // From an empty home, one apply creates config.toml, auth.json, the active record, the marker
  // and a backup folder named by the record id.
  Home home;
  auto status = apply_codex_config(home.path(), kKey, models_answer(), false);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(codex_status_to_json(*status)["configured"], true);
  // model stays empty because nothing chose one; the apply does not pick a model by itself.
  EXPECT_EQ(status->model, std::nullopt);

  const Backup record = record_of(home);
  // original and original_auth are empty because neither file existed. auth_captured is still
  // true: the absence itself was captured, and auth-snapshot.json stores it as "null".
  EXPECT_EQ(record.original, std::nullopt);
  EXPECT_EQ(record.previous_hash, std::nullopt);
  EXPECT_EQ(record.original_auth, std::nullopt);
  EXPECT_TRUE(record.auth_captured);
  // The installed hashes are SHA-256 hex of the bytes just written. Later status, apply and
  // restore compare the live files against them to tell the assistant's text from edits made
  // elsewhere.
  EXPECT_EQ(record.installed_hash, util::sha256_hex(*home.get(home.config())));
  EXPECT_EQ(record.installed_auth_hash, util::sha256_hex(*home.get(home.auth())));

  const fs::path dir = backup_dir(home.path(), record.id);
  // The backup folder keeps the pretty form and the active record keeps the compact form of the
  // same Backup, as the next checks show.
  EXPECT_EQ(home.get(dir / "snapshot.json"), *serialize_backup_pretty(record));
  EXPECT_EQ(home.get(dir / "auth-snapshot.json"), "null");
  EXPECT_EQ(home.get(home.record()), *serialize_backup(record));
  // The marker holds "1\n" after a successful apply. Its presence is what turns autoEligible off
  // from then on.
  EXPECT_EQ(home.get(home.marker()), "1\n");

  const auto config = parse_toml(*home.get(home.config()));
  ASSERT_TRUE(config);
  // The provider points at the relay's /v1 and carries the key as a bearer token together with a
  // fixed actor header.
  EXPECT_EQ(config->at_path("model_providers.kovo.base_url").value<std::string>(), relay_v1());
  EXPECT_EQ(config->at_path("model_providers.kovo.experimental_bearer_token").value<std::string>(), kKey);
  EXPECT_EQ(config->at_path("model_providers.kovo.http_headers.x-openai-actor-authorization").value<std::string>(),
            "local-image-extension");
  EXPECT_EQ(config->at_path("features.image_generation").value<bool>(), true);

  // New files and folders are the user's alone.
  for (const fs::path& file : {home.config(), home.auth(), home.record(), home.marker(), dir / "snapshot.json"}) {
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }
  for (const fs::path& folder : {home.config().parent_path(), home.record().parent_path(), dir}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
}

TEST(CodexApply, RecordSerialisesInItsKeyOrder) {
  // The aggregate fields run in this order: id, original, installed_hash, previous_hash,
  // auth_captured, original_auth, installed_auth_hash, previous_auth_hash. Both serialisations
  // must emit them in exactly this order.
  Backup b{"0f8fad5b-d9cb-469f-a165-70867728950e", std::nullopt, "h", "p", true, "{\n}", std::nullopt, "q"};
  EXPECT_EQ(*serialize_backup(b),
            "{\"id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"original\":null,\"installed_hash\":\"h\","
            "\"previous_hash\":\"p\",\"auth_captured\":true,\"original_auth\":\"{\\n}\",\"installed_auth_hash\":null,"
            "\"previous_auth_hash\":\"q\"}");
  // The pretty form indents by two spaces and puts a space after each colon. The compact form has
  // no whitespace at all.
  EXPECT_EQ(
      *serialize_backup_pretty(b),
      "{\n  \"id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n  \"original\": null,\n  \"installed_hash\": \"h\",\n"
      "  \"previous_hash\": \"p\",\n  \"auth_captured\": true,\n  \"original_auth\": \"{\\n}\",\n"
      "  \"installed_auth_hash\": null,\n  \"previous_auth_hash\": \"q\"\n}");
  // A newline inside original_auth is escaped on the way out and comes back as a real newline.
  EXPECT_EQ(deserialize_backup(*serialize_backup(b))->original_auth, "{\n}");
  EXPECT_EQ(deserialize_backup(*serialize_backup(b))->previous_auth_hash, "q");
}

// A model survives only when it is a string the key's catalogue offers. An effort survives only
// when it is an accepted string and stands beside a kept model. For example, "xhigh" next to
// gpt-5.5 stays, but "max" and the number 3 are dropped. "low" goes with gpt-6-luna, goes with no
// model at all, and goes with the number 5.
TEST(CodexApply, VetsModelAndEffortAgainstTheKeysModels) {
  struct Case {
    const char* before;
    json model;
    json effort;
  };
  const Case cases[] = {
      {"model = \"gpt-5.5\"\nmodel_reasoning_effort = \"max\"\n", "gpt-5.5", nullptr},
      {"model = \"gpt-5.5\"\nmodel_reasoning_effort = \"xhigh\"\n", "gpt-5.5", "xhigh"},
      {"model = \"gpt-5.5\"\nmodel_reasoning_effort = 3\n", "gpt-5.5", nullptr},
      {"model = \"gpt-6-luna\"\nmodel_reasoning_effort = \"low\"\n", nullptr, nullptr},  // not offered by the key
      {"model_reasoning_effort = \"low\"\n", nullptr, nullptr},
      {"model = 5\nmodel_reasoning_effort = \"low\"\n", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    Home home;
    home.put(home.config(), c.before);
    ASSERT_TRUE(apply_codex_config(home.path(), kKey, models_answer(), false)) << c.before;
    const auto config = parse_toml(*home.get(home.config()));
    const auto* model = config->get("model");
    const auto* effort = config->get("model_reasoning_effort");
    // A missing key maps to JSON null, so one comparison covers both whether the key is there and
    // its value.
    EXPECT_EQ(model ? json(*model->value<std::string>()) : json(nullptr), c.model) << c.before;
    EXPECT_EQ(effort ? json(*effort->value<std::string>()) : json(nullptr), c.effort) << c.before;
  }
}

TEST(CodexApply, CatalogueJsonOfTheAssistantIsDropped) {
  // Only a string path inside a .kovo-assistant folder is removed. Another path, or an array that
  // merely mentions that folder, is left alone.
  for (const auto& [before, kept] : {std::pair{"model_catalog_json = \"/home/u/.kovo-assistant/m.json\"\n", false},
                                     std::pair{"model_catalog_json = \"/home/u/models.json\"\n", true},
                                     std::pair{"model_catalog_json = [\".kovo-assistant\"]\n", true}}) {
    Home home;
    home.put(home.config(), before);
    ASSERT_TRUE(apply_codex_config(home.path(), kKey, models_answer(), false));
    EXPECT_EQ(parse_toml(*home.get(home.config()))->contains("model_catalog_json"), kept) << before;
  }
}

// Every refusal must leave the tree byte for byte as it was. The rows show the order of the
// checks: the key comes before the file is parsed, and the catalogue comes before the TOML. A kovo
// entry whose base_url is anything other than exactly relay_v1() means another provider has that
// name. An inline or non-table model_providers or features is unsupported, even when its kovo
// entry already points at the relay.
TEST(CodexApply, RefusalsChangeNothing) {
  const std::string kovo_elsewhere = "[model_providers.kovo]\nbase_url = \"https://elsewhere.example/v1\"\n";
  struct Case {
    std::string config;
    std::string key;
    json answer;
    std::string message;
  };
  const Case cases[] = {
      {kovo_elsewhere, kKey, models_answer(), kProviderNameTaken},
      {"[model_providers.kovo]\nname = \"x\"\n", kKey, models_answer(), kProviderNameTaken},
      {"[model_providers.kovo]\nbase_url = 1\n", kKey, models_answer(), kProviderNameTaken},
      {"model_providers = { kovo = \"x\" }\n", kKey, models_answer(), kProviderNameTaken},
      {"[model_providers]\nkovo = { base_url = \"" + relay_v1() + "/\" }\n", kKey, models_answer(), kProviderNameTaken},
      {"model_providers = { other = { name = \"o\" } }\n", kKey, models_answer(), kProvidersUnsupported},
      {"model_providers = { kovo = { base_url = \"" + relay_v1() + "\" } }\n", kKey, models_answer(),
       kProvidersUnsupported},
      {"model_providers = \"none\"\n", kKey, models_answer(), kProvidersUnsupported},
      {"[[model_providers]]\nname = \"x\"\n", kKey, models_answer(), kProvidersUnsupported},
      {"features = { web_search_request = true }\n", kKey, models_answer(), kFeaturesUnsupported},
      {"features = true\n", kKey, models_answer(), kFeaturesUnsupported},
      {"[[features]]\n", kKey, models_answer(), kFeaturesUnsupported},
      {"model = \n", kKey, models_answer(), kConfigNotToml},
      {"[" + dotted_key(20000) + "]\n", kKey, models_answer(), kConfigNotToml},
      {dotted_key(35000) + " = 1\n", kKey, models_answer(), kConfigNotToml},
      {"", kKey, json{{"models", json::array()}},
       "此密钥没有可供Codex选择的兼容模型，未修改配置；请核对分组或联系云栈支持"},
      {"model = \n", kKey, json{{"data", json::array({{{"id", "a/b"}}})}},
       "模型目录格式不兼容，未修改Codex配置；请联系云栈支持"},  // catalogue first
      {"", "sk-1234", models_answer(), kInvalidKey},
      {"", std::string(4097, 'k'), models_answer(), kInvalidKey},
      {"", "sk-1234 5678", models_answer(), kInvalidKey},
      {"", "sk-1234\t5678", models_answer(), kInvalidKey},
      {"",
       "sk-1234\x7F"
       "5678",
       models_answer(), kInvalidKey},
      {"",
       "sk-1234\xC2\x85"
       "5678",
       models_answer(), kInvalidKey},
      {"",
       "sk-1234\xFF"
       "5678",
       models_answer(), kInvalidKey},
      {"model = \n", "short", models_answer(), kInvalidKey},  // the key is checked before the file is parsed
  };
  for (const auto& c : cases) {
    Home home;
    // An empty config means no file at all, which is not the same as an empty file.
    if (!c.config.empty()) home.put(home.config(), c.config);
    // A ChatGPT sign-in is present in every row, so a refusal must not touch auth.json either.
    home.put(home.auth(), kChatGptAuth);
    const Tree before = home.snapshot();
    const std::string what = c.config.substr(0, 40) + c.key;
    EXPECT_EQ(apply_codex_config(home.path(), c.key, c.answer, false).error(), c.message) << what;
    EXPECT_EQ(home.snapshot(), before) << what;
  }
}

TEST(CodexApply, KeyLimits) {
  // These are the accepted bounds: 8 characters is the shortest, since "sk-1234" with 7 is
  // refused, and 4096 is the longest, since 4097 is refused. Letters outside ASCII and an emoji
  // pass. Spaces, tabs, DEL, C1 controls and invalid UTF-8 do not.
  for (const std::string& key : {std::string(8, 'k'), std::string(4096, 'k'), std::string("sk-密钥-ключ-🔑")}) {
    Home home;
    auto status = apply_codex_config(home.path(), key, models_answer(), false);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(json::parse(*home.get(home.auth()))["OPENAI_API_KEY"], key);
    EXPECT_EQ(parse_toml(*home.get(home.config()))
                  ->at_path("model_providers.kovo.experimental_bearer_token")
                  .value<std::string>(),
              key);
  }
  // A key with TOML's own quoting characters stays one text.
  Home home;
  // The quote, backslash, apostrophe, hash and bracket must all be escaped in the TOML string, or
  // the parsed value would differ or the file would not parse.
  ASSERT_TRUE(apply_codex_config(home.path(), "sk-\"\\'#]x", models_answer(), false));
  EXPECT_EQ(parse_toml(*home.get(home.config()))
                ->at_path("model_providers.kovo.experimental_bearer_token")
                .value<std::string>(),
            "sk-\"\\'#]x");
}

// The kovo table already points at the relay, so it is replaced rather than refused. The old
// env_key and the old header x disappear and nothing is merged into the fresh table.
TEST(CodexApply, ExistingKovoOfTheRelayIsReplacedWhole) {
  Home home;
  home.put(home.config(), "[model_providers.kovo]\nbase_url = \"" + relay_v1() +
                              "\"\nenv_key = \"OLD\"\n[model_providers.kovo.http_headers]\nx = \"1\"\n");
  ASSERT_TRUE(apply_codex_config(home.path(), kKey, models_answer(), false));
  const auto config = parse_toml(*home.get(home.config()));
  const auto* kovo = config->at_path("model_providers.kovo").as_table();
  ASSERT_TRUE(kovo);
  // Seven is the size of the table a fresh apply writes; none of the old entries survives.
  EXPECT_EQ(kovo->size(), 7u);
  EXPECT_FALSE(kovo->contains("env_key"));
  EXPECT_EQ(kovo->at_path("http_headers").as_table()->size(), 1u);
}

TEST(CodexApply, LaterAppliesKeepTheFirstRecord) {
  Home home;
  // The 0640 mode is on purpose: after the second apply the file holds the key, so it must end at
  // 0600.
  home.put(home.config(), "# mine\n", 0640);
  home.put(home.auth(), kChatGptAuth);
  ASSERT_TRUE(apply_codex_config(home.path(), kKey, models_answer(), false));
  const Backup first = record_of(home);
  const fs::path dir = backup_dir(home.path(), first.id);
  const std::string snapshot = *home.get(dir / "snapshot.json");
  // The original auth text is stored as a JSON string literal, not as a parsed object, so its
  // bytes come back exactly.
  EXPECT_EQ(home.get(dir / "auth-snapshot.json"), json(kChatGptAuth).dump(2));

  const std::string first_config = *home.get(home.config());
  ASSERT_TRUE(apply_codex_config(home.path(), "sk-second-key-000", models_answer(), false));
  const Backup second = record_of(home);
  // A second apply keeps the first record's id, originals and snapshot. Only the hashes move on:
  // previous_hash becomes the hash of the first installed config. previous_auth_hash becomes
  // first.installed_auth_hash, because auth.json still held what the first apply wrote.
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.original, "# mine\n");
  EXPECT_EQ(second.original_auth, kChatGptAuth);
  EXPECT_EQ(second.previous_hash, util::sha256_hex(first_config));
  EXPECT_EQ(second.installed_hash, util::sha256_hex(*home.get(home.config())));
  EXPECT_EQ(second.installed_auth_hash, util::sha256_hex(*home.get(home.auth())));
  EXPECT_EQ(second.previous_auth_hash, first.installed_auth_hash);
  EXPECT_EQ(first.previous_auth_hash, std::nullopt);
  EXPECT_NE(second.installed_hash, first.installed_hash);
  EXPECT_EQ(home.get(dir / "snapshot.json"), snapshot);
  EXPECT_EQ(fs::directory_iterator(dir.parent_path())->path(), dir);  // one record folder
  EXPECT_EQ(mode_of(home.config()), 0600u);                           // holds the key
}

// Apply always leaves both files at 0600. Restore brings back the original text and, in most rows,
// the original mode. The one exception is an original that already carried a bearer token under
// the relay's kovo entry, which stays at 0600.
TEST(CodexApply, FilesHoldingTheKeyAreNeverLeftReadableByOthers) {
  const std::string with_old_key =
      "[model_providers.kovo]\nbase_url = \"" + relay_v1() + "\"\nexperimental_bearer_token = \"sk-old-key-0000\"\n";
  struct Case {
    const char* what;
    std::string original;
    mode_t mode;
    mode_t restored_mode;
  };
  const Case cases[] = {
      {"readable by everyone", "# mine\n", 0644, 0644},
      {"readable by the group", "# mine\n", 0640, 0640},
      {"private already", "# mine\n", 0600, 0600},
      // The user's own file held a key of ours already: it never goes back to being readable by others.
      {"holding a key of ours", with_old_key, 0644, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home home;
    home.put(home.config(), c.original, c.mode);
    home.put(home.auth(), kChatGptAuth, 0644);
    ASSERT_TRUE(apply_codex_config(home.path(), kKey, models_answer(), false));
    EXPECT_EQ(mode_of(home.auth()), 0600u);  // both hold the key now
    EXPECT_EQ(mode_of(home.config()), 0600u);
    ASSERT_TRUE(restore_codex_config(home.path(), false));
    EXPECT_EQ(home.get(home.config()), c.original);
    EXPECT_EQ(mode_of(home.config()), c.restored_mode);
  }
}

TEST(CodexApply, RecordFilesAreOwnerOnly) {
  Home home;
  home.put(home.config(), "# original\n", 0644);
  home.put(home.auth(), kChatGptAuth, 0644);
  ASSERT_TRUE(apply_codex_config(home.path(), kKey, models_answer(), false));
  const fs::path dir = backup_dir(home.path(), record_of(home).id);
  // An older record left readable by others, a config.toml and a sign-in of another program's.
  ::chmod(home.record().c_str(), 0644);
  home.put(home.config(), "theirs = 1\n", 0644);
  home.put(home.auth(), "{\"auth_mode\":\"chatgpt\"}", 0644);
  // force is needed because config.toml no longer matches installed_hash; without it the apply
  // would refuse as a conflict.
  ASSERT_TRUE(apply_codex_config(home.path(), kOtherKey, models_answer(), true));

  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(home.record().parent_path())) {
    // The marker is left out of the mode check and of the count.
    if (!e.is_regular_file() || e.path() == home.marker()) continue;
    EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
    ++files;
  }
  // The record, both snapshots, the config.toml mode and the two copies.
  EXPECT_EQ(files, 6u);
  // Each foreign text is saved exactly once, both for config.toml and for auth.json.
  EXPECT_EQ(copies_of(home.path(), "theirs = 1\n").size(), 1u);
  EXPECT_EQ(copies_of(home.path(), "{\"auth_mode\":\"chatgpt\"}").size(), 1u);
}

// auth.json that the user signed in again between two applies is kept before the second replaces it.
TEST(CodexApply, OwnSignInBetweenAppliesIsKept) {
  Home home;
  home.put(home.auth(), kChatGptAuth);
  ASSERT_TRUE(apply_codex_config(home.path(), kKey, models_answer(), false));
  const std::string own = "{\"auth_mode\":\"apikey\",\"OPENAI_API_KEY\":\"sk-users-own-0000\"}";
  // A sign-in of the user's own replaces what the first apply wrote, so auth.json no longer
  // matches installed_auth_hash.
  home.put(home.auth(), own);
  auto status = apply_codex_config(home.path(), kOtherKey, models_answer(), false);
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->conflict);  // auth.json never makes a conflict
  const auto copies = copies_of(home.path(), own);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].filename().string().starts_with("external-auth-")) << copies[0];
  // The copy lands in the existing record's backup folder; no new record is started.
  EXPECT_EQ(copies[0].parent_path(), backup_dir(home.path(), record_of(home).id));
  const Backup record = record_of(home);
  EXPECT_EQ(record.original_auth, kChatGptAuth);
  // previous_auth_hash is set only when the auth.json being replaced was the assistant's own; here
  // it was the user's.
  EXPECT_EQ(record.previous_auth_hash, std::nullopt);  // the user's, not the assistant's

  // A re-apply over the assistant's own auth.json keeps no further copy.
  ASSERT_TRUE(apply_codex_config(home.path(), kKey, models_answer(), false));
  std::size_t all_copies = 0;
  for (const auto& e : fs::directory_iterator(copies[0].parent_path())) {
    // The count covers every "external-" copy, of config.toml as well as auth.json, so a stray
    // copy of either kind would show.
    all_copies += e.path().filename().string().starts_with("external-") ? 1 : 0;
  }
  EXPECT_EQ(all_copies, 1u);
}

TEST(CodexApply, ConfigChangedByAnotherProgram) {
  Home home;
  home.put(home.config(), "# original\n");
  ASSERT_TRUE(apply_codex_config(home.path(), kKey, models_answer(), false));
  const std::string id = record_of(home).id;
  const std::string theirs = "model_provider = \"theirs\"\n";
  home.put(home.config(), theirs);
  // config.toml no longer matches installed_hash, so the status reports a conflict.
  EXPECT_TRUE(status_json(home.path())["conflict"]);

  const Tree before = home.snapshot();
  EXPECT_EQ(apply_codex_config(home.path(), kKey, models_answer(), false).error(),
            "Codex配置已被其他程序更改，未覆盖。请保留现有配置后手动处理");
  EXPECT_EQ(home.snapshot(), before);

  // With force, the other program's text is kept as an external- copy first. The record's original
  // stays the text from before the first apply, and previous_hash records what was just
  // overwritten.
  auto forced = apply_codex_config(home.path(), kKey, models_answer(), true);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_FALSE(forced->conflict);
  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(backup_dir(home.path(), id))) {
    if (e.path().filename().string().starts_with("external-")) copies.push_back(*home.get(e.path()));
  }
  EXPECT_EQ(copies, std::vector<std::string>{theirs});
  EXPECT_EQ(record_of(home).original, "# original\n");
  EXPECT_EQ(record_of(home).previous_hash, util::sha256_hex(theirs));
}

TEST(CodexApply, NotAConflict) {
  // Created from nothing, then deleted by hand: the file is as it was before the first apply.
  Home home;
  // original is null, and a missing config.toml matches that, so there is nothing to defend.
  ASSERT_TRUE(apply_codex_config(home.path(), kKey, models_answer(), false));
  fs::remove(home.config());
  EXPECT_FALSE(status_json(home.path())["conflict"]);
  // Edited back to the text it had before the first apply.
  Home other;
  other.put(other.config(), "a = 1\n");
  ASSERT_TRUE(apply_codex_config(other.path(), kKey, models_answer(), false));
  ASSERT_TRUE(apply_codex_config(other.path(), kKey, models_answer(), false));
  // After two applies previous_hash points at the first installed text. Yet text equal to the
  // original still counts as no conflict.
  other.put(other.config(), "a = 1\n");
  EXPECT_FALSE(status_json(other.path())["conflict"]);
  // auth.json never makes a conflict.
  other.put(other.auth(), "{}");
  EXPECT_FALSE(status_json(other.path())["conflict"]);
}

TEST(CodexApply, AutomaticOnlyWhenEligible) {
  {
    Home home;
    // On a fresh home the automatic apply goes through, and the marker it leaves makes the result
    // no longer eligible.
    auto status = auto_apply_codex_config(home.path(), kKey, models_answer());
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->configured);
    EXPECT_FALSE(status->auto_eligible);
  }
  struct Case {
    const char* what;
    std::function<void(const Home&)> arrange;
  };
  const Case cases[] = {
      {"marker", [](const Home& h) { h.put(h.marker(), "1\n"); }},
      {"foreign provider", [](const Home& h) { h.put(h.config(), "model_provider = \"azure\"\n"); }},
      {"not TOML", [](const Home& h) { h.put(h.config(), "=\n"); }},
      {"configured", [](const Home& h) { h.put(h.config(), "model_provider = \"kovo\"\n"); }},
  };
  for (const auto& c : cases) {
    Home home;
    c.arrange(home);
    const Tree before = home.snapshot();
    // Not even the models answer is looked at.
    auto status = auto_apply_codex_config(home.path(), kKey, json("no catalogue"));
    ASSERT_TRUE(status) << c.what;
    EXPECT_FALSE(status->auto_eligible) << c.what;
    EXPECT_EQ(home.snapshot(), before) << c.what;
  }
}

TEST(CodexApply, FailedWritesLeaveTheRecordConsistent) {
  // backups/ is a file: the first snapshot cannot be written and nothing else is.
  Home home;
  home.put(home.config(), "a = 1\n");
  // A file named backups takes the place of the folder, so no backup folder can be made.
  home.put(home.path() / ".kovo-assistant" / "backups", "");
  const Tree before = home.snapshot();
  EXPECT_EQ(apply_codex_config(home.path(), kKey, models_answer(), false).error(), kWriteFailed);
  EXPECT_EQ(home.snapshot(), before);

  // Codex's folder refuses changes: the record is written, Codex's files stay, and that is no conflict.
  Home locked;
  locked.put(locked.config(), "a = 1\n");
  locked.put(locked.auth(), kChatGptAuth);
  {
    Immutable guard(locked.config().parent_path());
    if (!guard.ok()) GTEST_SKIP() << "no immutable folders here (they need root and a file system that has them)";
    // The record is written before Codex's files, so it survives their failure. Those files still
    // match its originals, which is why canRestore is true and conflict is false.
    EXPECT_EQ(apply_codex_config(locked.path(), kKey, models_answer(), false).error(), kWriteFailed);
  }
  EXPECT_EQ(locked.get(locked.config()), "a = 1\n");
  EXPECT_EQ(locked.get(locked.auth()), kChatGptAuth);
  const auto status = status_json(locked.path());
  EXPECT_TRUE(status["canRestore"]);
  EXPECT_FALSE(status["conflict"]);
  // A failed apply leaves no marker behind.
  EXPECT_FALSE(locked.get(locked.marker()));
}

// ---------------------------------------------------------------------------------------------------------
// Restore

TEST(CodexRestore, WithoutRecord) {
  Home home;
  home.put(home.config(), "a = 1\n");
  const Tree before = home.snapshot();
  EXPECT_EQ(restore_codex_config(home.path(), true).error(), "没有助手创建的恢复记录");
  EXPECT_EQ(home.snapshot(), before);
}

// Restoring an apply made from nothing removes both Codex files and closes the active record. The
// backup folder and its snapshot stay. The marker stays as well, so the automatic apply does not
// run again.
TEST(CodexRestore, FromNothingRemovesWhatTheApplyCreated) {
  Home home;
  ASSERT_TRUE(apply_codex_config(home.path(), kKey, models_answer(), false));
  const std::string id = record_of(home).id;
  auto status = restore_codex_config(home.path(), false);
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(home.get(home.config()));
  EXPECT_FALSE(home.get(home.auth()));
  EXPECT_FALSE(home.get(home.record()));
  EXPECT_EQ(home.get(home.marker()), "1\n");
  EXPECT_TRUE(home.get(backup_dir(home.path(), id) / "snapshot.json"));
  EXPECT_FALSE(status->configured);
  EXPECT_FALSE(status->can_restore);
  EXPECT_FALSE(status->auto_eligible);
  // Closed: a second restore has nothing to do, the next apply starts a new record.
  EXPECT_EQ(restore_codex_config(home.path(), false).error(), "没有助手创建的恢复记录");
  ASSERT_TRUE(apply_codex_config(home.path(), kKey, models_answer(), false));
  // A record that has been closed is never reused: the next apply gets a new id.
  EXPECT_NE(record_of(home).id, id);
}

// auth.json is put back only while it still holds exactly what the apply wrote. Text written after
// the apply stays, and so does a deletion made after the apply.
TEST(CodexRestore, LeavesAuthAloneOnceCodexRewroteIt) {
  Home home;
  home.put(home.config(), "a = 1\n");
  home.put(home.auth(), kChatGptAuth);
  ASSERT_TRUE(apply_codex_config(home.path(), kKey, models_answer(), false));
  const std::string relogin = "{\n  \"auth_mode\": \"chatgpt\"\n}";
  home.put(home.auth(), relogin);
  ASSERT_TRUE(restore_codex_config(home.path(), false));
  EXPECT_EQ(home.get(home.config()), "a = 1\n");
  EXPECT_EQ(home.get(home.auth()), relogin);

  // Deleted by the user after the apply: stays deleted.
  Home gone;
  gone.put(gone.auth(), kChatGptAuth);
  ASSERT_TRUE(apply_codex_config(gone.path(), kKey, models_answer(), false));
  fs::remove(gone.auth());
  ASSERT_TRUE(restore_codex_config(gone.path(), false));
  EXPECT_FALSE(gone.get(gone.auth()));
}

TEST(CodexRestore, ConfigChangedByAnotherProgram) {
  Home home;
  home.put(home.config(), "# original\n");
  ASSERT_TRUE(apply_codex_config(home.path(), kKey, models_answer(), false));
  const std::string id = record_of(home).id;
  home.put(home.config(), "theirs = true\n");
  const Tree before = home.snapshot();
  // Unforced, the restore stops and changes nothing. Forced, it first saves the other program's
  // text as an external- copy and then writes the original back.
  EXPECT_EQ(restore_codex_config(home.path(), false).error(), "配置已被其他程序修改，自动恢复已停止，原始备份仍保留");
  EXPECT_EQ(home.snapshot(), before);

  ASSERT_TRUE(restore_codex_config(home.path(), true));
  EXPECT_EQ(home.get(home.config()), "# original\n");
  bool copied = false;
  for (const auto& e : fs::directory_iterator(backup_dir(home.path(), id))) {
    copied |= e.path().filename().string().starts_with("external-") && home.get(e.path()) == "theirs = true\n";
  }
  EXPECT_TRUE(copied);
}

// auth_captured is false, so restore leaves auth.json untouched. It does so even though
// installed_auth_hash matches the current file.
TEST(CodexRestore, RecordWithoutCapturedAuthLeavesAuthUntouched) {
  Home home;
  home.put(home.config(), "model_provider = \"kovo\"\n");
  home.put(home.auth(), "{\"auth_mode\":\"apikey\",\"OPENAI_API_KEY\":\"sk-x\"}");
  // The fields are in record order. original is "a = 1\n", installed_hash is the hash of the
  // current config, previous_hash is null, auth_captured is false, original_auth is null,
  // installed_auth_hash is the hash of the current auth, and previous_auth_hash is null.
  const Backup hand_made{"0f8fad5b-d9cb-469f-a165-70867728950e",
                         "a = 1\n",
                         util::sha256_hex("model_provider = \"kovo\"\n"),
                         std::nullopt,
                         false,
                         std::nullopt,
                         util::sha256_hex("{\"auth_mode\":\"apikey\",\"OPENAI_API_KEY\":\"sk-x\"}"),
                         std::nullopt};
  home.put(home.record(), *serialize_backup(hand_made));
  ASSERT_TRUE(restore_codex_config(home.path(), false));
  EXPECT_EQ(home.get(home.config()), "a = 1\n");
  EXPECT_EQ(home.get(home.auth()), "{\"auth_mode\":\"apikey\",\"OPENAI_API_KEY\":\"sk-x\"}");
}

TEST(CodexRestore, ReadFailuresOfAuthStopIt) {
  Home home;
  ASSERT_TRUE(apply_codex_config(home.path(), kKey, models_answer(), false));
  fs::remove(home.auth());
  // A folder in place of auth.json cannot be read as a file. Both restore and apply stop there
  // before writing anything.
  fs::create_directory(home.auth());
  const Tree before = home.snapshot();
  EXPECT_EQ(restore_codex_config(home.path(), false).error(), "无法读取Codex登录文件");
  EXPECT_EQ(apply_codex_config(home.path(), kKey, models_answer(), false).error(), "无法读取Codex登录文件");
  // Nothing was written; the record stays, shows no conflict, and a second run finishes.
  EXPECT_EQ(home.snapshot(), before);
  EXPECT_FALSE(status_json(home.path())["conflict"]);
  fs::remove(home.auth());
  // Once the folder is gone, the restore finishes. The original was null, so config.toml is
  // removed.
  EXPECT_TRUE(restore_codex_config(home.path(), false));
  EXPECT_FALSE(home.get(home.config()));
}

// Three cases. When an original has to be written back into a locked folder, the failure is
// kWriteFailed. When a file created from nothing has to be removed there, it is the permission
// message. When the record's own folder is locked, config.toml is already back at its original
// text when the permission message comes, and a second run finishes the restore.
TEST(CodexRestore, FailedWritesAndRemovalsAreReported) {
  Home written;
  written.put(written.config(), "a = 1\n");
  ASSERT_TRUE(apply_codex_config(written.path(), kKey, models_answer(), false));
  {
    Immutable guard(written.config().parent_path());
    if (!guard.ok()) GTEST_SKIP() << "no immutable folders here (they need root and a file system that has them)";
    const Tree before = written.snapshot();
    EXPECT_EQ(restore_codex_config(written.path(), false).error(), kWriteFailed);
    EXPECT_EQ(written.snapshot(), before);
  }

  Home home;
  ASSERT_TRUE(apply_codex_config(home.path(), kKey, models_answer(), false));
  {
    Immutable guard(home.config().parent_path());
    if (!guard.ok()) GTEST_SKIP() << "no immutable folders here (they need root and a file system that has them)";
    EXPECT_EQ(restore_codex_config(home.path(), false).error(), "无法读取或写入本机配置，请检查文件权限");
  }
  Home record_locked;
  record_locked.put(record_locked.config(), "a = 1\n");
  ASSERT_TRUE(apply_codex_config(record_locked.path(), kKey, models_answer(), false));
  {
    Immutable guard(record_locked.record().parent_path());
    ASSERT_TRUE(guard.ok());
    EXPECT_EQ(restore_codex_config(record_locked.path(), false).error(), "无法读取或写入本机配置，请检查文件权限");
  }
  EXPECT_EQ(record_locked.get(record_locked.config()), "a = 1\n");
  // config.toml already equals the original, so this rerun does not stop as a conflict and goes on
  // to close the record.
  EXPECT_TRUE(restore_codex_config(record_locked.path(), false));
}

// ---------------------------------------------------------------------------------------------------------
// A write failing after the other Codex file was replaced

// The answer when the file already replaced cannot be put back either.
std::string left_changed(const Home& home, const fs::path& file) {
  const std::string id = record_of(home).id;
  // The message names the file left changed, the active record, and the backup folder that holds
  // the originals.
  return "配置写入失败，" + file.string() + "已改动且未能复原；恢复记录保留在" + home.record().string() +
         "，原文件备份在" + backup_dir(home.path(), id).string() + "，可稍后重试恢复原配置";
}

// Reapply means one apply during setup, followed by the apply under test with kOtherKey. Restore
// means one apply during setup, followed by the restore.
enum class Operation { Apply, Reapply, Restore };

struct SecondWrite {
  const char* what;
  Operation operation;
  std::optional<std::string> config, auth;              // Codex's files before the first apply (0644 and 0640)
  std::map<std::string, std::set<int>> failing;         // the writes that fail while the operation under test runs
  bool put_back_fails = false;                          // the file already replaced cannot be put back
  std::optional<std::string> signed_in = std::nullopt;  // put into auth.json before a re-apply
  std::optional<std::string> theirs = std::nullopt;     // put into config.toml before a forced restore
};

// An apply failing at config.toml has already replaced auth.json; a restore failing at auth.json has already
// put config.toml back. That file goes back to its bytes and mode, so both files are as they were, the record
// still tells what is the assistant's, and a later restore and apply do the right thing. When the file cannot
// be put back either, the answer names it and where the record and the originals are.
TEST(CodexSecondWrite, FailsWithTheFirstFilePutBack) {
  const std::string hand_edited = "# mine\nmodel = \"gpt-5.5\"\n[tui]\nx = 1\n";
  const std::string own = "{\"auth_mode\":\"apikey\",\"OPENAI_API_KEY\":\"sk-users-own-0000\"}";
  const SecondWrite cases[] = {
      {"first apply", Operation::Apply, hand_edited, kChatGptAuth, {{"config.toml", {1}}}},
      {"first apply, no auth.json before", Operation::Apply, hand_edited, std::nullopt, {{"config.toml", {1}}}},
      {"first apply from nothing", Operation::Apply, std::nullopt, std::nullopt, {{"config.toml", {1}}}},
      {"re-apply", Operation::Reapply, hand_edited, kChatGptAuth, {{"config.toml", {1}}}},
      {"re-apply over the user's own sign-in",
       Operation::Reapply,
       hand_edited,
       kChatGptAuth,
       {{"config.toml", {1}}},
       false,
       own},
      {"restore", Operation::Restore, hand_edited, kChatGptAuth, {{"auth.json", {1}}}},
      {"restore removing config.toml", Operation::Restore, std::nullopt, kChatGptAuth, {{"auth.json", {1}}}},
      {"forced restore over another program's config.toml",
       Operation::Restore,
       hand_edited,
       kChatGptAuth,
       {{"auth.json", {1}}},
       false,
       std::nullopt,
       "theirs = 1\n"},
      {"apply, auth.json not put back",
       Operation::Apply,
       hand_edited,
       kChatGptAuth,
       {{"config.toml", {1}}, {"auth.json", {2}}},
       true},
      {"restore, config.toml not put back",
       Operation::Restore,
       hand_edited,
       kChatGptAuth,
       {{"auth.json", {1}}, {"config.toml", {2}}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home home;
    if (c.config) home.put(home.config(), *c.config, 0644);
    if (c.auth) home.put(home.auth(), *c.auth, 0640);
    // Every operation except a first apply needs an existing record, made here without any
    // injected failure.
    if (c.operation != Operation::Apply) {
      ASSERT_TRUE(apply_codex_config(home.path(), kKey, models_answer(), false));
    }
    if (c.signed_in) home.put(home.auth(), *c.signed_in, 0640);
    if (c.theirs) home.put(home.config(), *c.theirs, 0644);
    // A mode of the user's own on the file a restore replaces first: it must come back too.
    if (c.operation == Operation::Restore) ::chmod(home.config().c_str(), 0640);
    // Only the .codex folder is snapshotted here; the record folder is expected to change.
    const Tree before = tree(home.config().parent_path());
    const auto marker = home.get(home.marker());

    // The result is set to a failure up front, so the variable exists outside the block where the
    // failures are injected.
    util::Result<CodexStatus> answer = util::fail("not run");
    {
      // The failures apply only within this block; the restore and apply that follow run normally.
      FailingWrites failing(c.failing);
      answer = c.operation == Operation::Restore
                   ? restore_codex_config(home.path(), c.theirs.has_value())
                   : apply_codex_config(home.path(), c.operation == Operation::Reapply ? kOtherKey : kKey,
                                        models_answer(), false);
    }
    ASSERT_FALSE(answer);
    if (c.put_back_fails) {
      // An apply replaces auth.json first and fails at config.toml. A restore puts config.toml
      // back first and fails at auth.json. So the file left changed is the one handled first.
      const fs::path changed = c.operation == Operation::Restore ? home.config() : home.auth();
      EXPECT_EQ(answer.error(), left_changed(home, changed));
      // That file is the only one changed.
      Tree now = tree(home.config().parent_path()), was = before;
      for (const std::string name : {"config.toml", "auth.json"}) {
        // The comparison must be false for the changed file and true for the other.
        EXPECT_EQ(now[name] == was[name], name != changed.filename()) << name;
      }
    } else {
      EXPECT_EQ(answer.error(), kWriteFailed);
      EXPECT_EQ(tree(home.config().parent_path()), before);
    }
    EXPECT_EQ(home.get(home.marker()), marker);  // a failed operation sets no marker
    const auto status = status_json(home.path());
    EXPECT_TRUE(status["canRestore"]);
    // After a failed forced restore, config.toml holds the other program's text again, so the
    // conflict comes back.
    EXPECT_EQ(status["conflict"], c.theirs.has_value());  // the other program's text is back

    // The record tells the truth: a restore gives the originals back (a sign-in of the user's own that
    // auth.json still holds stays), and an apply after it works.
    auto restored = restore_codex_config(home.path(), c.theirs.has_value() && !c.put_back_fails);
    ASSERT_TRUE(restored) << restored.error();
    // An empty optional on either side means the file does not exist.
    EXPECT_EQ(home.get(home.config()), c.config);
    // A sign-in the user made after the apply stays; otherwise the original auth.json, or its
    // absence, comes back.
    EXPECT_EQ(home.get(home.auth()), c.signed_in ? c.signed_in : c.auth);
    EXPECT_FALSE(restored->can_restore);
    auto applied = apply_codex_config(home.path(), kKey, models_answer(), false);
    ASSERT_TRUE(applied) << applied.error();
    // A fresh apply works after the restore, showing the record left by the failure was
    // consistent.
    EXPECT_TRUE(applied->configured);
  }
}

}  // namespace
}  // namespace tessera::codex
