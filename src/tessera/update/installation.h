// The installation's work on either side of the caller's session reset and window closing: downloading
// and verifying the package of the pending update, and handing the verified bytes to the update helper
// (hand_over.h says how the two meet). The caller then ends the process with status 0.
//
// The helper gives PackageKit the package by its path in the private folder, and PackageKit reads the file
// only after the administrator's authorisation. Between the verification and that read another process of
// the same user could replace the file; DESIGN.md (the update hand-over) says why that is accepted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "tessera/update/hand_over.h"
#include "tessera/update/update_check.h"
#include "tessera/update/update_messages.h"
#include "tessera/util/result.h"

namespace tessera::update {

inline constexpr std::size_t kMaxInstallerBytes = 104857600;
inline constexpr std::chrono::seconds kInstallerTimeout{180};
// How long the assistant waits for a started helper to take the hand-over.
inline constexpr std::chrono::seconds kHelperTakeOverTimeout{30};

// Checks the pending update's installer address again, downloads the package through the user's proxy
// (180 s; more than 104,857,600 bytes declared or received is refused) and verifies its signature with
// the built-in key, made for the announced version (its trusted comment), and that the package's own
// control file declares that version. Answers the verified bytes. Blocks for up to 180 s; run it on a
// worker thread.
util::Result<std::string> download_verified_update(const net::ProxySetting& proxy, const PendingUpdate& pending);

// The download alone (no address rule, no signature): the package's bytes or the user's message. The
// buffer is reserved for the declared length when that frames the body, else for the cap; a body longer
// than its length grows it once, to the cap: it never holds more than the cap, whatever the head says.
util::Result<std::string> download_installer(const net::ProxySetting& proxy, const net::Url& url);

struct HandOverPlan {
  std::filesystem::path helper;     // the update helper
  std::filesystem::path restart;    // the program the helper starts again once it is done
  std::filesystem::path temp_root;  // where the private folder is made: temporary_folder()'s form
  pid_t assistant = 0;              // the process the helper waits for
  std::chrono::milliseconds take_over_timeout = kHelperTakeOverTimeout;
};

// The plan for the running program: the helper installed with /proc/self/exe (helper_for_program), that
// program (its path, also when an upgrade from outside has replaced the file since it started), the
// system's temporary folder in the form the helper checks (temporary_folder), this process.
// kInstallFailed when the temporary folder does not resolve, another user could change it
// (open_temporary_folder) or PackageKit may not find there what this process finds (seen_alike_outside),
// as the helper would refuse it.
util::Result<HandOverPlan> hand_over_plan_for_this_process();

// Whether PackageKit answers on the system bus (its name has an owner, or the bus can start it); without
// it the helper could only fail.
bool packagekit_available();

// Makes the private folder, writes the verified bytes into it, starts the helper and waits until the
// helper has taken over (hand_over.h); the wait ends as soon as the helper ends without taking over.
// kInstallFailed when any of it fails or the helper does not take over within the plan's time: the helper
// is then ended (and its status collected) before the folder is removed, so nothing is left behind and
// nothing goes on. On success the helper runs on by itself and the caller ends the process with status 0.
util::Status hand_over_update(std::string_view verified_bytes, const PendingUpdate& pending, const HandOverPlan& plan);

#ifdef PATHWELL_TESTING
// Test builds: called by the sweep with the name of each folder it has just locked, before it looks at
// that name again (a test swaps what the name leads to there). An empty function removes the hook.
void set_sweep_hook_for_test(std::function<void(std::string_view name)> hook);
#endif

}  // namespace tessera::update
