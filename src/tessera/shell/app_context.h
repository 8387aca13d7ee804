// The application context: the built-in configuration together with the embedded interface files and the
// policy hashes of their scripts. Built once before the shell starts.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tessera/app/app_config.h"
#include "tessera/shell/embedded_files.h"
#include "tessera/util/result.h"

namespace tessera::shell {

struct AppContext {
  const app::AppConfig* config = nullptr;
  std::span<const EmbeddedFile> files;
  std::vector<std::string> script_hashes;  // one per embedded script file
  std::string served_policy;               // the policy text sent with every answer of the interface
  const EmbeddedFile* window_icon = nullptr;
};

// Builds the context on a thread of its own with an 8 MiB stack and waits for it. The failure is the line
// the process writes before it ends.
util::Result<std::unique_ptr<AppContext>> create_app_context();

}  // namespace tessera::shell
