#include "util/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vantor::util {

std::optional<char> read_byte(int fd, const char* what) {
  for (;;) {
    char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) {
      return byte;
    }
    if (n == 0) {
      return std::nullopt;
    }
    if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), what);
    }
  }
}

std::optional<std::string> read_line(int fd, const char* what) {
  std::string line;
  bool any = false;
  while (const std::optional<char> byte = read_byte(fd, what)) {
    any = true;
    if (*byte == '\n') {
      return line;
    }
    line.push_back(*byte);
  }
  return any ? std::optional(std::move(line)) : std::nullopt;
}

} // namespace vantor::util
