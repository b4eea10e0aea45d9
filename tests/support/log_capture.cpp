/*
 * Captures the process logger into a mutex-guarded list of lines for as long as one LogCapture
 * lives. The destructor resets the logger, which also removes this object's sink.
 */
#include "support/log_capture.hpp"

#include "util/log.hpp"

namespace vantor::testing {

LogCapture::LogCapture() {
  util::log::init(*util::log::Filter::parse("debug"), util::log::Color::Off,
                  [this](std::string_view line) {
                    // The sink can run on any thread that logs, so appends take the same mutex_
                    // that lines() takes.
                    std::lock_guard lock(mutex_);
                    lines_.emplace_back(line);
                  });
}

LogCapture::~LogCapture() { util::log::reset(); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::matching(const std::string& text) const {
  std::vector<std::string> out;
  // Works on the copy that lines() returns, so moving lines out leaves lines_ untouched and the
  // scan runs without the lock.
  for (auto& line : lines()) {
    if (line.find(text) != std::string::npos) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

} // namespace vantor::testing
