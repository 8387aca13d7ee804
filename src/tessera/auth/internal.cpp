#include "tessera/auth/internal.h"

namespace tessera::auth::detail {

const Json& member(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

}  // namespace tessera::auth::detail
