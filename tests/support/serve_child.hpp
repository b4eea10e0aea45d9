// The built program (`serve --foreground` and the like) as a child of the test, with its standard
// error on a pipe that the test reads; stopped by its pid when it goes.
#pragma once

#include "support/test_env.hpp"

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vantor::testing {

class ServeChild {
public:
  // Runs the program with `args` in the test's environment; standard input and output are
  // /dev/null. `files`: the child's limit on open descriptors (soft, hard); unchanged when none.
  ServeChild(const TestEnv& env, const std::vector<std::string>& args,
             std::optional<rlimit> files = std::nullopt);
  // A child still running gets SIGTERM, and SIGKILL when it has not ended five seconds later.
  ~ServeChild();
  ServeChild(const ServeChild&) = delete;
  ServeChild& operator=(const ServeChild&) = delete;

  pid_t pid() const { return pid_; }

  // Reads standard error until it holds `text` (true) or `limit` passes.
  bool wait_for(const std::string& text,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Reads to the end and reaps the child; its exit status, or 128 + signal; -1 when it did not
  // end in time.
  int finish(std::chrono::milliseconds limit = std::chrono::seconds(20));

  const std::string& err() const { return err_; }

private:
  // False at end of file or time-out.
  bool read_some(int timeout_ms);

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string err_;
  std::optional<int> status_;
};

} // namespace vantor::testing
