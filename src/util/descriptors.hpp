// The process's limit on open file descriptors.
#pragma once

#include <cstddef>

namespace vantor::util {

// Raises the soft limit on open descriptors to the hard limit, so that a long-lived server is
// not the first to run out. Returns the soft limit in force afterwards (also when raising
// failed).
std::size_t raise_descriptor_limit();

// The soft limit on open descriptors now.
std::size_t descriptor_limit();

} // namespace vantor::util
