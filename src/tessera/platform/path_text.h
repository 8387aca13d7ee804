// The display form of a path: its bytes as UTF-8, with every ill-formed sequence replaced by U+FFFD (one
// per maximal subpart).
#pragma once

#include <filesystem>
#include <string>

#include "tessera/util/utf8.h"

namespace tessera::platform {

inline std::string display_path(const std::filesystem::path& path) { return util::repair_utf8(path.native()); }

}  // namespace tessera::platform
