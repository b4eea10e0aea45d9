/*
 * Records a variable's earlier value, or its absence, before each change; the destructor restores
 * every recorded variable.
 */
#include "support/scoped_env.hpp"

#include <cstdlib>

namespace vantor::testing {

ScopedEnv::~ScopedEnv() {
  // Restoring newest first means a variable changed twice ends up with the value it had before its
  // first change.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::set(const char* name, const std::string& value) {
  save(name);
  ::setenv(name, value.c_str(), 1);
}

void ScopedEnv::unset(const char* name) {
  save(name);
  ::unsetenv(name);
}

void ScopedEnv::save(const char* name) {
  const char* old = std::getenv(name);
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

} // namespace vantor::testing
