/*
 * Does the low-level terminal work for the full-screen lists. A Terminal reads keys from /dev/tty
 * and draws on the chosen standard stream when that is a terminal, otherwise on /dev/tty. It
 * switches raw mode and the alternate screen on, and restore undoes only what was switched on.
 * Bytes read from the tty go through KeyDecoder, which turns escape sequences, control bytes and
 * UTF-8 into Keys and holds back an incomplete sequence until more bytes or a timeout arrive.
 * Signals reach read_event through a pipe that the handler writes to, and a process-wide flag
 * allows only one session at a time. fit and render_frame measure text in terminal columns and cut
 * or pad every row to the screen width.
 */
#include "tui/terminal.hpp"

#include "util/unicode.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>

namespace vantor::tui {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// How long a lone ESC waits for the rest of a sequence before it counts as the Esc key.
constexpr int kEscapeDelayMs = 50;

std::string errno_text(int error) { return std::strerror(error); }

bool is_control(UChar32 c) { return util::is_control_char(c); }

// Width is counted in terminal columns. Combining, enclosing and format characters take 0, East
// Asian wide and fullwidth characters take 2, and everything else takes 1. Invalid and control
// characters count as 1 because fit writes kReplacement in their place.
std::size_t char_width(UChar32 c) {
  if (c < 0 || is_control(c)) {
    return 1; // shown as U+FFFD
  }
  const auto category = u_charType(c);
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR) {
    return 0;
  }
  const auto width = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
  return (width == U_EA_WIDE || width == U_EA_FULLWIDTH) ? 2 : 1;
}

// Bytes a UTF-8 sequence starting with `lead` needs; 1 for anything that is not a lead byte.
std::size_t utf8_length(unsigned char lead) {
  // 0xc0, 0xc1 and bytes above 0xf4 never start a valid UTF-8 sequence, so they fall through to 1
  // like continuation bytes.
  if (lead >= 0xc2 && lead <= 0xdf) {
    return 2;
  }
  if (lead >= 0xe0 && lead <= 0xef) {
    return 3;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    return 4;
  }
  return 1;
}

Key char_key(std::string text) { return Key{KeyCode::Char, std::move(text)}; }
Key plain_key(KeyCode code) { return Key{code, {}}; }

int fg_code(Color color) {
  switch (color) {
  case Color::Default:
    return 39;
  case Color::Red:
    return 31;
  case Color::Green:
    return 32;
  case Color::Yellow:
    return 33;
  case Color::Cyan:
    return 36;
  case Color::DarkGrey:
    return 90;
  case Color::White:
    return 97;
  }
  return 39;
}

int bg_code(Color color) {
  switch (color) {
  case Color::Default:
    return 49;
  case Color::DarkGrey:
    return 100;
  case Color::White:
    return 107;
  default:
    // Red, Green, Yellow and Cyan use their foreground code plus 10; for example, red 31 gives 41.
    return fg_code(color) + 10;
  }
}

// Each span starts from a reset (the 0), then adds bold if set, then the foreground and background
// codes. For example, bold cyan on the default background gives ESC[0;1;36;49m.
std::string sgr(const Style& style) {
  return fmt::format("\x1b[0{};{};{}m", style.bold ? ";1" : "", fg_code(style.fg),
                     bg_code(style.bg));
}

// The signals a full-screen session turns into events. Only one session exists at a time, so
// the handler's pipe is process-wide.
constexpr std::array<int, 5> kSignals{SIGWINCH, SIGTERM, SIGINT, SIGHUP, SIGQUIT};
// Set while a Terminal exists; the constructor's exchange refuses a second one.
std::atomic<bool> g_session_open{false};
// Atomic because the signal handler reads it. It is -1 whenever no session owns a pipe.
std::atomic<int> g_signal_write_fd{-1};
int g_signal_read_fd = -1;
std::array<struct sigaction, kSignals.size()> g_saved_actions{};
std::array<bool, kSignals.size()> g_installed{};

// Writes the signal number as one byte to the non-blocking pipe and does nothing else. It puts
// errno back for the code the signal interrupted. If the pipe is full, the write fails and the
// byte is dropped.
extern "C" void on_session_signal(int signal) {
  const int saved_errno = errno;
  const int fd = g_signal_write_fd.load();
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] auto ignored = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

void install_signal_handlers() {
  int fds[2];
  // O_NONBLOCK keeps the handler from blocking on a full pipe and lets reads stop when the pipe is
  // empty. O_CLOEXEC keeps both ends out of child processes.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw TerminalError("cannot create the signal pipe: " + errno_text(errno));
  }
  g_signal_read_fd = fds[0];
  g_signal_write_fd = fds[1];
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    struct sigaction action {};
    action.sa_handler = on_session_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    g_installed[i] = false;
    // The old action is saved first so that remove_signal_handlers can put it back. A signal whose
    // query fails is left alone.
    if (::sigaction(kSignals[i], nullptr, &g_saved_actions[i]) != 0) {
      continue;
    }
    // A signal the program ignores stays ignored.
    if (kSignals[i] != SIGWINCH && g_saved_actions[i].sa_handler == SIG_IGN) {
      continue;
    }
    // g_installed records which actions were replaced, so only those are put back.
    g_installed[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
  }
}

void remove_signal_handlers() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (g_installed[i]) {
      ::sigaction(kSignals[i], &g_saved_actions[i], nullptr);
      g_installed[i] = false;
    }
  }
  // The write end is taken out of the atomic before it is closed, so a handler that still fires
  // sees -1 rather than a closed descriptor.
  const int write_fd = g_signal_write_fd.exchange(-1);
  if (write_fd >= 0) {
    ::close(write_fd);
  }
  if (g_signal_read_fd >= 0) {
    ::close(g_signal_read_fd);
    g_signal_read_fd = -1;
  }
}

} // namespace

// Decodes as many whole keys as the buffer holds. When decode_one returns 0, the front of the
// buffer is an incomplete sequence, and it stays in buffer_ for the next feed or flush.
std::vector<Key> KeyDecoder::feed(std::string_view bytes) {
  buffer_.append(bytes);
  std::vector<Key> out;
  while (!buffer_.empty()) {
    const std::size_t used = decode_one(out, false);
    if (used == 0) {
      break;
    }
    buffer_.erase(0, used);
  }
  return out;
}

// Decodes everything left with final set, so an incomplete sequence is turned into keys instead of
// waiting.
std::vector<Key> KeyDecoder::flush() {
  std::vector<Key> out;
  while (!buffer_.empty()) {
    buffer_.erase(0, decode_one(out, true));
  }
  return out;
}

std::size_t KeyDecoder::decode_one(std::vector<Key>& out, bool final) {
  const auto byte = static_cast<unsigned char>(buffer_[0]);
  if (byte == 0x1b) {
    // A lone ESC may start a sequence that is still arriving, so it waits unless this is a flush.
    // read_event flushes after kEscapeDelayMs without input.
    if (buffer_.size() == 1) {
      if (!final) {
        return 0;
      }
      out.push_back(plain_key(KeyCode::Esc));
      return 1;
    }
    const char next = buffer_[1];
    if (next == '[') {
      // CSI: parameter and intermediate bytes, then one final byte.
      for (std::size_t i = 2; i < buffer_.size(); ++i) {
        const auto c = static_cast<unsigned char>(buffer_[i]);
        if (c >= 0x40 && c <= 0x7e) {
          out.push_back(plain_key(c == 'A'   ? KeyCode::Up
                                  : c == 'B' ? KeyCode::Down
                                             : KeyCode::Other));
          return i + 1;
        }
        // A byte outside the parameter and intermediate range ends a broken sequence as Other.
        // That byte is not consumed, so it is decoded on its own next.
        if (c < 0x20 || c > 0x3f) {
          out.push_back(plain_key(KeyCode::Other));
          return i;
        }
      }
      if (!final) {
        return 0;
      }
      out.push_back(plain_key(KeyCode::Other));
      return buffer_.size();
    }
    // The SS3 form, for example ESC O A for Up. When flushed with only ESC O, the O becomes a
    // typed letter.
    if (next == 'O') {
      if (buffer_.size() < 3) {
        if (!final) {
          return 0;
        }
        out.push_back(char_key("O"));
        return 2;
      }
      const char c = buffer_[2];
      out.push_back(plain_key(c == 'A' ? KeyCode::Up : c == 'B' ? KeyCode::Down : KeyCode::Other));
      return 3;
    }
    // With two ESCs in a row, the first is the Esc key and the second is decoded next.
    if (next == '\x1b') {
      out.push_back(plain_key(KeyCode::Esc));
      return 1;
    }
    // Alt plus a key: the key itself.
    return 1;
  }
  if (byte == '\r' || byte == '\n') {
    out.push_back(plain_key(KeyCode::Enter));
    return 1;
  }
  if (byte == 0x7f || byte == 0x08) {
    out.push_back(plain_key(KeyCode::Backspace));
    return 1;
  }
  if (byte == 0x00) {
    out.push_back(char_key(" ")); // Ctrl+Space
    return 1;
  }
  // For example, 0x03 becomes "c". Tab is kept out of this range, and Enter and Backspace were
  // already handled above.
  if (byte >= 0x01 && byte <= 0x1a && byte != '\t') {
    // Ctrl plus a letter is the letter: raw mode turns off the signal keys.
    out.push_back(char_key(std::string(1, static_cast<char>('a' + byte - 1))));
    return 1;
  }
  if (byte < 0x20) {
    out.push_back(plain_key(KeyCode::Other)); // Tab, Ctrl+\ and the like
    return 1;
  }
  if (byte < 0x80) {
    out.push_back(char_key(std::string(1, static_cast<char>(byte))));
    return 1;
  }
  const std::size_t needed = utf8_length(byte);
  // An incomplete multibyte character waits for more bytes only if every byte after its lead is a
  // continuation byte. Otherwise it is already broken and is decoded now, for example a three-byte
  // lead followed by "a".
  if (buffer_.size() < needed && !final) {
    bool continuation = true;
    for (std::size_t i = 1; i < buffer_.size(); ++i) {
      continuation = continuation && (static_cast<unsigned char>(buffer_[i]) & 0xc0) == 0x80;
    }
    if (continuation) {
      return 0;
    }
  }
  const util::Utf8Char c = util::next_utf8_char(buffer_, 0);
  const std::size_t used = c.bytes.size();
  // Invalid and control characters become Other, so they never reach a filter as text.
  if (c.code_point < 0 || is_control(c.code_point)) {
    out.push_back(plain_key(KeyCode::Other));
  } else {
    out.push_back(char_key(buffer_.substr(0, used)));
  }
  return used;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  util::for_each_utf8_char(text,
                           [&](const util::Utf8Char& c) { width += char_width(c.code_point); });
  return width;
}

// Cuts at the first character that would overflow, even if a narrower one follows, and drops all
// later spans. A wide character that would straddle the edge is left out and its gap padded. Short
// lines are padded with spaces in the default style; for example, "abc" at width 5 gets two
// spaces.
Line fit(const Line& line, std::size_t width) {
  Line out;
  std::size_t used = 0;
  bool full = false;
  for (const auto& span : line) {
    if (full) {
      break;
    }
    Span piece{{}, span.style};
    util::for_each_utf8_char(span.text, [&](const util::Utf8Char& c) {
      const std::size_t w = char_width(c.code_point);
      if (full || used + w > width) {
        full = true;
        return;
      }
      piece.text += (c.code_point < 0 || is_control(c.code_point)) ? kReplacement : c.bytes;
      used += w;
    });
    // Spans that contributed no characters are not emitted.
    if (!piece.text.empty()) {
      out.push_back(std::move(piece));
    }
  }
  if (used < width) {
    out.push_back(Span{std::string(width - used, ' '), {}});
  }
  return out;
}

// Each row is placed by an absolute cursor move and followed by a style reset, so styles never
// carry across rows. Rows past size.rows are dropped, and missing rows are drawn blank at full
// width.
std::string render_frame(const std::vector<Line>& rows, Size size) {
  std::string out;
  const Line empty;
  for (std::size_t row = 0; row < size.rows; ++row) {
    out += fmt::format("\x1b[{};1H", row + 1);
    for (const auto& span : fit(row < rows.size() ? rows[row] : empty, size.columns)) {
      out += sgr(span.style);
      out += span.text;
    }
    out += "\x1b[0m";
  }
  return out;
}

Terminal::Terminal(DrawOn draw_on) {
  // exchange tests and sets the flag in one step, so two sessions cannot both pass the check.
  if (g_session_open.exchange(true)) {
    throw TerminalError("the terminal is already in use by another picker");
  }
  // Keys are always read from /dev/tty, which works even when the standard streams are redirected.
  tty_fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty_fd_ < 0) {
    const int error = errno;
    // The flag is cleared here by hand because a constructor that throws runs no destructor.
    g_session_open = false;
    throw TerminalError(
        "no terminal to show the picker on (cannot open /dev/tty: " + errno_text(error) + ")");
  }
  const int stream = draw_on == DrawOn::StandardError ? STDERR_FILENO : STDOUT_FILENO;
  // When the requested stream is not a terminal, escape sequences go to /dev/tty instead, never to
  // the redirected stream.
  out_fd_ = ::isatty(stream) ? stream : tty_fd_;
}

Terminal::~Terminal() {
  try {
    restore();
  } catch (const TerminalError&) {
    // Nothing more can be done for a terminal that refuses to be restored.
  }
  ::close(tty_fd_);
  g_session_open = false;
}

void Terminal::enter_raw_mode() {
  if (::tcgetattr(tty_fd_, &saved_) != 0) {
    throw TerminalError("cannot read the terminal mode: " + errno_text(errno));
  }
  termios raw = saved_;
  ::cfmakeraw(&raw);
  // The handlers go in before raw mode and come out again if raw mode fails. So raw_ is true only
  // when both are in place, and restore undoes both together.
  install_signal_handlers();
  if (::tcsetattr(tty_fd_, TCSANOW, &raw) != 0) {
    const int error = errno;
    remove_signal_handlers();
    throw TerminalError("cannot switch the terminal to raw mode: " + errno_text(error));
  }
  raw_ = true;
}

void Terminal::enter_alternate_screen() {
  // The flag is set before writing, so restore still leaves the alternate screen even if this
  // write fails partway.
  alternate_ = true;
  write_all("\x1b[?1049h\x1b[?25l\x1b[2J");
}

Size Terminal::size() const {
  winsize ws{};
  if (::ioctl(tty_fd_, TIOCGWINSZ, &ws) != 0) {
    throw TerminalError("cannot read the terminal size: " + errno_text(errno));
  }
  Size size;
  // A zero width or height reported by the terminal leaves Size's default values.
  if (ws.ws_col > 0 && ws.ws_row > 0) {
    size.columns = ws.ws_col;
    size.rows = ws.ws_row;
  }
  return size;
}

// The size is read again for this frame, so render_frame cuts to the terminal as it is now, even
// if it changed after screen() was built.
void Terminal::draw(const std::vector<Line>& rows) { write_all(render_frame(rows, size())); }

std::optional<Event> Terminal::take_pending() {
  if (keys_.empty()) {
    return std::nullopt;
  }
  Key key = std::move(keys_.front());
  keys_.erase(keys_.begin());
  return KeyPressed{std::move(key)};
}

// A blocking read only ever returns an event, so dereferencing the result is sound.
Event Terminal::next_event() { return *read_event(Wait::Block); }

std::optional<Event> Terminal::ready_event() { return read_event(Wait::No); }

std::optional<Event> Terminal::read_event(Wait wait) {
  for (;;) {
    if (auto event = take_pending()) {
      return event;
    }
    std::array<pollfd, 2> fds{pollfd{tty_fd_, POLLIN, 0}, pollfd{g_signal_read_fd, POLLIN, 0}};
    // A non-blocking read polls with 0. A blocking read waits without limit, or only
    // kEscapeDelayMs while the decoder holds an unfinished sequence, which is then flushed as
    // keys.
    const int timeout = wait == Wait::No ? 0 : decoder_.pending() ? kEscapeDelayMs : -1;
    // The signal pipe is polled only while a session owns one.
    const int ready = ::poll(fds.data(), g_signal_read_fd >= 0 ? 2 : 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw TerminalError("cannot wait for the terminal: " + errno_text(errno));
    }
    if (ready == 0) {
      if (wait == Wait::No) {
        // A lone ESC still waits out its delay in the blocking read.
        return std::nullopt;
      }
      // keys_ can be replaced rather than appended because take_pending just found it empty; the
      // same holds for the feed below.
      keys_ = decoder_.flush();
      continue;
    }
    if (g_signal_read_fd >= 0 && (fds[1].revents & POLLIN) != 0) {
      std::array<unsigned char, 64> signals{};
      const ssize_t n = ::read(g_signal_read_fd, signals.data(), signals.size());
      bool resized = false;
      // A signal other than SIGWINCH ends the session at once, even if resizes came earlier in the
      // same read. Any further bytes from that read are dropped. Several resizes collapse into one
      // Resized event.
      for (ssize_t i = 0; i < n; ++i) {
        if (signals[static_cast<std::size_t>(i)] != SIGWINCH) {
          return Interrupted{signals[static_cast<std::size_t>(i)]};
        }
        resized = true;
      }
      if (resized) {
        return Resized{};
      }
    }
    // POLLHUP and POLLERR also lead into read, so a closed or failing tty shows up as end of file
    // or an error below.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      std::array<char, 256> buffer{};
      const ssize_t n = ::read(tty_fd_, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) {
          continue;
        }
        throw TerminalError("cannot read from the terminal: " + errno_text(errno));
      }
      // End of file on the tty means it went away, which ends the session with an error.
      if (n == 0) {
        throw TerminalError("the terminal was closed");
      }
      keys_ = decoder_.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
  }
}

void Terminal::restore() {
  std::optional<TerminalError> failure;
  // Each step clears its flag before acting, so a second restore, such as the destructor's after
  // run_screen's own, does nothing.
  if (raw_) {
    raw_ = false;
    remove_signal_handlers();
    if (::tcsetattr(tty_fd_, TCSANOW, &saved_) != 0) {
      failure.emplace("cannot switch raw mode off: " + errno_text(errno));
    }
  }
  if (alternate_) {
    alternate_ = false;
    try {
      write_all("\x1b[?1049l\x1b[?25h");
    } catch (const TerminalError& error) {
      // The first failure is kept and thrown only after both steps have been tried.
      if (!failure) {
        failure = error;
      }
    }
  }
  if (failure) {
    throw *failure;
  }
}

void Terminal::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // Loops because write may take fewer bytes than asked, and retries after EINTR.
    const ssize_t n = ::write(out_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw TerminalError("cannot write to the terminal: " + errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

} // namespace vantor::tui
