// Sets variables of this process's environment for one test and puts them back afterwards.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantor::testing {

class ScopedEnv {
public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const char* name, const std::string& value);
  void unset(const char* name);

private:
  void save(const char* name);

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace vantor::testing
