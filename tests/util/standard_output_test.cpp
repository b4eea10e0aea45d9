/*
 * Checks DescriptorOutput, a stream buffer that passes an std::ostream's text to a file
 * descriptor. A reader thread drains a pipe so that large output arrives whole and in order. The
 * other two tests make the write fail, once on a full device and once on a pipe with no reader,
 * and check that the stream goes bad and that error() keeps the errno that is_closed_reader tells
 * apart.
 */
#include "util/standard_output.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <ostream>
#include <thread>
#include <unistd.h>

namespace vantor::util {
namespace {

// Reads until end of file (read returns 0) or an error (read returns -1), so it returns only once
// every write end of the pipe is closed.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

TEST(DescriptorOutput, WritesEverythingInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string read;
  // The reader must run beside the writer: 100,000 bytes is more than a pipe usually holds, so a
  // writer alone would block with nobody draining it.
  std::thread reader([&] { read = read_all(fds[0]); });
  {
    // The inner scope ends the buffer's life before the write end is closed, so its last bytes
    // reach the pipe first; the reader then sees end of file and returns.
    DescriptorOutput buffer(fds[1]);
    std::ostream out(&buffer);
    out << "one " << 2 << '\n';
    out.flush();
    out << std::string(100'000, 'x'); // more than one block
    out << 'y';
    EXPECT_TRUE(out.good());
    EXPECT_EQ(buffer.error(), std::nullopt);
  } // the rest is written when the buffer goes
  ::close(fds[1]);
  reader.join();
  EXPECT_EQ(read, "one 2\n" + std::string(100'000, 'x') + "y");
  ::close(fds[0]);
}

TEST(DescriptorOutput, AFailedWriteIsKeptWithItsReason) {
  // Every write to /dev/full fails with ENOSPC, which gives a failure that does not come from a
  // closed reader.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) {
    GTEST_SKIP() << "no /dev/full here";
  }
  DescriptorOutput buffer(full);
  std::ostream out(&buffer);
  out << "a table\n";
  out.flush();
  // The failed flush sets badbit on the stream, and error() keeps the cause as an std::errc that
  // can be compared.
  EXPECT_TRUE(out.bad());
  ASSERT_TRUE(buffer.error());
  EXPECT_EQ(*buffer.error(), std::errc::no_space_on_device);
  EXPECT_FALSE(is_closed_reader(*buffer.error()));
  ::close(full);
}

TEST(DescriptorOutput, AReaderThatWentAwayIsTold) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // As under a parent that ignores it: the write fails instead of ending the process.
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  DescriptorOutput buffer(fds[1]);
  std::ostream out(&buffer);
  out << "more\n" << std::flush;
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(buffer.error());
  EXPECT_TRUE(is_closed_reader(*buffer.error()));
  ::close(fds[1]);
}

} // namespace
} // namespace vantor::util
