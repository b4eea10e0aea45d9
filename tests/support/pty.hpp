// Driving a child process on a pseudo-terminal, as a user at a terminal would: the child's
// standard output goes to a pipe, so that a test can tell what it drew from what it printed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vantor::testing {

// Appends what arrives on fd until `needle` is in `collected`, the stream ends or time is up;
// whether `needle` arrived.
bool read_until(int fd, std::string& collected, std::string_view needle,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Everything that arrives on fd until the stream ends or time is up.
std::string read_for(int fd, std::chrono::milliseconds timeout);

// Waits for the child to end and returns its wait status. When time is up the child is killed
// and the test fails with "<what> did not end".
int wait_for_exit(pid_t pid, std::chrono::milliseconds timeout, std::string_view what);

struct PtyChild {
  pid_t pid = -1;
  // The terminal side the test reads the screen from and types into.
  int master = -1;
  // The read end of the child's standard output.
  int stdout_read = -1;
};

// Forks a child on a new pseudo-terminal of rows x columns with its standard output on a pipe,
// and runs `in_child` there, which must not return (exec or _exit).
PtyChild start_on_pty(std::uint16_t rows, std::uint16_t columns,
                      const std::function<void()>& in_child);

} // namespace vantor::testing
