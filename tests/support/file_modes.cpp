/*
 * Lists the file modes under a directory for comparison, and sets the file-creation mask for a
 * scope.
 */
#include "support/file_modes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

namespace vantor::testing {

namespace fs = std::filesystem;

std::vector<std::string> modes_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) {
      continue;
    }
    char mode[8];
    // Masking with 07777 drops the file-type bits, so a regular file with st_mode 0100600 prints
    // as 0600.
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    out.push_back(fs::relative(entry.path(), dir).string() + (S_ISDIR(st.st_mode) ? "/ " : " ") +
                  mode);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// umask returns the mask it replaces, and the destructor puts that mask back.
ScopedUmask::ScopedUmask(unsigned mask) : previous_(::umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() { ::umask(static_cast<mode_t>(previous_)); }

} // namespace vantor::testing
