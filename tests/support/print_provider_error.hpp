// Readable ProviderError values in failed expectations.
#pragma once

#include "plugin/mod.hpp"

#include <ostream>

namespace vantor::plugin {

inline void PrintTo(const ProviderError& error, std::ostream* out) {
  *out << "ProviderError(" << static_cast<int>(error.kind()) << ", \"" << error.message() << "\")";
}

} // namespace vantor::plugin
