// One row of a table of command lines that fail: what the binary gets and the error it reports.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vantor::testing {

struct FailureCase {
  // The test's name suffix.
  std::string name;
  std::vector<std::string> args;
  // What follows "Error: " on standard error.
  std::string error;
};

inline void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

} // namespace vantor::testing
