// A small terminal layer over termios and ANSI escapes: raw mode, the alternate screen, the
// size, key decoding and drawing whole frames of styled lines. Only what the pickers need.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <termios.h>
#include <variant>
#include <vector>

namespace vantor::tui {

class TerminalError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The keys the pickers tell apart; every other key is Other.
enum class KeyCode { Char, Enter, Esc, Up, Down, Backspace, Other };

struct Key {
  KeyCode code = KeyCode::Other;
  std::string text; // the character, UTF-8, for KeyCode::Char

  bool operator==(const Key&) const = default;
};

// Turns the bytes read from a terminal in raw mode into keys. Modifiers are not reported: Ctrl
// plus a letter and Alt plus a character (ESC and the character) come as the character.
class KeyDecoder {
public:
  // Decodes what can be decoded; an incomplete sequence at the end is kept for the next call.
  std::vector<Key> feed(std::string_view bytes);
  // Nothing more arrived within the escape delay: what is kept is final (a lone ESC is Esc).
  std::vector<Key> flush();
  bool pending() const { return !buffer_.empty(); }

private:
  // Decodes one key at the start of buffer_; 0 when more bytes are needed.
  std::size_t decode_one(std::vector<Key>& out, bool final);
  std::string buffer_;
};

enum class Color { Default, Red, Green, Yellow, Cyan, DarkGrey, White };

struct Style {
  Color fg = Color::Default;
  Color bg = Color::Default;
  bool bold = false;

  bool operator==(const Style&) const = default;
};

struct Span {
  std::string text;
  Style style;

  bool operator==(const Span&) const = default;
};

using Line = std::vector<Span>;

struct Size {
  std::size_t columns = 80;
  std::size_t rows = 24;
};

// Columns a text takes on screen (wide characters two, combining marks none).
std::size_t display_width(std::string_view text);
// The line cut off at `width` columns and padded with blanks to exactly that width.
Line fit(const Line& line, std::size_t width);
// The escape sequence that paints `rows` over the whole screen, one row per line.
std::string render_frame(const std::vector<Line>& rows, Size size);

enum class DrawOn { StandardError, StandardOutput };

struct Resized {};
struct KeyPressed {
  Key key;
};
// A termination signal arrived; the caller restores the terminal and re-raises it.
struct Interrupted {
  int signal = 0;
};
using Event = std::variant<KeyPressed, Resized, Interrupted>;

// The controlling terminal, opened for one full-screen session. Keys are read from it; frames
// are drawn on standard error (or output) when that is this terminal, else on the terminal
// itself, never on a redirected stream. The destructor undoes whatever is still switched on.
class Terminal {
public:
  // Throws TerminalError when there is no terminal.
  explicit Terminal(DrawOn draw_on);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Raw mode also installs the handlers that turn a resize and termination signals into
  // events, until restore().
  void enter_raw_mode();
  // Enters the alternate screen and hides the cursor.
  void enter_alternate_screen();
  Size size() const;
  void draw(const std::vector<Line>& rows);
  // Blocks until a key, a resize or a termination signal.
  Event next_event();
  // The next event when one has already arrived; nothing without waiting otherwise.
  std::optional<Event> ready_event();
  // Leaves raw mode, then the alternate screen, then shows the cursor; every step is tried,
  // the first failure is thrown.
  void restore();

private:
  enum class Wait { Block, No };
  void write_all(std::string_view bytes);
  std::optional<Event> take_pending();
  std::optional<Event> read_event(Wait wait);

  int tty_fd_ = -1;
  int out_fd_ = -1;
  bool raw_ = false;
  bool alternate_ = false;
  termios saved_{};
  KeyDecoder decoder_;
  std::vector<Key> keys_;
};

} // namespace vantor::tui
