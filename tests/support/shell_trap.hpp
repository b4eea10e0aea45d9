// Shell code hidden in test values: a command substitution and a backquoted command, both of
// which create the marker file when a shell runs them. A value that holds them must arrive byte
// for byte and run nothing.
#pragma once

#include <filesystem>
#include <string>

namespace vantor::testing {

struct ShellTrap {
  std::filesystem::path marker;
  std::string run;  // "$(touch <marker>)"
  std::string tick; // "`touch <marker>`"

  // The marker ("ran") lives in `dir`.
  explicit ShellTrap(const std::filesystem::path& dir)
      : marker(dir / "ran"), run("$(touch " + marker.string() + ")"),
        tick("`touch " + marker.string() + "`") {}
  // A shell ran some of the code.
  bool sprung() const { return std::filesystem::exists(marker); }
};

} // namespace vantor::testing
