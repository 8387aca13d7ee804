// UTF-8 text: validation, decoding, repair and the Unicode white-space trim. Well-formed means what the
// Unicode standard says: no overlong form, no surrogate, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessera::util {

// Decodes the character that starts at `at` (which must be inside `text`) into `code_point` and answers
// the number of bytes it takes. An ill-formed sequence decodes as U+FFFD and takes its maximal subpart (at
// least one byte), as browsers decode.
std::size_t decode_utf8(std::string_view text, std::size_t at, char32_t& code_point);

// Appends the UTF-8 form of a scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD, one per maximal subpart (the WHATWG "UTF-8
// decode without BOM").
std::string repair_utf8(std::string_view text);

// Whether the well-formed text holds a control character: U+0000 to U+001F or U+007F to U+009F.
bool has_control_character(std::string_view text);

// The text without Unicode white space at either end. An ill-formed sequence is no white space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace tessera::util
