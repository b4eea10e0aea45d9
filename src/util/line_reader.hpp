// Reading a descriptor one byte at a time: an answer takes its line and nothing after it, which a
// later reader of the same input (another prompt, a child process) may need. Buffered readers
// such as std::cin read ahead.
#pragma once

#include <optional>
#include <string>

namespace vantor::util {

// The next byte; none at the end of input. Retries when interrupted; any other failure throws
// std::system_error with `what` and the reason.
std::optional<char> read_byte(int fd, const char* what);

// The next line without its "\n", or what came before the end of input; none when the input
// ended before any byte. Throws like read_byte.
std::optional<std::string> read_line(int fd, const char* what);

} // namespace vantor::util
