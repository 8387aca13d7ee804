/*
 * Turns a JSON value into text. dump_json turns a thrown dump error into a failed Result;
 * dump_json_replacing uses the replace handler, so bad UTF-8 cannot throw.
 */
#include "tessera/util/json_text.h"

#include <exception>

namespace tessera::util {

Result<std::string> dump_json(const nlohmann::ordered_json& value, int indent) {
  try {
    return value.dump(indent);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::string dump_json_replacing(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tessera::util
