// Runs one function in two forked processes released at the same moment, and collects what
// each returned.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace vantor::core::test {

// The children's results (empty text for a child that failed).
inline std::vector<std::string> race_two(const std::function<std::string()>& f) {
  int go[2];
  if (::pipe(go) != 0) {
    return {};
  }
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < 2; ++i) {
    int out[2];
    if (::pipe(out) != 0) {
      break;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      ::close(out[0]);
      char c;
      (void)!::read(go[0], &c, 1); // returns when the parent closes its end
      std::string value;
      try {
        value = f();
      } catch (...) {
      }
      (void)!::write(out[1], value.data(), value.size());
      ::_exit(0);
    }
    ::close(out[1]);
    children.emplace_back(pid, out[0]);
  }
  ::close(go[0]);
  ::close(go[1]);
  std::vector<std::string> results;
  for (auto [pid, fd] : children) {
    std::string value;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      value.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    results.push_back(value);
  }
  return results;
}

} // namespace vantor::core::test
