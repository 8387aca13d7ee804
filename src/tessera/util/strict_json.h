// A JSON reader for records that must be read strictly. nlohmann-json alone accepts a leading UTF-8 BOM and
// lets a key given twice overwrite the first; this reader refuses both, and anything after the one value.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tessera/util/result.h"

namespace tessera::util {

// Parses exactly one JSON value in UTF-8, with JSON white space allowed around it. Refused: a byte-order
// mark, a key repeated in one object, trailing content, ill-formed UTF-8, unpaired surrogate escapes.
// Numbers keep the form they were written in: a non-negative integer that fits 64 bits is
// number_unsigned, a negative one ("-0" included) number_integer, anything with a fraction or an exponent
// (or too large) number_float. Arrays and objects nested deeper than `max_depth` are refused (the outermost
// one is depth 1). The error text is for diagnostics, never for the user.
// How deep an answer from a peer or a file from outside may nest: several times what any real one does,
// and shallow enough that copying, comparing or writing the value out again never runs out of stack.
inline constexpr std::size_t kMaxOutsideJsonDepth = 64;

Result<nlohmann::ordered_json> parse_json_strict(std::string_view text,
                                                 std::size_t max_depth = std::numeric_limits<std::size_t>::max());

}  // namespace tessera::util
