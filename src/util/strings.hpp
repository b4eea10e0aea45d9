// Small text helpers that know nothing of what the texts hold.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantor::util {

// The parts with `separator` between each two.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// Replaces every occurrence of `what` (not empty) in `text` by `with`, left to right, never
// inside a replacement.
void replace_all(std::string& text, std::string_view what, std::string_view with);

} // namespace vantor::util
