// The display form of a path: its bytes as UTF-8, with every ill-formed sequence replaced by U+FFFD (one
// per maximal subpart).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessera::platform {

std::string display_text(std::string_view bytes);
inline std::string display_path(const std::filesystem::path& path) { return display_text(path.native()); }

}  // namespace tessera::platform
