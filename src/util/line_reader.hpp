// Reading a descriptor one byte at a time: an answer takes its line and nothing after it, which a
// later reader of the same input (another prompt, a child process) may need. Buffered readers
// such as std::cin read ahead.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>

namespace vantor::util {

// The next byte; none at the end of input. Retries when interrupted; any other failure throws
// std::system_error with `what` and the reason.
std::optional<char> read_byte(int fd, const char* what);

// The next line without its "\n", or what came before the end of input; none when the input
// ended before any byte. Throws like read_byte.
std::optional<std::string> read_line(int fd, const char* what);

// One line of a stream read in bounded memory.
struct BoundedLine {
  // The line without its "\n"; empty when it was too long.
  std::string text;
  // Longer than the limit: read to its end, nothing of it kept.
  bool too_long = false;
};

// The next line of `in`, or what came before the end of input; none when the input ended (or
// failed) before any byte. A line longer than `limit` bytes is read to its end, however long,
// and only its length is noted, so memory stays within the limit whatever the input holds.
std::optional<BoundedLine> read_bounded_line(std::istream& in, std::size_t limit);

} // namespace vantor::util
