#include "util/status_line.hpp"

#include "util/env.hpp"
#include "util/style.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>

namespace vantor::util {

namespace {

// Back to the start of the line and erase it.
constexpr std::string_view kEraseLine = "\r\x1b[K";

} // namespace

StatusLine::StatusLine(StatusLineWorld world)
    : world_(std::move(world)), started_(world_.clock()) {}

StatusLine::~StatusLine() { clear(); }

void StatusLine::show(std::string_view text) {
  const auto now = world_.clock();
  if (now - started_ < world_.delay || (visible_ && now - written_at_ < world_.interval)) {
    return;
  }
  // The last column stays free: writing into it moves some terminals to the next line.
  std::string line(text.substr(0, world_.columns > 1 ? world_.columns - 1 : 0));
  if (visible_ && line == shown_) {
    return;
  }
  world_.write(std::string(kEraseLine) + line);
  written_at_ = now;
  shown_ = std::move(line);
  visible_ = true;
}

void StatusLine::clear() {
  if (!visible_) {
    return;
  }
  world_.write(kEraseLine);
  visible_ = false;
  shown_.clear();
}

std::unique_ptr<StatusLine> stderr_status_line() {
  // A terminal that cannot erase a line would show every text one after the other.
  if (!is_terminal(std::cerr) || env_text("TERM") == "dumb") {
    return nullptr;
  }
  StatusLineWorld world;
  world.write = [](std::string_view bytes) { std::cerr << bytes << std::flush; };
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    world.columns = size.ws_col;
  }
  return std::make_unique<StatusLine>(std::move(world));
}

} // namespace vantor::util
