/*
 * Implements the detail helpers: null-tolerant JSON member lookup, its scalar filter, and copying
 * a saved sign-in into the session.
 */
#include "tessera/auth/internal.h"

namespace tessera::auth::detail {

const Json& member(const Json& object, const char* key) {
  // Static so that a reference to it can be returned for any missing member.
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

Json scalar_member(const Json& object, const char* key) {
  const Json& value = member(object, key);
  return value.is_structured() ? Json(nullptr) : value;
}

// Leaves generation, temp_token and key_cache as they are.
void set_session(SessionState& session, const SavedSession& record, bool remembered) {
  session.access_token = record.access_token;
  session.refresh_token = record.refresh_token;
  session.expires_at = record.expires_at;
  session.remembered = remembered;
  session.proxy = record.proxy;
}

}  // namespace tessera::auth::detail
