#include "tui/picker.hpp"

#include "core/fuzzy.hpp"

#include <csignal>
#include <fmt/format.h>

namespace vantor::tui {

namespace {

using plugin::Context;

constexpr std::string_view kTitle = " vorn-vantor ";
constexpr std::size_t kSearchHeight = 2;
constexpr std::size_t kFooterHeight = 1;
constexpr std::size_t kMinListHeight = 3;

constexpr Style kDim{Color::DarkGrey};
constexpr Style kCyan{Color::Cyan};

bool is_dangerous(const Context& context) {
  return context.has_tag("dangerous") || context.has_tag("production");
}

std::string label_of(const Context& context) {
  const auto alias = context.metadata.find("alias");
  if (alias != context.metadata.end() && !alias->second.empty()) {
    return fmt::format("{} ({})", context.display_name, alias->second);
  }
  return context.display_name;
}

std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += piece;
  }
  return out;
}

void pop_last_char(std::string& text) {
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xc0) == 0x80) {
    text.pop_back();
  }
  if (!text.empty()) {
    text.pop_back();
  }
}

Line top_border(std::size_t inner_width) {
  std::string middle;
  if (inner_width >= kTitle.size()) {
    const std::size_t left = (inner_width - kTitle.size()) / 2;
    middle =
        repeat("─", left) + std::string(kTitle) + repeat("─", inner_width - kTitle.size() - left);
  } else {
    middle = std::string(kTitle.substr(0, inner_width));
  }
  return {Span{"╭" + middle + "╮", {}}};
}

Line footer() {
  return {
      Span{" ● ", {Color::Green}},
      Span{"= active  ", kDim},
      Span{"⚠ ", {Color::Yellow}},
      Span{"= dangerous  ", kDim},
      Span{"↑↓", kCyan},
      Span{" navigate  ", kDim},
      Span{"⏎", kCyan},
      Span{" select  ", kDim},
      Span{"Esc", kCyan},
      Span{" cancel", kDim},
  };
}

} // namespace

PickerModel::PickerModel(std::vector<Context> contexts, std::optional<std::string> current_id,
                         Matcher match)
    : contexts_(std::move(contexts)), current_id_(std::move(current_id)), match_(std::move(match)) {
  refilter();
}

void PickerModel::refilter() {
  filtered_ = filter_.empty() ? contexts_ : match_(filter_, contexts_);
  if (!filtered_.empty() && highlighted_ >= filtered_.size()) {
    highlighted_ = filtered_.size() - 1;
  }
}

PickerModel::Outcome PickerModel::handle(const Key& key) {
  switch (key.code) {
  case KeyCode::Esc:
    return Outcome::Cancelled;
  case KeyCode::Enter:
    return filtered_.empty() ? Outcome::Open : Outcome::Chosen;
  case KeyCode::Up:
    if (highlighted_ > 0) {
      --highlighted_;
    }
    break;
  case KeyCode::Down:
    if (highlighted_ + 1 < filtered_.size()) {
      ++highlighted_;
    }
    break;
  case KeyCode::Backspace:
    pop_last_char(filter_);
    highlighted_ = 0;
    refilter();
    break;
  case KeyCode::Char:
    filter_ += key.text;
    highlighted_ = 0;
    refilter();
    break;
  case KeyCode::Other:
    break;
  }
  return Outcome::Open;
}

Line PickerModel::row_line(const Context& context, bool highlighted) const {
  const bool current = current_id_ && context.id == *current_id_;
  const bool dangerous = is_dangerous(context);
  Line line;
  line.push_back(current ? Span{"  ● ", {Color::Green}} : Span{"    ", kDim});
  Style label_style;
  if (highlighted) {
    label_style = {Color::White, Color::DarkGrey};
  } else if (dangerous) {
    label_style = {Color::Red};
  } else if (current) {
    label_style = {Color::Green};
  }
  line.push_back(Span{label_of(context), label_style});
  if (dangerous) {
    line.push_back(Span{" ⚠", {Color::Yellow}});
  }
  if (!context.region.empty()) {
    line.push_back(Span{"  " + context.region, kDim});
  }
  return line;
}

PickerModel::ListLines PickerModel::list_lines() const {
  ListLines out;
  if (filtered_.empty()) {
    out.lines.push_back({Span{"  No matching contexts", kDim}});
    return out;
  }
  for (std::size_t i = 0; i < filtered_.size(); ++i) {
    const Context& context = filtered_[i];
    if (i == 0 || context.provider_id != filtered_[i - 1].provider_id) {
      if (i != 0) {
        out.lines.emplace_back();
      }
      out.lines.push_back(
          {Span{" " + upper_ascii(context.provider_id), {Color::Cyan, Color::Default, true}}});
    }
    if (i == highlighted_) {
      out.highlighted_line = out.lines.size();
    }
    out.lines.push_back(row_line(context, i == highlighted_));
  }
  return out;
}

std::size_t scroll_offset(std::optional<std::size_t> highlighted_line, std::size_t height) {
  if (!highlighted_line) {
    return 0;
  }
  const std::size_t half = height / 2;
  return *highlighted_line >= half ? *highlighted_line - half : 0;
}

std::vector<Line> PickerModel::screen(Size size) const {
  std::vector<Line> rows;
  if (size.columns < 2 || size.rows < 2) {
    return rows;
  }
  const std::size_t inner_width = size.columns - 2;
  const std::size_t inner_height = size.rows - 2;
  const std::size_t fixed = kSearchHeight + kFooterHeight;
  const std::size_t list_height =
      inner_height >= fixed + kMinListHeight ? inner_height - fixed : kMinListHeight;

  std::vector<Line> inner;
  inner.push_back({Span{fmt::format(" Search: {}_", filter_), {Color::White}}});
  inner.emplace_back();
  const ListLines list = list_lines();
  const std::size_t first = scroll_offset(list.highlighted_line, list_height);
  for (std::size_t i = 0; i < list_height; ++i) {
    const std::size_t at = first + i;
    inner.push_back(at < list.lines.size() ? list.lines[at] : Line{});
  }
  inner.push_back(footer());

  rows.push_back(top_border(inner_width));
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

std::vector<Context> fuzzy_hits(std::string_view pattern, const std::vector<Context>& contexts) {
  std::vector<Context> hits;
  for (auto& scored : core::fuzzy_match(pattern, contexts)) {
    hits.push_back(std::move(scored.context));
  }
  return hits;
}

std::optional<Context> run_picker(const std::vector<Context>& contexts,
                                  const std::optional<std::string>& current_id) {
  return run_picker(contexts, current_id, fuzzy_hits);
}

std::optional<Context> run_picker(const std::vector<Context>& contexts,
                                  const std::optional<std::string>& current_id,
                                  const Matcher& match) {
  PickerModel model(contexts, current_id, match);
  std::optional<Context> result;
  std::optional<int> signal;
  {
    Terminal terminal(DrawOn::StandardError);
    terminal.enter_raw_mode();
    terminal.enter_alternate_screen();
    try {
      for (;;) {
        terminal.draw(model.screen(terminal.size()));
        const Event event = terminal.next_event();
        if (const auto* interrupted = std::get_if<Interrupted>(&event)) {
          signal = interrupted->signal;
          break;
        }
        if (const auto* pressed = std::get_if<KeyPressed>(&event)) {
          const auto outcome = model.handle(pressed->key);
          if (outcome == PickerModel::Outcome::Cancelled) {
            break;
          }
          if (outcome == PickerModel::Outcome::Chosen) {
            result = model.chosen();
            break;
          }
        }
      }
    } catch (const TerminalError&) {
      // The loop's failure is the one reported; restoring is only attempted.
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
  return result;
}

} // namespace vantor::tui
