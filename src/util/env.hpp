// Reading the process environment.
#pragma once

#include <optional>
#include <string>

#include "util/utf8.hpp"

namespace vantor::util {

// The variable's value when it is set and valid UTF-8; nothing otherwise.
std::optional<std::string> env_text(const char* name);

// True when the variable is set to a non-empty, valid UTF-8 value.
bool env_is_set(const char* name);

} // namespace vantor::util
