// UTF-8 checks for bytes that come from outside: child output, files.
#pragma once

#include <string>
#include <string_view>

namespace vantor::util {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Without ASCII white space at both ends.
std::string_view trim_ascii(std::string_view text);

} // namespace vantor::util
