// Unicode text helpers over ICU.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantor::util {

// Full Unicode lower-case mapping, locale-independent. Ill-formed UTF-8 sequences come out as
// U+FFFD.
std::string to_lower(std::string_view utf8);

// The code points of well-formed UTF-8 text (ill-formed sequences as U+FFFD).
std::vector<char32_t> code_points(std::string_view utf8);

} // namespace vantor::util
