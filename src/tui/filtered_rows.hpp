// The rows of a picker that its filter lets through, and the lines of its list area: built for
// the part of the list on screen only, so that a long list costs little per key.
#pragma once

#include "core/fuzzy.hpp"
#include "plugin/mod.hpp"
#include "tui/terminal.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::tui {

// The hits of a filter pattern, best first.
using Matcher = std::function<std::vector<plugin::Context>(
    std::string_view pattern, const std::vector<plugin::Context>& contexts)>;

// The lines of a list area: provider headers, rows, or the no-match line; and which of them is
// the highlighted row.
struct ListLines {
  std::vector<Line> lines;
  std::optional<std::size_t> highlighted_line;
};

class FilteredRows {
public:
  // Filtered with core::fuzzy_match (through a core::FuzzyIndex).
  explicit FilteredRows(std::vector<plugin::Context> contexts);
  // Filtered with `match`, which must not be empty.
  FilteredRows(std::vector<plugin::Context> contexts, Matcher match);
  FilteredRows(const FilteredRows&) = delete;
  FilteredRows& operator=(const FilteredRows&) = delete;

  // The filter is applied when the rows are next read, so that keys handled together are
  // filtered once. An empty pattern lets every row through.
  void set_pattern(std::string_view pattern);

  std::size_t size() const { return rows().size(); }
  bool empty() const { return rows().empty(); }
  const plugin::Context& operator[](std::size_t i) const { return *rows()[i]; }

  // Lines [first, first + count) of the list area (fewer at its end), with `highlighted` the
  // highlighted row; the rows under a header line per run of one provider, an empty line before
  // every header but the first; the no-match line when no row passes.
  using RowLine = std::function<Line(const plugin::Context&, bool highlighted)>;
  ListLines lines(std::size_t first, std::size_t count, std::size_t highlighted,
                  const RowLine& row) const;
  // How many lines the list area holds.
  std::size_t line_count() const;
  // The line of a row; nothing past the last row.
  std::optional<std::size_t> line_of(std::size_t row) const;

private:
  const std::vector<const plugin::Context*>& rows() const;

  std::vector<plugin::Context> contexts_;
  Matcher match_;
  std::string pattern_;
  // Brought up to date on reading.
  mutable std::optional<core::FuzzyIndex> index_;
  mutable bool stale_ = true;
  mutable std::vector<plugin::Context> matched_; // what `match_` returned
  mutable std::vector<const plugin::Context*> rows_;
  mutable std::vector<std::size_t> line_of_row_;
};

} // namespace vantor::tui
