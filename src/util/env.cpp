#include "util/env.hpp"

#include "util/utf8.hpp"

#include <cstdlib>
#include <string_view>

namespace vantor::util {

EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name.c_str())) {
      return std::string(value);
    }
    return std::nullopt;
  };
}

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
