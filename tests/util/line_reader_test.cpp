/*
 * Tests the line readers. read_line and read_byte take from a file descriptor, here the read end
 * of a pipe that Input fills in full before any read. read_bounded_line takes from a stream and
 * reports a kept line, a line too long to keep, or the end. Each test reads one source many times
 * over, so the cases check both what a call returns and what it leaves for the next call.
 */
#include "util/line_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace vantor::util {
namespace {

// A pipe holding `input`, its writing end closed.
class Input {
public:
  // All of the input is written before anything reads it, so inputs must fit in the pipe's buffer
  // or the write would block. Closing the writing end makes reads see end of file after the data.
  explicit Input(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end_ = fds[0];
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
  }
  ~Input() { ::close(read_end_); }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  int fd() const { return read_end_; }

private:
  int read_end_ = -1;
};

// Each case lists the results of successive calls, with nullopt meaning end of input. An
// unterminated last line is still returned. An empty input ends at once, while "\n" first yields
// one empty line.
TEST(ReadLine, TakesOneLineAndLeavesTheRest) {
  struct Case {
    std::string input;
    std::vector<std::optional<std::string>> lines;
  };
  const Case cases[] = {
      {"", {std::nullopt}},
      {"\n", {"", std::nullopt}},
      {"yes\nrest", {"yes", "rest", std::nullopt}},
      {"a\n\nb\n", {"a", "", "b", std::nullopt}},
      {"no newline", {"no newline", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Input input(c.input);
    for (const auto& line : c.lines) {
      EXPECT_EQ(read_line(input.fd(), "Failed to read"), line);
    }
  }
}

TEST(ReadByte, OneByteAtATime) {
  const Input input("ab");
  EXPECT_EQ(read_byte(input.fd(), "Failed to read"), 'a');
  // Getting "b" here shows that read_byte consumed exactly one byte and read_line carried on from
  // there.
  EXPECT_EQ(read_line(input.fd(), "Failed to read"), "b");
  EXPECT_EQ(read_byte(input.fd(), "Failed to read"), std::nullopt);
}

TEST(ReadLine, FailureNamesWhatWasRead) {
  try {
    read_line(-1, "Failed to read the answer");
    FAIL() << "no error";
  } catch (const std::system_error& error) {
    // The error carries the failed read's errno, and its message starts with the caller's text and
    // ": ".
    EXPECT_EQ(error.code().value(), EBADF);
    EXPECT_EQ(std::string(error.what()).rfind("Failed to read the answer: ", 0), 0u)
        << error.what();
  }
}

// A line of any length is read in chunks and only its length is noted.
TEST(BoundedLine, LongLinesAreReadToTheirEndAndNotKept) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::optional<std::string>> lines; // none: too long
  };
  const std::size_t limit = 100'000;
  const std::string at_limit(limit, 'a');
  const Case cases[] = {
      {"short lines", "one\n\ntwo", {"one", "", "two"}},
      {"at the limit", at_limit + "\nx\n", {at_limit, "x"}},
      {"past the limit", at_limit + "b\nx\n", {std::nullopt, "x"}},
      {"far past it, without an end", std::string(3 * limit, 'c'), {std::nullopt}},
      {"a chunk and a bit",
       std::string(64 * 1024 - 1, 'd') + "\n" + std::string(64 * 1024, 'e'),
       {std::string(64 * 1024 - 1, 'd'), std::string(64 * 1024, 'e')}},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::vector<std::optional<std::string>> lines;
    // Reads until End. Unterminated overflowing input, as in "far past it", gives one TooLong and
    // then End.
    for (LineRead line; (line = read_bounded_line(in, limit)).kind != LineRead::Kind::End;) {
      // Only a kept line may carry text; a TooLong result always comes with an empty line.
      EXPECT_TRUE(line.kind == LineRead::Kind::Line || line.line.empty()) << c.name;
      lines.push_back(line.kind == LineRead::Kind::TooLong ? std::nullopt
                                                           : std::optional(line.line));
    }
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

} // namespace
} // namespace vantor::util
