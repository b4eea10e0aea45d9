// Reading the process environment.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/utf8.hpp"

namespace vantor::util {

// The variable's value when it is set and valid UTF-8; nothing otherwise.
std::optional<std::string> env_text(const char* name);

// True when the variable is set to a non-empty, valid UTF-8 value.
bool env_is_set(const char* name);

// Our whole environment as "NAME=value" entries, in the order the process holds them.
std::vector<std::string> environment_entries();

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
