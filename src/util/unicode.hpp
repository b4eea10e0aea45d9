// Text helpers: UTF-8 checks for bytes that come from outside (child output, files), and
// Unicode mapping over ICU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::util {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Without ASCII white space at both ends.
std::string_view trim_ascii(std::string_view text);

// A C0 or C1 control character, or DEL.
bool is_control_char(std::int32_t code_point);

// Control characters (line feeds, escapes and NUL included) and ill-formed UTF-8 replaced by
// U+FFFD: text from outside (another program's output, a file) as it may be shown on a terminal,
// where it can then neither move the cursor nor change the terminal.
std::string printable(std::string_view text);

// Full Unicode lower-case mapping, locale-independent. Ill-formed UTF-8 sequences come out as
// U+FFFD.
std::string to_lower(std::string_view utf8);
// The same into `out`, whose room is reused (the matcher lower-cases every candidate).
void to_lower(std::string_view utf8, std::string& out);

// The code points of well-formed UTF-8 text (ill-formed sequences as U+FFFD).
std::vector<char32_t> code_points(std::string_view utf8);
void code_points(std::string_view utf8, std::vector<char32_t>& out);

// One character of UTF-8 text: its code point (negative for an ill-formed sequence), where it
// starts and its bytes.
struct Utf8Char {
  std::int32_t code_point;
  std::size_t offset;
  std::string_view bytes;
};

// The character that starts at `offset` (< text.size()).
Utf8Char next_utf8_char(std::string_view text, std::size_t offset);

// Calls f(Utf8Char) for each character of the text, in order.
template <class F> void for_each_utf8_char(std::string_view text, F&& f) {
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char c = next_utf8_char(text, at);
    f(c);
    at += c.bytes.size();
  }
}

} // namespace vantor::util
