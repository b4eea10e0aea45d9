// What the full-screen lists share: the bordered frame and the session loop that takes the
// terminal over, redraws after every event and gives it back on every way out.
#pragma once

#include "tui/terminal.hpp"

#include <functional>
#include <string_view>
#include <vector>

namespace vantor::tui {

// An outer block with rounded borders on all sides and `title` centred on the top border, the
// inner lines inside (cut off or padded to the inner size).
std::vector<Line> bordered(std::string_view title, const std::vector<Line>& inner, Size size);

// Removes the last UTF-8 character of `text`, if any.
void pop_last_char(std::string& text);

// Draws `screen` and hands each key press to `handle` until it returns true; the keys that
// have arrived by the time a frame is drawn are all handled before the next frame. Raw mode, the
// alternate screen and the drawing surface are set up first (a failure is thrown); a failure
// while drawing or reading restores the terminal and is thrown; a termination signal restores
// it and is re-raised. Throws TerminalError.
void run_screen(DrawOn draw_on, const std::function<std::vector<Line>(Size)>& screen,
                const std::function<bool(const Key&)>& handle);

} // namespace vantor::tui
