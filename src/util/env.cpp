#include "util/env.hpp"

#include "util/utf8.hpp"

#include <cstdlib>
#include <string_view>

namespace vantor::util {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

bool env_is_set(const char* name) {
  auto value = env_text(name);
  return value && !value->empty();
}

} // namespace vantor::util
