// The full-screen context picker: a list that filters itself as the user types, grouped by
// provider, drawn on standard error so that standard output carries only shell code.
#pragma once

#include "plugin/mod.hpp"
#include "tui/terminal.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::tui {

// The hits of a filter pattern, best first.
using Matcher = std::function<std::vector<plugin::Context>(
    std::string_view pattern, const std::vector<plugin::Context>& contexts)>;

// The picker's state and everything it shows, without a terminal.
class PickerModel {
public:
  enum class Outcome { Open, Cancelled, Chosen };

  PickerModel(std::vector<plugin::Context> contexts, std::optional<std::string> current_id,
              Matcher match);

  Outcome handle(const Key& key);

  const std::string& filter() const { return filter_; }
  std::size_t highlighted() const { return highlighted_; }
  const std::vector<plugin::Context>& filtered() const { return filtered_; }
  // The highlighted row; only valid after Outcome::Chosen.
  const plugin::Context& chosen() const { return filtered_[highlighted_]; }

  // The lines of the list area: provider headers, rows, or the no-match line.
  struct ListLines {
    std::vector<Line> lines;
    std::optional<std::size_t> highlighted_line;
  };
  ListLines list_lines() const;
  // The whole screen, one line per terminal row.
  std::vector<Line> screen(Size size) const;

private:
  void refilter();
  Line row_line(const plugin::Context& context, bool highlighted) const;

  std::vector<plugin::Context> contexts_;
  std::optional<std::string> current_id_;
  Matcher match_;
  std::string filter_;
  std::size_t highlighted_ = 0;
  std::vector<plugin::Context> filtered_;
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

  AllowPickerModel(std::vector<plugin::Context> contexts, std::set<std::string> selection,
                   Matcher match);

  Outcome handle(const Key& key);

  const std::string& search() const { return search_; }
  std::size_t cursor() const { return cursor_; }
  const std::vector<plugin::Context>& filtered() const { return filtered_; }
  const std::set<std::string>& selection() const { return selection_; }

  PickerModel::ListLines list_lines() const;
  std::vector<Line> screen(Size size) const;

private:
  void refilter();
  Line row_line(const plugin::Context& context, bool under_cursor) const;

  std::vector<plugin::Context> contexts_;
  std::set<std::string> selection_;
  Matcher match_;
  std::string search_;
  std::size_t cursor_ = 0;
  std::vector<plugin::Context> filtered_;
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
