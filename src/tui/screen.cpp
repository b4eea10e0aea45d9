#include "tui/screen.hpp"

#include <csignal>
#include <optional>
#include <string>

namespace vantor::tui {

namespace {

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += piece;
  }
  return out;
}

Line top_border(std::string_view title, std::size_t inner_width) {
  const std::size_t title_width = display_width(title);
  std::string middle;
  if (inner_width >= title_width) {
    const std::size_t left = (inner_width - title_width) / 2;
    middle = repeat("─", left) + std::string(title) + repeat("─", inner_width - title_width - left);
  } else {
    // Cut to what fits, which at the narrowest is nothing at all.
    for (const Span& span : fit({Span{std::string(title), {}}}, inner_width)) {
      middle += span.text;
    }
  }
  return {Span{"╭" + middle + "╮", {}}};
}

} // namespace

std::vector<Line> bordered(std::string_view title, const std::vector<Line>& inner, Size size) {
  std::vector<Line> rows;
  if (size.columns < 2 || size.rows < 2) {
    // No room for a border: the inner lines alone, which the drawing cuts to the screen.
    return inner;
  }
  const std::size_t inner_width = size.columns - 2;
  const std::size_t inner_height = size.rows - 2;
  rows.push_back(top_border(title, inner_width));
  for (std::size_t i = 0; i < inner_height; ++i) {
    Line row{Span{"│", {}}};
    for (auto& span : fit(i < inner.size() ? inner[i] : Line{}, inner_width)) {
      row.push_back(std::move(span));
    }
    row.push_back(Span{"│", {}});
    rows.push_back(std::move(row));
  }
  rows.push_back({Span{"╰" + repeat("─", inner_width) + "╯", {}}});
  return rows;
}

void pop_last_char(std::string& text) {
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xc0) == 0x80) {
    text.pop_back();
  }
  if (!text.empty()) {
    text.pop_back();
  }
}

void run_screen(DrawOn draw_on, const std::function<std::vector<Line>(Size)>& screen,
                const std::function<bool(const Key&)>& handle) {
  std::optional<int> signal;
  {
    Terminal terminal(draw_on);
    terminal.enter_raw_mode();
    terminal.enter_alternate_screen();
    try {
      for (bool done = false; !done;) {
        terminal.draw(screen(terminal.size()));
        // What arrived while the frame before was made is handled before the next one, so a
        // paste or fast typing costs one frame, not one per key.
        for (std::optional<Event> event = terminal.next_event(); event && !done;
             event = done ? std::nullopt : terminal.ready_event()) {
          if (const auto* interrupted = std::get_if<Interrupted>(&*event)) {
            signal = interrupted->signal;
            done = true;
          } else if (const auto* pressed = std::get_if<KeyPressed>(&*event)) {
            done = handle(pressed->key);
          }
        }
      }
    } catch (...) {
      // Whatever failed, the terminal is given back before the failure is reported; the loop's
      // failure is the one reported, restoring is only attempted.
      try {
        terminal.restore();
      } catch (const TerminalError&) {
      }
      throw;
    }
    terminal.restore();
  }
  if (signal) {
    // The terminal is back to normal and the program's own handlers are in place again:
    // let the signal do what it would have done without the picker.
    std::raise(*signal);
    throw TerminalError("the picker was interrupted by a signal");
  }
}

} // namespace vantor::tui
