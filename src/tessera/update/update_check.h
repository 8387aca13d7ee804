// The update check: fetches the manifest at the built-in address through the user's proxy, compares the
// announced version with the running one and vets the installer address. The caller keeps the update it
// finds for the installation and answers the page with the UpdateInfo.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tessera/net/proxy_setting.h"
#include "tessera/net/url.h"
#include "tessera/update/update_messages.h"
#include "tessera/util/result.h"

namespace tessera::update {

inline constexpr std::chrono::seconds kManifestTimeout{30};

// The update a check found, as the installation needs it.
struct PendingUpdate {
  std::string version;
  std::optional<std::string> notes;
  net::Url installer_url;
  std::string signature;  // the manifest's Base64 text of the signature file
};

struct UpdateInfo {
  std::string current_version;
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> notes;
};

// {"currentVersion", "available", "version", "notes"} in this order; absent texts are null.
nlohmann::ordered_json serialize_update_info(const UpdateInfo& info);

struct UpdateCheck {
  UpdateInfo info;
  std::optional<PendingUpdate> pending;  // set exactly when info.available
};

// The check's work from the proxy's validation to the answer (the caller has taken the update lock,
// looked at the updating flag and emptied the pending slot): validates the proxy text, fetches the manifest
// (30 s, connect 8 s, no redirect, 1 MiB at most), and compares its version with `current_version` by
// semantic-version precedence; an update newer than that must have a trusted installer address. Blocks
// for up to 30 s; run it on a worker thread.
util::Result<UpdateCheck> check_for_update(const net::ProxySetting& proxy, std::string_view current_version);

}  // namespace tessera::update
