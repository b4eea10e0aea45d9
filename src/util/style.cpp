/*
 * Decides whether text written with SGR escape sequences keeps them: colour is on only for a
 * terminal, and then as log::color_from_env reads NO_COLOR; otherwise styled strips the sequences
 * and keeps the words.
 */
#include "util/style.hpp"

#include "util/env.hpp"

#include <unistd.h>

#include <iostream>

namespace vantor::util {

log::Color color_for(bool is_terminal, const std::optional<std::string>& no_color) {
  return is_terminal ? log::color_from_env(no_color) : log::Color::Off;
}

bool is_terminal(const std::ostream& stream) {
  int fd = -1;
  // Streams are matched by address, so another ostream object that shares cout's buffer still
  // counts as no terminal.
  if (&stream == &std::cout) {
    fd = STDOUT_FILENO;
  } else if (&stream == &std::cerr || &stream == &std::clog) {
    fd = STDERR_FILENO;
  }
  return fd >= 0 && ::isatty(fd) == 1;
}

log::Color color_for(const std::ostream& stream) {
  return color_for(is_terminal(stream), env_text("NO_COLOR"));
}

std::string styled(std::string_view text, log::Color color) {
  if (color == log::Color::On) {
    return std::string(text);
  }
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) {
        ++end;
      }
      // Only a complete ESC, "[", digits or semicolons, "m" sequence is dropped: "\x1b[1mA" gives
      // "A", while an unterminated "\x1b[1" is kept byte for byte.
      if (end < text.size() && text[end] == 'm') {
        i = end;
        continue;
      }
    }
    plain += text[i];
  }
  return plain;
}

std::string styled_for(const std::ostream& stream, std::string_view text) {
  return styled(text, color_for(stream));
}

} // namespace vantor::util
