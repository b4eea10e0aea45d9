// Colour and bold in what the program prints for people: help, notices, messages. The words are
// written with their escape sequences in one place; whether the sequences go out is decided here.
#pragma once

#include "util/log.hpp"

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::util {

// Whether `stream` writes to a terminal: std::cout and std::cerr (std::clog) by their
// descriptors; any other stream (a string stream, a file) is no terminal. What draws on the
// terminal (colour, the status line) asks this.
bool is_terminal(const std::ostream& stream);

// The one rule for styled output (log lines included): colour and bold only on a terminal, and
// only while NO_COLOR holds no non-empty value (log::color_from_env).
log::Color color_for(bool is_terminal, const std::optional<std::string>& no_color);
// color_for a stream: is_terminal and the process's NO_COLOR.
log::Color color_for(const std::ostream& stream);

// `text` as written to a stream of `color`: with Off, without its SGR sequences ("\x1b[...m"), so
// the words stay the same either way.
std::string styled(std::string_view text, log::Color color);
// styled(text, color_for(stream)).
std::string styled_for(const std::ostream& stream, std::string_view text);

} // namespace vantor::util
