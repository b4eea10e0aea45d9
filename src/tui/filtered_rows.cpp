/*
 * Holds a picker's contexts and lazily rebuilds the filtered row pointers and their line numbers
 * whenever set_pattern has marked them stale. Every reader goes through rows(), so the cache is
 * rebuilt at most once per pattern change. Row pointers point into either contexts_ or matched_.
 * lines() renders only the visible window, finding its first row by binary search over the row
 * line numbers.
 */
#include "tui/filtered_rows.hpp"

#include <algorithm>

namespace vantor::tui {

namespace {

using plugin::Context;

// Only the ASCII letters a–z change; every other byte, including UTF-8 sequences, passes through
// as is.
std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

Line header_line(const std::string& provider_id) {
  // Appended rather than `" " + ...`, on which g++ 12 -O3 warns of an impossible size.
  std::string header = " ";
  header += upper_ascii(provider_id);
  return {Span{std::move(header), {Color::Cyan, Color::Default, true}}};
}

} // namespace

FilteredRows::FilteredRows(std::vector<Context> contexts) : contexts_(std::move(contexts)) {}

FilteredRows::FilteredRows(std::vector<Context> contexts, Matcher match)
    : contexts_(std::move(contexts)), match_(std::move(match)) {}

void FilteredRows::set_pattern(std::string_view pattern) {
  pattern_ = pattern;
  stale_ = true;
}

const std::vector<const Context*>& FilteredRows::rows() const {
  if (!stale_) {
    return rows_;
  }
  stale_ = false;
  rows_.clear();
  // With an empty pattern, every context is shown in its stored order.
  if (pattern_.empty()) {
    for (const Context& context : contexts_) {
      rows_.push_back(&context);
    }
  } else if (!match_) {
    // Made at the first key, so that the first frame does not wait for it.
    if (!index_) {
      index_.emplace(contexts_);
    }
    // The index returns positions into contexts_, so the pointers stay valid while contexts_ is
    // unchanged.
    for (const std::uint32_t at : index_->match(pattern_)) {
      rows_.push_back(&contexts_[at]);
    }
  } else {
    // The matcher's result is kept in matched_ because the row pointers point into it.
    matched_ = match_(pattern_, contexts_);
    for (const Context& context : matched_) {
      rows_.push_back(&context);
    }
  }
  line_of_row_.clear();
  std::size_t line = 0;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (i == 0 || rows_[i]->provider_id != rows_[i - 1]->provider_id) {
      line += i == 0 ? 1 : 2;
    }
    line_of_row_.push_back(line++);
  }
  return rows_;
}

std::size_t FilteredRows::line_count() const {
  // With no rows, the area holds the single no-match line; otherwise it ends after the last row,
  // giving 6 lines in the example above.
  return rows().empty() ? 1 : line_of_row_.back() + 1;
}

std::optional<std::size_t> FilteredRows::line_of(std::size_t row) const {
  // Calling rows() first also rebuilds line_of_row_ before it is indexed.
  if (row >= rows().size()) {
    return std::nullopt;
  }
  return line_of_row_[row];
}

ListLines FilteredRows::lines(std::size_t first, std::size_t count, std::size_t highlighted,
                              const RowLine& row) const {
  const auto& all = rows();
  const std::size_t end = first + count;
  ListLines out;
  const auto emit = [&](std::size_t line, auto make) {
    if (line >= first && line < end) {
      out.lines.push_back(make());
    }
  };
  if (all.empty()) {
    emit(0, [] { return Line{Span{"  No matching contexts", {Color::DarkGrey}}}; });
    return out;
  }
  out.highlighted_line = line_of(highlighted);
  // The first row at or below `first`; the lines above it down to `first` are its own header.
  std::size_t i = static_cast<std::size_t>(
      std::lower_bound(line_of_row_.begin(), line_of_row_.end(), first) - line_of_row_.begin());
  for (; i < all.size(); ++i) {
    const std::size_t line = line_of_row_[i];
    if (i == 0 || all[i]->provider_id != all[i - 1]->provider_id) {
      if (i != 0) {
        emit(line - 2, [] { return Line{}; });
      }
      emit(line - 1, [&] { return header_line(all[i]->provider_id); });
    }
    // This is checked after the header, so a header whose row falls past the window can still fill
    // the window's last line.
    if (line >= end) {
      break;
    }
    emit(line, [&] { return row(*all[i], i == highlighted); });
  }
  return out;
}

} // namespace vantor::tui
