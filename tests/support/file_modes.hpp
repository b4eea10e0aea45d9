// Looking at file modes, and the file-creation mask to create files under.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vantor::testing {

// The modes of everything below `dir` (links not followed), as "relative/path 0600" lines in
// path order, directories marked with a trailing "/".
std::vector<std::string> modes_below(const std::filesystem::path& dir);

// Sets the process's file-creation mask for its lifetime. The mask is process-wide: only for
// tests that start no threads of their own meanwhile, or whose threads are part of the check.
class ScopedUmask {
public:
  explicit ScopedUmask(unsigned mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
  unsigned previous_;
};

} // namespace vantor::testing
