// Reading the process environment.
#pragma once

#include <optional>
#include <string>

namespace vantor::util {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The variable's value when it is set and valid UTF-8; nothing otherwise.
std::optional<std::string> env_text(const char* name);

// True when the variable is set to a non-empty, valid UTF-8 value.
bool env_is_set(const char* name);

} // namespace vantor::util
