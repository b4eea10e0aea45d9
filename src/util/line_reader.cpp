#include "util/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <istream>
#include <memory>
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

LineRead read_bounded_line(std::istream& in, std::size_t limit) {
  constexpr std::streamsize kChunk = 64 * 1024;
  const auto chunk = std::make_unique<char[]>(kChunk);
  LineRead line;
  line.kind = LineRead::Kind::Line;
  bool any = false;
  for (;;) {
    // Up to kChunk - 1 bytes, or to the end of the line (its "\n" taken, not stored).
    in.getline(chunk.get(), kChunk);
    const auto got = static_cast<std::size_t>(in.gcount());
    const bool line_goes_on = in.fail() && !in.eof() && !in.bad() && got == kChunk - 1;
    // gcount counts the "\n" taken; the bytes stored are those before it.
    const std::size_t stored = line_goes_on || in.eof() || in.fail() ? got : got - 1;
    any = any || got > 0;
    if (line.kind == LineRead::Kind::Line) {
      if (line.line.size() + stored > limit) {
        line.kind = LineRead::Kind::TooLong;
        std::string().swap(line.line);
      } else {
        line.line.append(chunk.get(), stored);
      }
    }
    if (line_goes_on) {
      in.clear();
      continue;
    }
    if ((in.eof() || in.bad() || in.fail()) && !any) {
      // Nothing more.
      return LineRead{};
    }
    // A line, or the last one without its "\n".
    return line;
  }
}

} // namespace vantor::util
