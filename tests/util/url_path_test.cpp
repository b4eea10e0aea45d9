/*
 * Checks percent encoding of URL paths and its inverse. Encoding keeps '/', letters, digits and a
 * set of marks, and writes every other byte as an upper-case %XX. Decoding turns each escape back
 * once, in either case of hex, and gives nullopt for a '%' not followed by two hex digits.
 * Together they round-trip every byte value.
 */
#include "util/url_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantor::util {
namespace {

TEST(PercentEncodePath, KeepsWhatAPathHoldsAndEncodesTheRest) {
  // None of '/', '+', '=', ',', '@', '.', '_', '-' and '~' is encoded.
  EXPECT_EQ(percent_encode_path("123456789012/Admin+Ops=1,a@b.c_d-e~f"),
            "123456789012/Admin+Ops=1,a@b.c_d-e~f");
  EXPECT_EQ(percent_encode_path("1/Read Only 100%"), "1/Read%20Only%20100%25");
  // '?', '#', '"', a line feed and each byte of a multi-byte UTF-8 character are each written as
  // %XX.
  EXPECT_EQ(percent_encode_path("a?b#c\"d\n\xc3\xa9"), "a%3Fb%23c%22d%0A%C3%A9");
}

TEST(PercentDecode, DecodesEachEscapeOnce) {
  EXPECT_EQ(percent_decode("1/Read%20Only%20100%25"), "1/Read Only 100%");
  EXPECT_EQ(percent_decode("a%2fb%2Fc"), "a/b/c");
  // Decoding runs once: "%2520" becomes "%20", which is not decoded a second time.
  EXPECT_EQ(percent_decode("a%2520b"), "a%20b");
  EXPECT_EQ(percent_decode("plain/id"), "plain/id");
  // In "%%20" the first '%' is followed by '%', which is not a hex digit, so the whole text is
  // refused.
  for (const char* broken : {"%", "a%2", "a%zz", "%%20"}) {
    EXPECT_EQ(percent_decode(broken), std::nullopt) << broken;
  }
}

TEST(PercentDecode, UndoesTheEncoding) {
  std::string every;
  // All 256 byte values, NUL included, go through the encoder and come back unchanged.
  for (int c = 0; c < 256; ++c) {
    every += static_cast<char>(c);
  }
  EXPECT_EQ(percent_decode(percent_encode_path(every)), every);
}

} // namespace
} // namespace vantor::util
