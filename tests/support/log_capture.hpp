// Installs the process-wide logger at debug level with a sink that keeps every line, and
// removes it again when destroyed.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace vantor::testing {

class LogCapture {
public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // The lines that contain `text`.
  std::vector<std::string> matching(const std::string& text) const;

private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

} // namespace vantor::testing
