// Lossy decoding of bytes that should be UTF-8, and the validity check beside it.
#include "util/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.lossy) << c.in;
  }
}

} // namespace
} // namespace vantor::util
