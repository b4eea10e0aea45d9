// A full-screen list of rows that the user ticks and unticks (the tool selection of `init`),
// drawn on standard output when that is the terminal, never on a redirected one.
#pragma once

#include "tui/terminal.hpp"

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vantor::tui {

struct MultiSelectRow {
  std::string key;
  std::string label;
  std::string hint;
  // Detected rows start ticked.
  bool detected = false;
};

class MultiSelectModel {
public:
  enum class Outcome { Open, Cancelled, Confirmed };

  explicit MultiSelectModel(std::vector<MultiSelectRow> rows);

  Outcome handle(const Key& key);
  std::size_t cursor() const { return cursor_; }
  const std::set<std::string>& selected() const { return selected_; }
  std::vector<Line> screen(Size size) const;

private:
  std::vector<MultiSelectRow> rows_;
  std::set<std::string> selected_;
  std::size_t cursor_ = 0;
};

// The ticked keys on Enter, nothing on Esc. Throws TerminalError like run_picker.
std::optional<std::set<std::string>> run_multiselect(const std::vector<MultiSelectRow>& rows);

} // namespace vantor::tui
