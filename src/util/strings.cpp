/*
 * Joins parts with a separator, and replaces every occurrence of a substring in place.
 */
#include "util/strings.hpp"

namespace vantor::util {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += separator;
    }
    out += parts[i];
  }
  return out;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) {
    return;
  }
  // Searching on from at + with.size() skips the text just inserted, so replacing "a" by "aa" in
  // "aaa" ends, giving "aaaaaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

} // namespace vantor::util
