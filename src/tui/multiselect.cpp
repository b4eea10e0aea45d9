/*
 * Holds the tick-box list behind run_multiselect. MultiSelectModel keeps the rows, the set of
 * ticked keys and a cursor. handle turns each key into a cursor move, a toggle or a final outcome,
 * and screen builds a frame from that state. run_multiselect runs both through run_screen on
 * standard output and turns Confirmed into the ticked set and Cancelled into nothing.
 */
#include "tui/multiselect.hpp"

#include "tui/screen.hpp"

#include <fmt/format.h>

namespace vantor::tui {

namespace {

constexpr std::string_view kTitle = " tvk init — configure MCP ";
constexpr std::string_view kFooter = "↑/↓ move · space toggle · enter confirm · esc cancel";

} // namespace

// Ticks are stored by key, so two rows that share a key also share one tick.
MultiSelectModel::MultiSelectModel(std::vector<MultiSelectRow> rows) : rows_(std::move(rows)) {
  for (const auto& row : rows_) {
    if (row.detected) {
      selected_.insert(row.key);
    }
  }
}

MultiSelectModel::Outcome MultiSelectModel::handle(const Key& key) {
  switch (key.code) {
  case KeyCode::Esc:
    return Outcome::Cancelled;
  case KeyCode::Enter:
    return Outcome::Confirmed;
  case KeyCode::Up:
    if (cursor_ > 0) {
      --cursor_;
    }
    break;
  case KeyCode::Down:
    if (cursor_ + 1 < rows_.size()) {
      ++cursor_;
    }
    break;
  case KeyCode::Char:
    // Only a single space toggles, and other typed text is ignored because this list has no
    // filter. The size check keeps an empty list from indexing rows_.
    if (key.text == " " && cursor_ < rows_.size()) {
      const std::string& id = rows_[cursor_].key;
      // erase returns how many keys it removed, so a key that was not ticked is inserted instead.
      // This gives a toggle in one lookup.
      if (!selected_.erase(id)) {
        selected_.insert(id);
      }
    }
    break;
  case KeyCode::Backspace:
  case KeyCode::Other:
    break;
  }
  return Outcome::Open;
}

std::vector<Line> MultiSelectModel::screen(Size size) const {
  const std::size_t inner_height = size.rows >= 2 ? size.rows - 2 : 0;
  // One inner row is kept for the footer, and at least one list row is drawn. For example, 5
  // terminal rows give 3 inner rows: 2 list rows plus the footer.
  const std::size_t rows_height = inner_height > 1 ? inner_height - 1 : 1;
  std::vector<Line> inner;
  for (std::size_t i = 0; i < rows_height; ++i) {
    if (i >= rows_.size()) {
      inner.emplace_back();
      continue;
    }
    const MultiSelectRow& row = rows_[i];
    const bool here = i == cursor_;
    const std::string text =
        fmt::format("{}{}{}  {}", here ? ">" : " ", selected_.contains(row.key) ? " [x] " : " [ ] ",
                    row.label, row.hint);
    inner.push_back({Span{text, here ? Style{Color::Cyan, Color::Default, true} : Style{}}});
  }
  inner.push_back({Span{std::string(kFooter), {Color::DarkGrey}}});
  return bordered(kTitle, inner, size);
}

std::optional<std::set<std::string>> run_multiselect(const std::vector<MultiSelectRow>& rows) {
  MultiSelectModel model(rows);
  std::optional<std::set<std::string>> result;
  run_screen(
      DrawOn::StandardOutput, [&](Size size) { return model.screen(size); },
      [&](const Key& key) {
        switch (model.handle(key)) {
        case MultiSelectModel::Outcome::Open:
          return false;
        case MultiSelectModel::Outcome::Confirmed:
          result = model.selected();
          return true;
        case MultiSelectModel::Outcome::Cancelled:
          return true;
        }
        return false;
      });
  return result;
}

} // namespace vantor::tui
