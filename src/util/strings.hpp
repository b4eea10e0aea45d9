// Small text helpers that know nothing of what the texts hold.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantor::util {

// The parts with `separator` between each two.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

} // namespace vantor::util
