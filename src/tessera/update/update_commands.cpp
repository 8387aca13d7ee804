#include "tessera/update/update_commands.h"

#include "tessera/update/update_command_bodies.h"

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "tessera/auth/auth.h"
#include "tessera/build_config.h"
#include "tessera/command/app_handle.h"
#include "tessera/command/shared_state.h"
#include "tessera/commerce/web_window_record.h"
#include "tessera/update/installation.h"
#include "tessera/update/update_check.h"
#include "tessera/update/update_state.h"

namespace tessera::update {

namespace {

constexpr std::array kEntries{
    command::CommandEntry{"tessera_check_update",
                          &command::bind_command<command::ProxyArgs, command::decode_proxy, run_check_update>},
    command::CommandEntry{"tessera_install_update",
                          &command::bind_command<command::ProxyArgs, command::decode_proxy, run_install_update>},
};

// The updating flag of one installation: set when made (unless it already was), cleared when the
// installation ends with an answer. An installation that handed over keeps it set until the process
// ends.
class UpdatingFlag {
 public:
  explicit UpdatingFlag(std::atomic<bool>& flag) : flag_(flag), was_set_(flag.exchange(true)) {}
  UpdatingFlag(const UpdatingFlag&) = delete;
  UpdatingFlag& operator=(const UpdatingFlag&) = delete;
  ~UpdatingFlag() {
    if (!was_set_ && !kept_) flag_.store(false);
  }
  bool was_set() const { return was_set_; }
  void keep() { kept_ = true; }

 private:
  std::atomic<bool>& flag_;
  bool was_set_;
  bool kept_ = false;
};

}  // namespace

command::CommandResult run_check_update(const command::CommandContext& ctx, const command::ProxyArgs& args) {
  // Held to the end, across the manifest fetch: checks and installations never overlap.
  UpdateState& update = ctx.state<UpdateState>();
  const auto operation = update.update_lock.try_take();
  if (!operation) return util::fail(kUpdateBusy);
  if (update.updating.load()) return util::fail(kUpdating);
  // An earlier check's update is forgotten even when this one fails.
  {
    auto slot = update.pending_update.lock();
    if (!slot) return util::fail(kPendingUpdateBusy);
    (*slot)->reset();
  }

  auto check = check_for_update(args.proxy, build::kVersion);
  if (!check) return util::fail(std::move(check).error());

  {
    auto slot = update.pending_update.lock();
    if (!slot) return util::fail(kPendingUpdateBusy);
    if (check->pending) **slot = std::make_shared<PendingUpdate>(std::move(*check->pending));
  }
  return serialize_update_info(check->info);
}

command::CommandResult run_install_update(const command::CommandContext& ctx, const command::ProxyArgs& args) {
  // What is taken here is given back in the reverse order when the body ends with an answer: the
  // configuration lock, the package and the update's copy, the refresh lock, the updating flag, the update
  // lock. After a hand-over they are kept until the process ends.
  UpdateState& update = ctx.state<UpdateState>();
  auth::AuthState& auth = ctx.state<auth::AuthState>();
  auto operation = update.update_lock.try_take();
  if (!operation) return util::fail(kUpdateBusy);
  UpdatingFlag updating(update.updating);
  if (updating.was_set()) return util::fail(kUpdating);
  // Held through the download and the hand-over: no token refresh or resume writes a session meanwhile.
  auto flight = auth::try_hold_refresh_lock(auth);
  if (!flight) return util::fail(kRefreshRunning);

  std::shared_ptr<const PendingUpdate> pending;
  {
    auto slot = update.pending_update.lock();
    if (!slot) return util::fail(kPendingUpdateBusy);
    pending = **slot;  // the slot keeps it for another attempt
  }
  if (!pending) return util::fail(kNoPendingUpdate);
  // Without PackageKit the helper could only fail after the assistant has gone: say so now, with the
  // session and the web window untouched (and nothing downloaded in vain).
  if (!packagekit_available()) return util::fail(kInstallFailed);
  // Likewise a temporary folder that the helper would refuse (one that another user could change).
  auto plan = hand_over_plan_for_this_process();
  if (!plan) return util::fail(std::move(plan).error());

  auto package = download_verified_update(args.proxy, *pending);
  if (!package) return util::fail(std::move(package).error());

  // Waits for a running apply or restore to finish writing Codex's files.
  auto config_lock = ctx.state<command::SharedState>().config_lock.lock();
  if (!config_lock) return util::fail(kCodexBeingConfigured);
  if (auto reset = auth::end_session_access(auth); !reset) return util::fail(std::move(reset).error());
  auto closed = commerce::close_web_window(ctx.app, ctx.state<commerce::CommerceState>(), std::nullopt);
  if (!closed) return util::fail(std::move(closed).error());
  if (auto handed = hand_over_update(*package, *pending, *plan); !handed) return util::fail(std::move(handed).error());

  // The helper waits for this process to end before it installs. Until then nothing else may start: the
  // locks stay taken and the flag set for the rest of the process's life.
  update.handed_over.emplace(HandedOver{std::move(*operation), std::move(*flight), std::move(*config_lock)});
  updating.keep();
  if (ctx.app) ctx.app->exit(0);
  return nlohmann::ordered_json(nullptr);
}

std::span<const command::CommandEntry> command_entries() { return kEntries; }

}  // namespace tessera::update
