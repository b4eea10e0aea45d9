#include "util/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace vantor::util {

std::string to_lower(std::string_view utf8) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

Utf8Char next_utf8_char(std::string_view text, std::size_t offset) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // Texts here are names and lines, far below 2 GiB; longer ones are read as their first part.
  const auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  auto i = static_cast<int32_t>(offset);
  UChar32 c = 0;
  U8_NEXT(bytes, i, length, c);
  return {c, offset, text.substr(offset, static_cast<std::size_t>(i) - offset)};
}

std::vector<char32_t> code_points(std::string_view utf8) {
  std::vector<char32_t> out;
  for_each_utf8_char(utf8, [&](const Utf8Char& c) {
    out.push_back(c.code_point < 0 ? U'\uFFFD' : static_cast<char32_t>(c.code_point));
  });
  return out;
}

} // namespace vantor::util
