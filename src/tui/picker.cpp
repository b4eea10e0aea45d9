/*
 * Implements the two context lists: PickerModel picks one context, and AllowPickerModel ticks
 * contexts on and off. Each model keeps a search text that it feeds into a FilteredRows, which
 * narrows and groups the contexts, plus a cursor index into the filtered rows. Every edit to the
 * search resets that index to 0 and filters again. Both models draw through list_screen, which
 * lays out the search line, a list area scrolled by scroll_offset and a footer inside bordered,
 * with each model supplying its own row_line. The run_ functions drive the models through
 * run_screen, the picker on standard error and the allow list on standard output.
 */
#include "tui/picker.hpp"

#include "core/fuzzy.hpp"
#include "tui/screen.hpp"

#include <fmt/format.h>

namespace vantor::tui {

namespace {

using plugin::Context;

constexpr std::string_view kTitle = " vorn-vantor ";
constexpr std::string_view kAllowTitle = " tvk agent allow ";
constexpr std::size_t kSearchHeight = 2;
constexpr std::size_t kFooterHeight = 1;
constexpr std::size_t kMinListHeight = 3;

constexpr Style kDim{Color::DarkGrey};
constexpr Style kCyan{Color::Cyan};

// A context counts as dangerous if it carries either tag. This drives the red label and the
// warning mark in both lists.
bool is_dangerous(const Context& context) {
  return context.has_tag("dangerous") || context.has_tag("production");
}

// An alias from the metadata is appended in parentheses: display name prod-eu with alias pe gives
// "prod-eu (pe)". An empty alias is treated as no alias.
std::string label_of(const Context& context) {
  const auto alias = context.metadata.find("alias");
  if (alias != context.metadata.end() && !alias->second.empty()) {
    return fmt::format("{} ({})", context.display_name, alias->second);
  }
  return context.display_name;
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

// Search line, empty line, the list area (scrolled), the footer, inside the bordered block.
std::vector<Line> list_screen(std::string_view title, const std::string& search,
                              const FilteredRows& rows, std::size_t highlighted,
                              const FilteredRows::RowLine& row, const Line& footer_line,
                              Size size) {
  // Two rows go to the border. The list gets what is left after the search and footer rows, but
  // never fewer than kMinListHeight rows. For example, 24 terminal rows give 22 inner rows and 19
  // list rows. 6 terminal rows give 4 inner rows, which is too few, so the list gets 3 rows and
  // bordered cuts what overflows.
  const std::size_t inner_height = size.rows >= 2 ? size.rows - 2 : 0;
  const std::size_t fixed = kSearchHeight + kFooterHeight;
  const std::size_t list_height =
      inner_height >= fixed + kMinListHeight ? inner_height - fixed : kMinListHeight;
  std::vector<Line> inner;
  inner.push_back({Span{fmt::format(" Search: {}_", search), {Color::White}}});
  inner.emplace_back();
  // line_of maps the highlighted row to its line, which counts provider headers. The window starts
  // so that line sits mid-list, and only list_height lines from there are built.
  const std::size_t first = scroll_offset(rows.line_of(highlighted), list_height);
  ListLines list = rows.lines(first, list_height, highlighted, row);
  for (std::size_t i = 0; i < list_height; ++i) {
    // Missing lines are padded with empty ones, so the footer lands right after the list area.
    inner.push_back(i < list.lines.size() ? std::move(list.lines[i]) : Line{});
  }
  inner.push_back(footer_line);
  return bordered(title, inner, size);
}

Line allow_footer() {
  return {
      Span{"Space", kCyan},   Span{": toggle  ", kDim}, Span{"Enter", kCyan},
      Span{": save  ", kDim}, Span{"Esc", kCyan},       Span{": cancel  ", kDim},
      Span{"↑↓", kCyan},      Span{": navigate", kDim},
  };
}

} // namespace

// A new filter always comes with the highlight on the first row, so the filtered list never
// needs to move it.
PickerModel::PickerModel(std::vector<Context> contexts, std::optional<std::string> current_id)
    : current_id_(std::move(current_id)), filtered_(std::move(contexts)) {}

PickerModel::PickerModel(std::vector<Context> contexts, std::optional<std::string> current_id,
                         Matcher match)
    : current_id_(std::move(current_id)), filtered_(std::move(contexts), std::move(match)) {}

PickerModel::Outcome PickerModel::handle(const Key& key) {
  switch (key.code) {
  case KeyCode::Esc:
    return Outcome::Cancelled;
  case KeyCode::Enter:
    // Enter does nothing while the filter matches no context, so chosen() is never read from an
    // empty list.
    return filtered_.empty() ? Outcome::Open : Outcome::Chosen;
  case KeyCode::Up:
    if (highlighted_ > 0) {
      --highlighted_;
    }
    break;
  case KeyCode::Down:
    // The bound keeps the highlight within the filtered rows. On an empty list it stays at 0.
    if (highlighted_ + 1 < filtered_.size()) {
      ++highlighted_;
    }
    break;
  case KeyCode::Backspace:
    // Every filter edit resets the highlight to the first row before filtering again, so
    // highlighted_ never points past a shorter result.
    pop_last_char(filter_);
    highlighted_ = 0;
    filtered_.set_pattern(filter_);
    break;
  case KeyCode::Char:
    // Here a space is ordinary filter text, unlike in AllowPickerModel.
    filter_ += key.text;
    highlighted_ = 0;
    filtered_.set_pattern(filter_);
    break;
  case KeyCode::Other:
    break;
  }
  return Outcome::Open;
}

Line PickerModel::row_line(const Context& context, bool highlighted) const {
  // The context whose id equals current_id_ gets the green dot.
  const bool current = current_id_ && context.id == *current_id_;
  const bool dangerous = is_dangerous(context);
  Line line;
  line.push_back(current ? Span{"  ● ", {Color::Green}} : Span{"    ", kDim});
  Style label_style;
  // The label style follows a priority: highlight first, then danger, then current. The warning
  // mark and the region still show on a highlighted row.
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

ListLines PickerModel::list_lines() const {
  // Builds every line from 0 to line_count, unlike screen, which builds only the visible window.
  return filtered_.lines(0, filtered_.line_count(), highlighted_,
                         [&](const Context& context, bool highlighted) {
                           return row_line(context, highlighted);
                         });
}

std::size_t scroll_offset(std::optional<std::size_t> highlighted_line, std::size_t height) {
  if (!highlighted_line) {
    return 0;
  }
  const std::size_t half = height / 2;
  return *highlighted_line >= half ? *highlighted_line - half : 0;
}

std::vector<Line> PickerModel::screen(Size size) const {
  return list_screen(
      kTitle, filter_, filtered_, highlighted_,
      [&](const Context& context, bool highlighted) { return row_line(context, highlighted); },
      footer(), size);
}

AllowPickerModel::AllowPickerModel(std::vector<Context> contexts, std::set<std::string> selection)
    : selection_(std::move(selection)), filtered_(std::move(contexts)) {}

AllowPickerModel::AllowPickerModel(std::vector<Context> contexts, std::set<std::string> selection,
                                   Matcher match)
    : selection_(std::move(selection)), filtered_(std::move(contexts), std::move(match)) {}

AllowPickerModel::Outcome AllowPickerModel::handle(const Key& key) {
  switch (key.code) {
  case KeyCode::Esc:
    return Outcome::Cancelled;
  case KeyCode::Enter:
    // Enter saves even when nothing matches the search, because the selection does not depend on
    // the filter.
    return Outcome::Saved;
  case KeyCode::Up:
    if (cursor_ > 0) {
      --cursor_;
    }
    break;
  case KeyCode::Down:
    if (cursor_ + 1 < filtered_.size()) {
      ++cursor_;
    }
    break;
  case KeyCode::Backspace:
    pop_last_char(search_);
    cursor_ = 0;
    filtered_.set_pattern(search_);
    break;
  case KeyCode::Char:
    // In this list a space toggles rather than searches, so the search text never contains a
    // space. The size check skips the toggle when nothing matches.
    if (key.text == " ") {
      if (cursor_ < filtered_.size()) {
        // Toggling goes by id in selection_, which can hold ids the current search hides. Those
        // ids are kept and saved.
        const std::string& id = filtered_[cursor_].id;
        if (!selection_.erase(id)) {
          selection_.insert(id);
        }
      }
      break;
    }
    search_ += key.text;
    cursor_ = 0;
    filtered_.set_pattern(search_);
    break;
  case KeyCode::Other:
    break;
  }
  return Outcome::Open;
}

Line AllowPickerModel::row_line(const Context& context, bool under_cursor) const {
  const bool flagged = is_dangerous(context);
  Line line;
  line.push_back(selection_.contains(context.id) ? Span{"  [x] ", {Color::Green}}
                                                 : Span{"  [ ] ", kDim});
  Style label_style;
  if (under_cursor) {
    label_style = {Color::White, Color::DarkGrey};
  } else if (flagged) {
    label_style = {Color::Red};
  }
  line.push_back(Span{label_of(context), label_style});
  if (flagged) {
    line.push_back(Span{" ⚠", {Color::Yellow}});
  }
  if (!context.region.empty()) {
    line.push_back(Span{"  " + context.region, kDim});
  }
  return line;
}

ListLines AllowPickerModel::list_lines() const {
  return filtered_.lines(0, filtered_.line_count(), cursor_,
                         [&](const Context& context, bool under_cursor) {
                           return row_line(context, under_cursor);
                         });
}

std::vector<Line> AllowPickerModel::screen(Size size) const {
  return list_screen(
      kAllowTitle, search_, filtered_, cursor_,
      [&](const Context& context, bool under_cursor) { return row_line(context, under_cursor); },
      allow_footer(), size);
}

std::optional<std::set<std::string>> run_allow_picker(const std::vector<Context>& contexts,
                                                      const std::set<std::string>& selection) {
  // The model takes its own copies of the contexts and the selection, so the caller's set is
  // untouched whatever the user does.
  AllowPickerModel model(contexts, selection);
  std::optional<std::set<std::string>> result;
  run_screen(
      DrawOn::StandardOutput, [&](Size size) { return model.screen(size); },
      [&](const Key& key) {
        // Returning true ends run_screen. Only Saved fills result, so Esc yields nullopt.
        switch (model.handle(key)) {
        case AllowPickerModel::Outcome::Open:
          return false;
        case AllowPickerModel::Outcome::Saved:
          result = model.selection();
          return true;
        case AllowPickerModel::Outcome::Cancelled:
          return true;
        }
        // Not reached for the three outcomes; it keeps the lambda returning bool on every path.
        return false;
      });
  return result;
}

// Keeps the order in which core::fuzzy_match returns the hits, dropping only the scores.
std::vector<Context> fuzzy_hits(std::string_view pattern, const std::vector<Context>& contexts) {
  std::vector<Context> hits;
  for (auto& scored : core::fuzzy_match(pattern, contexts)) {
    hits.push_back(std::move(scored.context));
  }
  return hits;
}

namespace {

// Draws on standard error so that standard output stays free for the caller. The chosen context is
// copied into result while the model still holds the filtered rows.
std::optional<Context> run_picker_model(PickerModel& model) {
  std::optional<Context> result;
  run_screen(
      DrawOn::StandardError, [&](Size size) { return model.screen(size); },
      [&](const Key& key) {
        switch (model.handle(key)) {
        case PickerModel::Outcome::Open:
          return false;
        case PickerModel::Outcome::Chosen:
          result = model.chosen();
          return true;
        case PickerModel::Outcome::Cancelled:
          return true;
        }
        return false;
      });
  return result;
}

} // namespace

// The two overloads differ only in the matcher handed to FilteredRows, and both run the same loop.
std::optional<Context> run_picker(const std::vector<Context>& contexts,
                                  const std::optional<std::string>& current_id) {
  PickerModel model(contexts, current_id);
  return run_picker_model(model);
}

std::optional<Context> run_picker(const std::vector<Context>& contexts,
                                  const std::optional<std::string>& current_id,
                                  const Matcher& match) {
  PickerModel model(contexts, current_id, match);
  return run_picker_model(model);
}

} // namespace vantor::tui
