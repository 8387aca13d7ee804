/*
 * Turns raw path bytes into displayable UTF-8 with util::repair_utf8.
 */
#include "tessera/platform/path_text.h"

#include "tessera/util/utf8.h"

namespace tessera::platform {

std::string display_text(std::string_view bytes) { return util::repair_utf8(bytes); }

}  // namespace tessera::platform
