/*
 * Checks when colour is used and what styled does without it. Colour is on only for a terminal
 * with NO_COLOR unset or empty, and a string stream counts as no terminal. With colour off, styled
 * removes only the SGR escapes, those that end in 'm', and leaves every other byte.
 */
#include "util/style.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vantor::util {
namespace {

TEST(Styling, OnlyOnATerminalWithoutNoColor) {
  struct Case {
    bool terminal;
    std::optional<std::string> no_color;
    log::Color color;
  };
  // An empty NO_COLOR counts as unset, so only a non-empty value such as "1" turns colour off on a
  // terminal.
  const Case cases[] = {{true, std::nullopt, log::Color::On},
                        {true, "", log::Color::On},
                        {true, "1", log::Color::Off},
                        {false, std::nullopt, log::Color::Off},
                        {false, "", log::Color::Off}};
  for (const Case& c : cases) {
    EXPECT_EQ(color_for(c.terminal, c.no_color), c.color)
        << c.terminal << " " << c.no_color.value_or("(unset)");
  }
  std::ostringstream not_a_terminal;
  EXPECT_EQ(color_for(not_a_terminal), log::Color::Off);
}

TEST(Styling, OffKeepsTheWordsAndDropsOnlyColourAndBold) {
  const std::string text = "\x1b[33m!\x1b[0m  Switched to \x1b[1;31mprod\x1b[0m\n";
  EXPECT_EQ(styled(text, log::Color::On), text);
  EXPECT_EQ(styled(text, log::Color::Off), "!  Switched to prod\n");
  // Other escapes, and a lone or unfinished one, are the text's own business.
  EXPECT_EQ(styled("a\x1b[2Jb\x1b", log::Color::Off), "a\x1b[2Jb\x1b");
  // An escape with no final letter is not removed either.
  EXPECT_EQ(styled("\x1b[12", log::Color::Off), "\x1b[12");
}

} // namespace
} // namespace vantor::util
