// The configuration commands end to end. The apply: the session's key, the model-list request to a fake
// relay on loopback, the checks of its answer, the account re-check under the locks, and the files written.
// Status and restore: the configuration-operation lock and the home folder.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "codex_fixture.h"
#include "support/event_wait.h"
#include "support/fake_relay.h"
#include "tessera/app/app_state.h"
#include "tessera/auth/auth_state.h"
#include "tessera/codex/codex_command_bodies.h"
#include "tessera/codex/codex_config.h"
#include "tessera/codex/model_catalog.h"

namespace tessera::codex {
namespace {

using namespace testing;
using nlohmann::json;
using tessera::testing::FakeRelay;
using tessera::testing::Reply;
using tessera::testing::ScopedEnv;

constexpr std::int64_t kKeyId = 7;
constexpr std::int64_t kOtherKeyId = 8;
// The texts the user reads, spelled out: a changed text fails these tests.
constexpr const char* kConfigBusy = "配置操作繁忙";
constexpr const char* kSwitched = "账号或密钥已切换，请重新操作；未修改Codex配置";
constexpr const char* kNotJson = "模型目录不是JSON响应，未修改Codex配置";
constexpr const char* kTooLarge = "模型目录超过大小限制，未修改Codex配置";
constexpr const char* kBadJson = "模型目录JSON格式不正确，未修改Codex配置";
constexpr const char* kPathHasSymlink = "配置路径含符号链接，请先自行核对，助手未修改文件";

class ApplyCommand : public ::testing::Test {
 protected:
  explicit ApplyCommand(FakeRelay::Options relay = {}) : home_env_("HOME", home_.path().string()), relay_(relay) {
    auto session = state_.auth.session->lock();
    (*session)->access_token = "access";
    (*session)->key_cache = {{kKeyId, kKey}, {kOtherKeyId, kOtherKey}};
    (*session)->generation = 3;
    relay_.set("GET", "/v1/models", Reply::json(200, models_answer().dump()));
  }

  command::CommandResult apply(ApplyArgs args = {kKeyId, {}, false, false}) {
    return run_apply(state_.context(window_), args);
  }
  std::size_t requests() const { return relay_.count("GET", "/v1/models"); }

  Home home_;
  ScopedEnv home_env_;
  app::AppState state_;
  command::WindowInfo window_{"main", "pathwell://localhost/index.html"};
  FakeRelay relay_;
};

TEST_F(ApplyCommand, ConfiguresCodexWithTheKey) {
  auto result = apply();
  ASSERT_TRUE(result) << result.error();
  // The status after the apply: configured, with the record to restore from; no model was chosen before.
  EXPECT_EQ(result->dump(), R"({"configured":true,"canRestore":true,"conflict":false,"path":)" +
                                json((home_.path() / ".codex/config.toml").string()).dump() +
                                R"(,"model":null,"foreignProvider":false,"autoEligible":false})");
  EXPECT_EQ(json::parse(*home_.get(home_.auth()))["OPENAI_API_KEY"], kKey);

  const auto sent = relay_.requests("GET", "/v1/models");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/models?client_version=0.162.1");
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + kKey);
  EXPECT_EQ(sent[0].header("User-Agent"), "KovoAssistant/1");
}

TEST_F(ApplyCommand, SessionChecksComeBeforeTheRequest) {
  {
    auto session = state_.auth.session->lock();
    (*session)->key_cache.clear();
  }
  EXPECT_EQ(apply().error(), "请先选择有效密钥");
  {
    auto session = state_.auth.session->lock();
    (*session)->key_cache = {{kKeyId, kKey}};
  }
  EXPECT_EQ(apply({9, {}, false, false}).error(), "请先选择有效密钥");
  {
    auto session = state_.auth.session->lock();
    (*session)->access_token.reset();
  }
  EXPECT_EQ(apply().error(), "请先登录青禾云栈账号");
  EXPECT_EQ(apply({kKeyId, net::ProxySetting("ftp://proxy:1"), false, false}).error(), "请先登录青禾云栈账号");
  state_.auth.session->mark_broken_for_test();
  EXPECT_EQ(apply().error(), "会话不可用");
  EXPECT_EQ(requests(), 0u);
  EXPECT_TRUE(home_.snapshot().empty());
}

TEST_F(ApplyCommand, RefusedAnswersChangeNothing) {
  const std::string exact(2 * 1024 * 1024, ' ');
  struct Case {
    const char* what;
    Reply reply;
    std::string message;
  };
  auto with_type = [](const char* type) {
    Reply r = Reply::json(200, models_answer().dump());
    r.content_type = type;
    return r;
  };
  const json empty_catalogue = {{"models", json::array()}};
  Reply big = Reply::json(200, exact + "1");
  Reply big_chunked = big;
  big_chunked.chunked = true;
  const Case cases[] = {
      {"401", FakeRelay::error(401, "invalid api key", "INVALID_API_KEY"),
       "无法读取此密钥的模型目录（HTTP 401），未修改Codex配置；请核对账号余额、密钥和分组"},
      {"403", FakeRelay::error(403, "forbidden"),
       "无法读取此密钥的模型目录（HTTP 403），未修改Codex配置；请核对账号余额、密钥和分组"},
      {"302", Reply{.status = 302, .headers = {{"Location", "https://elsewhere.example/"}}},
       "无法读取此密钥的模型目录（HTTP 302），未修改Codex配置；请核对账号余额、密钥和分组"},
      {"text/json", with_type("text/json"), kNotJson},
      {"no type", with_type(""), kNotJson},
      {"json-ish", with_type("application/jsonx"), kNotJson},
      {"one byte over", big, kTooLarge},
      {"one byte over, chunked", big_chunked, kTooLarge},
      {"not JSON", Reply::json(200, "{\"data\": ["), kBadJson},
      {"BOM", Reply::json(200, "\xEF\xBB\xBF" + models_answer().dump()), kBadJson},
      {"an entry nested 100,000 deep",
       Reply::json(200,
                   R"({"models":[{"slug":"m","extra":)" + std::string(100000, '[') + std::string(100000, ']') + "}]}"),
       kBadJson},
      {"empty catalogue", Reply::json(200, empty_catalogue.dump()),
       "此密钥没有可供Codex选择的兼容模型，未修改配置；请核对分组或联系云栈支持"},
      {"list form with a vendor id", Reply::json(200, R"({"data":[{"id":"openai/gpt-5.5"}]})"),
       "模型目录格式不兼容，未修改Codex配置；请联系云栈支持"},
  };
  for (const auto& c : cases) {
    relay_.push("GET", "/v1/models", c.reply);
    EXPECT_EQ(apply().error(), c.message) << c.what;
  }
  EXPECT_TRUE(home_.snapshot().empty());
}

TEST_F(ApplyCommand, AcceptedAnswerForms) {
  // Exactly the size limit, padded with JSON white space, with and without a declared length.
  std::string body = models_answer().dump();
  body.append(2 * 1024 * 1024 - body.size(), ' ');
  Reply exact = Reply::json(200, body);
  Reply exact_chunked = exact;
  exact_chunked.chunked = true;
  Reply charset = Reply::json(200, models_answer().dump());
  charset.content_type = "Application/JSON ; charset=utf-8";
  Reply problem = Reply::json(200, models_answer().dump());
  problem.content_type = "application/problem+json";
  for (const Reply& reply : {exact, exact_chunked, charset, problem}) {
    relay_.push("GET", "/v1/models", reply);
    auto result = apply();
    EXPECT_TRUE(result) << result.error() << " for " << reply.content_type;
  }
}

TEST_F(ApplyCommand, TransportAndClientFailures) {
  EXPECT_EQ(apply({kKeyId, net::ProxySetting("ftp://proxy:1"), false, false}).error(),
            "代理格式无效；请使用不含用户名密码的HTTP或SOCKS5代理");
  relay_.stop();
  EXPECT_EQ(apply().error(), "连接失败，请检查网络、系统证书或代理");
  EXPECT_TRUE(home_.snapshot().empty());
}

TEST_F(ApplyCommand, AccountOrKeyChangedDuringTheRequest) {
  struct Case {
    const char* what;
    std::function<void(auth::SessionState&)> change;
    bool proceeds;
  };
  const Case cases[] = {
      {"signed out and in again", [](auth::SessionState& s) { s.generation += 1; }, false},
      {"key removed", [](auth::SessionState& s) { s.key_cache.erase(kKeyId); }, false},
      {"key text changed", [](auth::SessionState& s) { s.key_cache[kKeyId] = "sk-rotated-000000"; }, false},
      {"key list refreshed, key unchanged",
       [](auth::SessionState& s) {
         s.key_cache = {{kKeyId, kKey}, {9, "sk-new-key-0000"}};
       },
       true},
  };
  for (const auto& c : cases) {
    relay_.on("GET", "/v1/models", [&](const tessera::testing::RecordedRequest&) {
      auto session = state_.auth.session->lock();
      c.change(**session);
      return Reply::json(200, models_answer().dump());
    });
    {
      auto session = state_.auth.session->lock();
      (*session)->key_cache = {{kKeyId, kKey}};
    }
    auto result = apply();
    if (c.proceeds) {
      EXPECT_TRUE(result) << c.what;
    } else {
      EXPECT_EQ(result.error(), kSwitched) << c.what;
      EXPECT_TRUE(home_.snapshot().empty()) << c.what;
    }
  }
}

TEST_F(ApplyCommand, BrokenConfigurationLock) {
  state_.shared.config_lock.mark_broken_for_test();
  EXPECT_EQ(apply().error(), kConfigBusy);
  EXPECT_TRUE(home_.snapshot().empty());
}

TEST_F(ApplyCommand, AutomaticAndForcedModes) {
  // Automatic with the marker present: the status, nothing written, whatever the models answer holds.
  home_.put(home_.marker(), "1\n");
  relay_.push("GET", "/v1/models", Reply::json(200, R"({"object":"list"})"));
  const Tree before = home_.snapshot();
  auto status = apply({kKeyId, {}, true, true});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["autoEligible"], false);
  EXPECT_EQ((*status)["configured"], false);
  EXPECT_EQ(home_.snapshot(), before);

  // A configuration changed by another program: refused without force, copied aside with it.
  ASSERT_TRUE(apply());
  home_.put(home_.config(), "theirs = 1\n");
  EXPECT_EQ(apply().error(), "Codex配置已被其他程序更改，未覆盖。请保留现有配置后手动处理");
  EXPECT_EQ(home_.get(home_.config()), "theirs = 1\n");
  // Automatic never forces.
  auto automatic = apply({kKeyId, {}, true, true});
  ASSERT_TRUE(automatic);
  EXPECT_EQ((*automatic)["conflict"], true);
  auto forced = apply({kKeyId, {}, true, false});
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ((*forced)["conflict"], false);
  EXPECT_EQ((*forced)["configured"], true);
}

// The relay closes each connection after its answer: a child process that dies in the middle of an apply
// shares no kept connection with the test.
class Reapply : public ApplyCommand {
 protected:
  Reapply() : ApplyCommand({.connections = tessera::testing::Connections::CloseEach}) {}
};

// Two applies with different keys, then a restore: the user's own files come back, whatever happened
// between the applies and however the second one ended, and a sign-in the user made in Codex between them
// is never lost.
TEST_F(Reapply, KeepsTheUsersFiles) {
  const std::string original = "# mine\nmodel = \"gpt-5.5\"\n";
  const std::string own_sign_in = "{\n  \"auth_mode\": \"apikey\",\n  \"OPENAI_API_KEY\": \"sk-users-own-0000\"\n}";
  struct Case {
    const char* what;
    bool signs_in_between;  // the user signs Codex in with a key of their own after the first apply
    bool killed;            // the second apply ends just after it replaced the record
  };
  const Case cases[] = {
      {"two whole applies", false, false},
      {"the user signs in between", true, false},
      {"the re-apply is killed after its record", false, true},
      {"the user signs in between, the re-apply is killed after its record", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home home;
    ScopedEnv home_env("HOME", home.path().string());
    home.put(home.config(), original, 0644);
    home.put(home.auth(), kChatGptAuth);
    ASSERT_TRUE(apply());
    if (c.signs_in_between) home.put(home.auth(), own_sign_in);
    const auto auth_before = home.get(home.auth());

    const ApplyArgs second{kOtherKeyId, {}, false, false};
    if (c.killed) {
      const bool killed = killed_when(
          [](platform::WriteStep step, const fs::path& temp) {
            return step == platform::WriteStep::Renamed && temp.filename().string().starts_with("active-backup.json");
          },
          [&] { (void)apply(second); });
      ASSERT_TRUE(killed);
      EXPECT_EQ(home.get(home.auth()), auth_before);  // still the first apply's, or the user's
    } else {
      ASSERT_TRUE(apply(second));
      EXPECT_EQ(json::parse(*home.get(home.auth()))["OPENAI_API_KEY"], kOtherKey);
    }
    if (c.signs_in_between) {
      const auto copies = copies_of(home.path(), own_sign_in);
      EXPECT_TRUE(home.get(home.auth()) == own_sign_in || !copies.empty());
      for (const auto& copy : copies) {
        EXPECT_EQ(mode_of(copy), 0600u) << copy;
      }
    }

    auto restored = run_restore(state_.context(window_), RestoreArgs{});
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ((*restored)["canRestore"], false);
    EXPECT_EQ(home.get(home.config()), original);
    EXPECT_EQ(mode_of(home.config()), 0644u);
    // The user's own sign-in where the apply never replaced it; otherwise the one from before the first
    // apply, with the user's in a copy.
    EXPECT_EQ(home.get(home.auth()), c.signs_in_between && c.killed ? own_sign_in : kChatGptAuth);
    if (c.signs_in_between) {
      EXPECT_FALSE(copies_of(home.path(), own_sign_in).empty());
    }
  }
}

TEST_F(ApplyCommand, HomeFolderMissing) {
  ScopedEnv missing("HOME", (home_.path() / "gone").string());
  EXPECT_EQ(apply().error(), "无法定位用户目录");
  EXPECT_EQ(requests(), 1u);  // the home folder is looked up after the network step, under the locks
}

class FileCommands : public ::testing::Test {
 protected:
  FileCommands() : home_env_("HOME", home_.path().string()) {}
  command::CommandContext ctx() { return state_.context(window_); }

  Home home_;
  ScopedEnv home_env_;
  app::AppState state_;
  command::WindowInfo window_{"main", "pathwell://localhost/index.html"};
};

TEST_F(FileCommands, StatusAndRestore) {
  auto status = run_status(ctx(), command::NoArgs{});
  ASSERT_TRUE(status) << status.error();
  // A home folder without Codex's files: nothing configured, nothing to restore, ready for the automatic apply.
  EXPECT_EQ(status->dump(), R"({"configured":false,"canRestore":false,"conflict":false,"path":)" +
                                json((home_.path() / ".codex/config.toml").string()).dump() +
                                R"(,"model":null,"foreignProvider":false,"autoEligible":true})");
  EXPECT_EQ(run_restore(ctx(), RestoreArgs{}).error(), "没有助手创建的恢复记录");

  home_.put(home_.config(), "a = 1\n");
  ASSERT_TRUE(apply_codex_config(home_.path(), kKey, models_answer(), false));
  home_.put(home_.config(), "b = 2\n");
  EXPECT_EQ(run_restore(ctx(), RestoreArgs{false}).error(), "配置已被其他程序修改，自动恢复已停止，原始备份仍保留");
  auto restored = run_restore(ctx(), RestoreArgs{true});
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ((*restored)["canRestore"], false);
  EXPECT_EQ(home_.get(home_.config()), "a = 1\n");
}

// A restore that cannot put auth.json back stops before its first write: config.toml, the record and
// every copy stay as they were, and the restore can run again once auth.json is in order.
TEST_F(FileCommands, RestoreThatFailsOnAuthChangesNothing) {
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced over a config.toml changed elsewhere" : "not forced");
    Home home;
    ScopedEnv home_env("HOME", home.path().string());
    home.put(home.config(), "a = 1\n");
    home.put(home.auth(), kChatGptAuth);
    ASSERT_TRUE(apply_codex_config(home.path(), kKey, models_answer(), false));
    if (force) home.put(home.config(), "theirs = 1\n");
    const auto applied_auth = home.get(home.auth());
    home.put(home.path() / "elsewhere.json", *applied_auth);
    fs::remove(home.auth());
    fs::create_symlink(home.path() / "elsewhere.json", home.auth());

    const Tree before = home.snapshot();
    EXPECT_EQ(run_restore(ctx(), RestoreArgs{force}).error(), kPathHasSymlink);
    EXPECT_EQ(home.snapshot(), before);

    fs::remove(home.auth());
    home.put(home.auth(), *applied_auth);
    auto restored = run_restore(ctx(), RestoreArgs{force});
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(home.get(home.config()), "a = 1\n");
    EXPECT_EQ(home.get(home.auth()), kChatGptAuth);
  }
}

TEST_F(FileCommands, HomeFolderMissingOrLockBroken) {
  {
    ScopedEnv missing("HOME", (home_.path() / "gone").string());
    EXPECT_EQ(run_status(ctx(), command::NoArgs{}).error(), "无法定位用户目录");
    EXPECT_EQ(run_restore(ctx(), RestoreArgs{}).error(), "无法定位用户目录");
  }
  state_.shared.config_lock.mark_broken_for_test();
  EXPECT_EQ(run_status(ctx(), command::NoArgs{}).error(), kConfigBusy);
  EXPECT_EQ(run_restore(ctx(), RestoreArgs{true}).error(), kConfigBusy);
}

TEST_F(FileCommands, StatusWaitsForAConfigurationOperation) {
  auto held = state_.shared.config_lock.lock();
  ASSERT_TRUE(held);
  auto status = std::async(std::launch::async, [&] { return run_status(ctx(), command::NoArgs{}); });
  // The status waits for the lock; only then does the operation holding it write and let go.
  const auto deadline = std::chrono::steady_clock::now() + tessera::testing::kEventWait;
  while (state_.shared.config_lock.waiting_for_test() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the status never waited for the lock";
    std::this_thread::yield();
  }
  home_.put(home_.config(), "model_provider = \"kovo\"\n");  // what the operation holding the lock wrote
  held->release();
  auto answer = status.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["configured"], true);
}

}  // namespace
}  // namespace tessera::codex
