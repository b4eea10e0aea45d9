/*
 * Drives StatusLine through a fake terminal whose output and clock the test controls. Nothing
 * appears until a second has passed. Each text that is shown is written as a carriage return and
 * an erase-line escape followed by the text. A new text within the interval is held back, and so
 * is a repeat of the text on show. Text is cut to the column count, and clear or destruction
 * erases the line.
 */
#include "util/status_line.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vantor::util {
namespace {

using namespace std::chrono_literals;

struct Terminal {
  std::string written;
  // The clock starts an hour past its epoch and moves only when a test adds to now, so each delay
  // is exact.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 1h;

  // The world that is returned captures this, so the Terminal must outlive every StatusLine built
  // from it.
  StatusLineWorld world(std::size_t columns = 80) {
    StatusLineWorld w;
    w.write = [this](std::string_view bytes) { written += bytes; };
    w.clock = [this] { return now; };
    w.columns = columns;
    return w;
  }
};

TEST(StatusLine, ShowsAfterTheDelayRewritesInPlaceAndErases) {
  Terminal terminal;
  {
    StatusLine line(terminal.world());
    line.show("early");
    terminal.now += 999ms;
    line.show("still early");
    EXPECT_EQ(terminal.written, "");
    // The total is now 999 + 1 = 1000 ms, the first moment the line may appear, so this text is
    // written.
    terminal.now += 1ms;
    line.show("Listing accounts: 20 so far (roles of 3)");
    // Not again within the interval, nor the same text after it.
    terminal.now += 50ms;
    line.show("Listing accounts: 20 so far (roles of 4)");
    terminal.now += 50ms;
    line.show("Listing accounts: 20 so far (roles of 3)");
    // At 1100 ms, 100 ms after the last write, a new text goes out at once. At 1200 ms the same
    // text is a repeat, so nothing further is written.
    line.show("Listing accounts: 40 (roles of 9)");
    terminal.now += 100ms;
    line.show("Listing accounts: 40 (roles of 9)");
    EXPECT_EQ(terminal.written, "\r\x1b[KListing accounts: 20 so far (roles of 3)"
                                "\r\x1b[KListing accounts: 40 (roles of 9)");
  }
  // Erased when it ends, so that the next line starts on a clean one.
  EXPECT_EQ(terminal.written.substr(terminal.written.size() - 4), "\r\x1b[K");
}

TEST(StatusLine, WorkShorterThanTheDelayWritesNothing) {
  Terminal terminal;
  {
    StatusLine line(terminal.world());
    line.show("a");
    // Nothing was shown yet, so clear and the destructor have nothing to erase and write nothing.
    line.clear();
  }
  EXPECT_EQ(terminal.written, "");
}

TEST(StatusLine, ALongTextIsCutToTheTerminal) {
  Terminal terminal;
  StatusLine line(terminal.world(10));
  terminal.now += 2s;
  line.show("Listing accounts: 668");
  // With 10 columns only "Listing a", the first ten characters, is written after the escape.
  EXPECT_EQ(terminal.written, "\r\x1b[KListing a");
  line.clear();
  // The second clear writes nothing, because the line is already erased.
  line.clear();
  EXPECT_EQ(terminal.written, "\r\x1b[KListing a\r\x1b[K");
}

} // namespace
} // namespace vantor::util
