// JSON text of a value, without an exception escaping.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tessera/util/result.h"

namespace tessera::util {

// The text, compact (indent -1) or indented; fails when a string holds ill-formed UTF-8 (the failure's
// text is for diagnostics only).
Result<std::string> dump_json(const nlohmann::ordered_json& value, int indent = -1);

// The compact text, with ill-formed UTF-8 in strings replaced by U+FFFD: for answers that must go out
// whatever they hold.
std::string dump_json_replacing(const nlohmann::ordered_json& value);

}  // namespace tessera::util
