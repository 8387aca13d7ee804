/*
 * Implements the strict argument reader declared in command.h. Each read goes through lookup,
 * which returns nothing once error_ is set, so only the first failure is recorded. A failed type
 * check stores a message naming the kind expected and, through describe, the kind received. After
 * a failure every later read returns its empty or fallback value, so a caller reads all arguments
 * first and checks error() once at the end.
 */
#include "tessera/command/command.h"

#include <cmath>
#include <limits>

#include "tessera/command/command_messages.h"

namespace tessera::command {

namespace {

// Names the kind of value received for the type error. Whole numbers beyond signed 64 bits are
// reported as out-of-range integers, whether the parser stored them as unsigned or as floating
// point.
std::string_view describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return kTypeNull;
    case nlohmann::json::value_t::boolean:
      return kTypeBoolean;
    case nlohmann::json::value_t::string:
      return kTypeString;
    case nlohmann::json::value_t::array:
      return kTypeArray;
    case nlohmann::json::value_t::object:
      return kTypeObject;
    case nlohmann::json::value_t::number_integer:
      return kTypeInteger;
    case nlohmann::json::value_t::number_unsigned:
      // For example, 9223372036854775808 is parsed as unsigned and exceeds INT64_MAX, so it is
      // reported as out of range rather than as an integer.
      return value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? kTypeIntegerOutOfRange
                 : kTypeInteger;
    case nlohmann::json::value_t::number_float: {
      const double v = value.get<double>();
      // The literal is 2^63 as a double. A whole value whose magnitude reaches it cannot fit an
      // int64 (for example -9223372036854775809 or 1e19). A whole value below it, such as 3e2, is
      // still reported as a fraction because it was written with an exponent.
      if (std::isfinite(v) && std::floor(v) == v && std::fabs(v) >= 9223372036854775808.0) {
        return kTypeIntegerOutOfRange;
      }
      return kTypeFraction;
    }
    default:
      return kTypeUnknown;
  }
}

}  // namespace

ArgDecoder::ArgDecoder(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {
  // Because lookup stops on any recorded error, a non-object stays the only error and is never
  // followed by a missing-argument message.
  if (!args_.is_object()) error_ = arguments_not_object(command_);
}

const nlohmann::json* ArgDecoder::lookup(const char* key, bool required) {
  if (error_) return nullptr;
  auto it = args_.find(key);
  if (it == args_.end()) {
    // An absent optional key is not an error. A present null is returned and left to the caller to
    // treat as absent.
    if (required) error_ = missing_argument(command_, key);
    return nullptr;
  }
  return &*it;
}

void ArgDecoder::wrong_type(const char* key, std::string_view expected, const nlohmann::json& value) {
  error_ = wrong_argument_type(command_, key, expected, describe(value));
}

std::string ArgDecoder::text(const char* key) {
  const nlohmann::json* v = lookup(key, true);
  if (!v) return {};
  if (!v->is_string()) {
    wrong_type(key, kTypeText, *v);
    return {};
  }
  return v->get<std::string>();
}

std::optional<std::string> ArgDecoder::optional_text(const char* key) {
  const nlohmann::json* v = lookup(key, false);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    wrong_type(key, kTypeTextOrNull, *v);
    return std::nullopt;
  }
  return v->get<std::string>();
}

net::ProxySetting ArgDecoder::proxy(const char* key) { return net::ProxySetting(text(key)); }

std::optional<net::ProxySetting> ArgDecoder::optional_proxy(const char* key) {
  // Absent or null gives no setting. A present non-string records the type error and also gives
  // none.
  auto given = optional_text(key);
  if (!given) return std::nullopt;
  return net::ProxySetting(*given);
}

std::int64_t ArgDecoder::integer(const char* key) {
  const nlohmann::json* v = lookup(key, true);
  if (!v) return 0;
  // The parser keeps non-negative integers as unsigned and anything with a fraction or an exponent (or
  // below the signed range) as floating point; only the first two kinds within range are integers here.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // Unsigned values up to INT64_MAX convert. Larger ones fall through to the type error below,
    // which is also reached for strings, booleans and every float, even 2.0.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  } else if (v->is_number_integer()) {
    return v->get<std::int64_t>();
  }
  wrong_type(key, kTypeInteger, *v);
  return 0;
}

bool ArgDecoder::optional_bool(const char* key, bool fallback) {
  const nlohmann::json* v = lookup(key, false);
  if (!v || v->is_null()) return fallback;
  if (!v->is_boolean()) {
    wrong_type(key, kTypeBooleanOrNull, *v);
    return fallback;
  }
  return v->get<bool>();
}

}  // namespace tessera::command
