// UUIDs as the assistant writes and reads them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessera::util {

// A random version-4 UUID, 36 lower-case hyphenated characters; none when libsodium cannot start.
std::optional<std::string> new_uuid_v4();

// Reads a UUID in its simple (32 digits), hyphenated, braced or "urn:uuid:" form, in either letter case;
// answers it lower-case hyphenated, none for any other text.
std::optional<std::string> normalize_uuid(std::string_view text);

}  // namespace tessera::util
