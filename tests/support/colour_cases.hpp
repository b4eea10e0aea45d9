// The table of the colour rule for what the built program prints: escapes only on a terminal,
// and there only while NO_COLOR is unset or empty.
#pragma once

#include "support/test_env.hpp"

#include <optional>
#include <string>

namespace vantor::testing {

struct ColourCase {
  const char* name;
  bool terminal;
  std::optional<std::string> no_color;
  // Whether escapes are expected.
  bool colour;
};

inline const ColourCase kColourCases[] = {
    {"terminal", true, std::nullopt, true},  {"terminal_empty_no_color", true, "", true},
    {"terminal_no_color", true, "1", false}, {"pipe", false, std::nullopt, false},
    {"pipe_no_color", false, "1", false},
};

// Sets or unsets NO_COLOR in `env` as the case has it.
inline void apply_no_color(TestEnv& env, const ColourCase& c) {
  if (c.no_color) {
    env.set("NO_COLOR", *c.no_color);
  } else {
    env.unset("NO_COLOR");
  }
}

} // namespace vantor::testing
