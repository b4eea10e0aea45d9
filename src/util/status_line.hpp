// One line on a terminal that tells how a long piece of work goes, rewritten in place. It shows
// only once the work has run for a while, and is erased when the work ends, so that the lines
// printed after it come out as they would without it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vantor::util {

struct StatusLineWorld {
  // Writes bytes to the terminal as they are.
  std::function<void(std::string_view)> write;
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
  // Work shorter than this shows nothing.
  std::chrono::milliseconds delay{1000};
  // The line is rewritten at most this often; a slow terminal need not show every step.
  std::chrono::milliseconds interval{100};
  // The terminal's width; a longer text is cut, since a wrapped line cannot be rewritten.
  std::size_t columns = 80;
};

class StatusLine {
public:
  explicit StatusLine(StatusLineWorld world);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // The line's new text; written when the delay has passed, it differs from the one shown and
  // the last one was written at least an interval ago.
  void show(std::string_view text);
  // Erases the line, if it was written.
  void clear();

private:
  StatusLineWorld world_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point written_at_;
  std::string shown_;
  bool visible_ = false;
};

// A status line on standard error, or nothing when standard error is not a terminal (or one
// whose TERM is "dumb"): pipes, files and scripts see no byte of it.
std::unique_ptr<StatusLine> stderr_status_line();

} // namespace vantor::util
