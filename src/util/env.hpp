// Reading the process environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/unicode.hpp"

namespace vantor::util {

// Looks up one environment variable; none when unset. Passed in where a test replaces the
// environment.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment, values as they are.
EnvLookup process_env();

// The variable's value when it is set and valid UTF-8; nothing otherwise.
std::optional<std::string> env_text(const char* name);

// True when the variable is set to a non-empty, valid UTF-8 value.
bool env_is_set(const char* name);

// Our whole environment as "NAME=value" entries, in the order the process holds them.
std::vector<std::string> environment_entries();

// The folders of a PATH value, in order. Empty entries are left out rather than read as the
// current directory, so that a stray ":" cannot pick up a program from wherever we are.
std::vector<std::string_view> path_entries(std::string_view path_variable);

// While one lives, the terminal's interrupt and quit keys are left to a child in the foreground:
// we stay to pass on its status. Children get default dispositions back (util/process).
class TerminalSignalsIgnored {
public:
  TerminalSignalsIgnored();
  ~TerminalSignalsIgnored();
  TerminalSignalsIgnored(const TerminalSignalsIgnored&) = delete;
  TerminalSignalsIgnored& operator=(const TerminalSignalsIgnored&) = delete;

private:
  struct Saved;
  Saved* saved_;
};

} // namespace vantor::util
