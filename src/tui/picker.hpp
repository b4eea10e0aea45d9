// The full-screen context picker: a list that filters itself as the user types, grouped by
// provider, drawn on standard error so that standard output carries only shell code.
#pragma once

#include "plugin/mod.hpp"
#include "tui/filtered_rows.hpp"
#include "tui/terminal.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::tui {

// The picker's state and everything it shows, without a terminal.
class PickerModel {
public:
  enum class Outcome { Open, Cancelled, Chosen };

  // Filtered with core::fuzzy_match.
  PickerModel(std::vector<plugin::Context> contexts, std::optional<std::string> current_id);
  PickerModel(std::vector<plugin::Context> contexts, std::optional<std::string> current_id,
              Matcher match);

  Outcome handle(const Key& key);

  const std::string& filter() const { return filter_; }
  std::size_t highlighted() const { return highlighted_; }
  const FilteredRows& filtered() const { return filtered_; }
  // The highlighted row; only valid after Outcome::Chosen.
  const plugin::Context& chosen() const { return filtered_[highlighted_]; }

  using ListLines = tui::ListLines;
  // All lines of the list area: provider headers, rows, or the no-match line.
  ListLines list_lines() const;
  // The whole screen, one line per terminal row; only the list lines on screen are built.
  std::vector<Line> screen(Size size) const;

private:
  Line row_line(const plugin::Context& context, bool highlighted) const;

  std::optional<std::string> current_id_;
  std::string filter_;
  std::size_t highlighted_ = 0;
  FilteredRows filtered_;
};

// First line of the list area shown, keeping the highlighted line in the middle.
std::size_t scroll_offset(std::optional<std::size_t> highlighted_line, std::size_t height);

// Lets the user choose one context on the terminal. Returns the chosen context, nothing when the
// user pressed Esc; throws TerminalError when the terminal fails or there is none. The terminal
// is restored on every way out; a termination signal restores it and is then re-raised.
// The filter goes through core::fuzzy_match.
std::optional<plugin::Context> run_picker(const std::vector<plugin::Context>& contexts,
                                          const std::optional<std::string>& current_id);
std::optional<plugin::Context> run_picker(const std::vector<plugin::Context>& contexts,
                                          const std::optional<std::string>& current_id,
                                          const Matcher& match);
// The multi-select list of `agent allow`: which contexts agents may use. Space toggles the row
// under the cursor, Enter saves the selection (ids no row shows included), Esc cancels.
class AllowPickerModel {
public:
  enum class Outcome { Open, Cancelled, Saved };

  // Filtered with core::fuzzy_match.
  AllowPickerModel(std::vector<plugin::Context> contexts, std::set<std::string> selection);
  AllowPickerModel(std::vector<plugin::Context> contexts, std::set<std::string> selection,
                   Matcher match);

  Outcome handle(const Key& key);

  const std::string& search() const { return search_; }
  std::size_t cursor() const { return cursor_; }
  const FilteredRows& filtered() const { return filtered_; }
  const std::set<std::string>& selection() const { return selection_; }

  ListLines list_lines() const;
  std::vector<Line> screen(Size size) const;

private:
  Line row_line(const plugin::Context& context, bool under_cursor) const;

  std::set<std::string> selection_;
  std::string search_;
  std::size_t cursor_ = 0;
  FilteredRows filtered_;
};

// Lets the user edit the agent allow-list on the terminal, drawn on standard output when that
// is the terminal (never on a redirected one). The selection on Enter, nothing on Esc; throws
// TerminalError like run_picker.
std::optional<std::set<std::string>> run_allow_picker(const std::vector<plugin::Context>& contexts,
                                                      const std::set<std::string>& selection);

// The hits of core::fuzzy_match without their scores.
std::vector<plugin::Context> fuzzy_hits(std::string_view pattern,
                                        const std::vector<plugin::Context>& contexts);

} // namespace vantor::tui
