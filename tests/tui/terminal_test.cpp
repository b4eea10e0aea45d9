/*
 * Tests the terminal layer: a KeyDecoder that turns raw input bytes into Key values and holds back
 * an unfinished escape or UTF-8 sequence until more bytes or a flush arrive, display_width
 * counting screen columns, fit cutting or padding a styled line to a width, and render_frame
 * producing the escape text that paints each row.
 */
#include "tui/terminal.hpp"

#include <gtest/gtest.h>

namespace vantor::tui {
namespace {

// Expected keys: ch gives a Char key carrying its text, key gives any other code with empty text.
Key ch(std::string c) { return Key{KeyCode::Char, std::move(c)}; }
Key key(KeyCode code) { return Key{code, {}}; }

// Each case feeds all bytes at once; for example "\x1b[1;5A" drops the modifier and gives plain
// Up, byte 3 comes out as the letter c, and a stray \xff becomes Other while the "a" after it
// still decodes.
TEST(KeyDecoder, DecodesWhatTheTerminalSends) {
  struct Case {
    std::string what;
    std::string bytes;
    std::vector<Key> keys;
  };
  const std::vector<Case> cases{
      {"letters and space", "a Z", {ch("a"), ch(" "), ch("Z")}},
      {"utf-8", "é☃", {ch("é"), ch("☃")}},
      {"enter", "\r\n", {key(KeyCode::Enter), key(KeyCode::Enter)}},
      {"backspace", "\x7f\x08", {key(KeyCode::Backspace), key(KeyCode::Backspace)}},
      {"arrows",
       "\x1b[A\x1b[B\x1bOA\x1bOB",
       {key(KeyCode::Up), key(KeyCode::Down), key(KeyCode::Up), key(KeyCode::Down)}},
      {"arrows with modifiers", "\x1b[1;5A", {key(KeyCode::Up)}},
      {"other keys", "\x1b[C\x1b[D\x1b[H\x1b[F\x1b[5~\x1b[6~\x1b[3~\x1b[2~\x1bOP\x1b[15~\t",
       std::vector<Key>(11, key(KeyCode::Other))},
      {"ctrl+c is c", "\x03", {ch("c")}},
      {"alt+x is x", "\x1bx", {ch("x")}},
      {"esc esc", "\x1b\x1b[A", {key(KeyCode::Esc), key(KeyCode::Up)}},
      {"ill-formed utf-8",
       "\xff"
       "a",
       {key(KeyCode::Other), ch("a")}},
      {"c1 control", "\xc2\x9b", {key(KeyCode::Other)}},
  };
  for (const auto& c : cases) {
    // A fresh decoder per case, so bytes held back by one case never leak into the next.
    KeyDecoder decoder;
    auto keys = decoder.feed(c.bytes);
    // Flush is appended so that bytes still held back at the end of the input are decoded too.
    for (auto& k : decoder.flush()) {
      keys.push_back(k);
    }
    EXPECT_EQ(keys, c.keys) << c.what;
  }
}

// Input may arrive split: ESC alone yields nothing and leaves pending() true until "[A" completes
// Up, and the snowman's first two of three bytes wait for the third.
TEST(KeyDecoder, WaitsForTheRestOfASequence) {
  KeyDecoder decoder;
  EXPECT_TRUE(decoder.feed("\x1b").empty());
  EXPECT_TRUE(decoder.pending());
  EXPECT_EQ(decoder.feed("[A"), std::vector<Key>{key(KeyCode::Up)});
  EXPECT_TRUE(decoder.feed("\xe2\x98").empty());
  EXPECT_EQ(decoder.feed("\x83"), std::vector<Key>{ch("☃")});
  // A lone ESC with nothing after it is the Esc key.
  EXPECT_TRUE(decoder.feed("\x1b").empty());
  // Only a flush turns the trailing lone ESC into Esc, after which nothing is pending.
  EXPECT_EQ(decoder.flush(), std::vector<Key>{key(KeyCode::Esc)});
  EXPECT_FALSE(decoder.pending());
}

// Each of these symbols counts one column, each CJK character counts two ("日本" is 4), and a
// combining accent adds none.
TEST(Text, Width) {
  EXPECT_EQ(display_width("abc"), 3u);
  EXPECT_EQ(display_width("●⚠↑↓⏎─"), 6u);
  EXPECT_EQ(display_width("日本"), 4u);
  EXPECT_EQ(display_width("e\u0301"), 1u);
}

TEST(Text, FitCutsAndPads) {
  const Style red{Color::Red};
  // Cutting at 4 keeps "abc" whole and one character of "def"; a shorter line is padded with
  // unstyled spaces.
  EXPECT_EQ(fit({{"abc", red}, {"def", {}}}, 4), (Line{{"abc", red}, {"d", {}}}));
  EXPECT_EQ(fit({{"ab", red}}, 4), (Line{{"ab", red}, {"  ", {}}}));
  // A wide character that does not fit is left out; the blank fills its column.
  EXPECT_EQ(fit({{"a日", red}}, 2), (Line{{"a", red}, {" ", {}}}));
  // The control byte ESC is shown as U+FFFD, which takes one column, so "a" plus it exactly fills
  // 2.
  EXPECT_EQ(fit({{"a\x1b", red}}, 2), (Line{{"a\uFFFD", red}}));
}

TEST(Text, RenderFramePaintsEveryRow) {
  const std::string frame =
      render_frame({{{"hi", {Color::White, Color::DarkGrey, true}}}}, Size{3, 2});
  EXPECT_EQ(frame, "\x1b[1;1H\x1b[0;1;97;100mhi\x1b[0;39;49m \x1b[0m"
                   "\x1b[2;1H\x1b[0;39;49m   \x1b[0m");
}

} // namespace
} // namespace vantor::tui
