// The line readers. A descriptor is read one byte at a time: an answer takes its line and
// nothing after it, which a later reader of the same input (another prompt, a child process) may
// need; buffered readers such as std::cin read ahead. Input from a peer is read within a limit
// (here from a stream, in util/json_lines.hpp from an Asio stream), with one result, LineRead.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>

namespace vantor::util {

// One line read within a limit.
struct LineRead {
  enum class Kind {
    Line,    // `line` holds the line (each reader says whether with its "\n")
    End,     // the input ended with nothing left to read
    TooLong, // longer than the limit: nothing of it is in `line`
    Failed,  // a read error, in `error`
  };
  Kind kind = Kind::End;
  std::string line;
  boost::system::error_code error;
};

// The next byte; none at the end of input. Retries when interrupted; any other failure throws
// std::system_error with `what` and the reason.
std::optional<char> read_byte(int fd, const char* what);

// The next line without its "\n", or what came before the end of input; none when the input
// ended before any byte. Throws like read_byte.
std::optional<std::string> read_line(int fd, const char* what);

// The next line of `in` without its "\n", or what came before the end of input; End when the
// input ended (or failed) before any byte. A line longer than `limit` bytes is TooLong: it is read
// to its end, however long, and not kept, so memory stays within the limit whatever the input
// holds.
LineRead read_bounded_line(std::istream& in, std::size_t limit);

} // namespace vantor::util
