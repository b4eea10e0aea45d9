// Lossy decoding of bytes that should be UTF-8, the validity check beside it, lower-casing and
// code points.
#include "util/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantor::util {
namespace {

// Text from outside cannot reach the terminal as control: escapes, NUL, C1 controls, line
// feeds and ill-formed bytes each become one U+FFFD; other characters stay.
TEST(Utf8, Printable) {
  EXPECT_EQ(printable("a\x1b[2Jb\n\x9b\xff"), "a\uFFFD[2Jb\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(printable(std::string("me\0@x\x7f", 6)), "me\uFFFD@x\uFFFD");
  EXPECT_EQ(printable("\xC2\x85" "caf\xC3\xA9 \xE6\x97\xA5"), "\uFFFD" "caf\xC3\xA9 \xE6\x97\xA5");
}

TEST(Utf8, LossyAndValid) {
  struct Case {
    std::string in;
    std::string lossy;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      // A truncated three-byte sequence is one replacement.
      {"x\xE2\x82", "x\xEF\xBF\xBD"},
      // Surrogates and overlong forms are invalid byte by byte.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      // Long texts are checked eight ASCII bytes at a time: faults next to and after such runs.
      {"0123456789abcdef\xFF", "0123456789abcdef\xEF\xBF\xBD"},
      {"0123456\xC3\xA9"
       "89abcdef01234567",
       "0123456\xC3\xA9"
       "89abcdef01234567"},
      {"01234567\xE2\x82", "01234567\xEF\xBF\xBD"},
      {"01234567\xED\xA0\x80"
       "01234567",
       "01234567\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "01234567"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.lossy) << c.in;
  }
}

// Lower-casing and code points, also into room that held a longer text before.
TEST(Utf8, LowerCaseAndCodePoints) {
  struct Case {
    std::string in;
    std::string lower;
    std::u32string chars;
  };
  const Case cases[] = {
      {"Team-200 / ADMIN", "team-200 / admin", U"Team-200 / ADMIN"},
      {"", "", U""},
      {"\xC3\x89" "cole", "\xC3\xA9" "cole", U"\u00C9cole"},
      // Context-dependent and multi-character mappings: final sigma, dotted capital I.
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82", U"\u03A3\u0391\u03A3"},
      {"\xC4\xB0X", "i\xCC\x87x", U"\u0130X"},
      {"bad\xFF", "bad\xEF\xBF\xBD", U"bad\uFFFD"},
  };
  std::string lowered = "a much longer text held before";
  std::vector<char32_t> chars(40, U'x');
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
    to_lower(c.in, lowered);
    EXPECT_EQ(lowered, c.lower) << c.in;
    const std::vector<char32_t> expected(c.chars.begin(), c.chars.end());
    EXPECT_EQ(code_points(c.in), expected) << c.in;
    code_points(c.in, chars);
    EXPECT_EQ(chars, expected) << c.in;
  }
}

} // namespace
} // namespace vantor::util
