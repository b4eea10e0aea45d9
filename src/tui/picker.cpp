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

// The rows under a header line per run of one provider (an empty line before every header but
// the first), or the no-match line; and where the highlighted row is.
PickerModel::ListLines
grouped_lines(const std::vector<Context>& filtered, std::size_t highlighted,
              const std::function<Line(const Context&, bool highlighted)>& row) {
  PickerModel::ListLines out;
  if (filtered.empty()) {
    out.lines.push_back({Span{"  No matching contexts", kDim}});
    return out;
  }
  for (std::size_t i = 0; i < filtered.size(); ++i) {
    const Context& context = filtered[i];
    if (i == 0 || context.provider_id != filtered[i - 1].provider_id) {
      if (i != 0) {
        out.lines.emplace_back();
      }
      // Appended rather than `" " + ...`, on which g++ 12 -O3 warns of an impossible size.
      std::string header = " ";
      header += upper_ascii(context.provider_id);
      out.lines.push_back({Span{std::move(header), {Color::Cyan, Color::Default, true}}});
    }
    if (i == highlighted) {
      out.highlighted_line = out.lines.size();
    }
    out.lines.push_back(row(context, i == highlighted));
  }
  return out;
}

// Search line, empty line, the list area (scrolled), the footer, inside the bordered block.
std::vector<Line> list_screen(std::string_view title, const std::string& search,
                              const PickerModel::ListLines& list, const Line& footer_line,
                              Size size) {
  const std::size_t inner_height = size.rows >= 2 ? size.rows - 2 : 0;
  const std::size_t fixed = kSearchHeight + kFooterHeight;
  const std::size_t list_height =
      inner_height >= fixed + kMinListHeight ? inner_height - fixed : kMinListHeight;
  std::vector<Line> inner;
  inner.push_back({Span{fmt::format(" Search: {}_", search), {Color::White}}});
  inner.emplace_back();
  const std::size_t first = scroll_offset(list.highlighted_line, list_height);
  for (std::size_t i = 0; i < list_height; ++i) {
    const std::size_t at = first + i;
    inner.push_back(at < list.lines.size() ? list.lines[at] : Line{});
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
  return grouped_lines(filtered_, highlighted_, [&](const Context& context, bool highlighted) {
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
  return list_screen(kTitle, filter_, list_lines(), footer(), size);
}

AllowPickerModel::AllowPickerModel(std::vector<Context> contexts, std::set<std::string> selection,
                                   Matcher match)
    : contexts_(std::move(contexts)), selection_(std::move(selection)), match_(std::move(match)) {
  refilter();
}

void AllowPickerModel::refilter() {
  filtered_ = search_.empty() ? contexts_ : match_(search_, contexts_);
  if (!filtered_.empty() && cursor_ >= filtered_.size()) {
    cursor_ = filtered_.size() - 1;
  }
}

AllowPickerModel::Outcome AllowPickerModel::handle(const Key& key) {
  switch (key.code) {
  case KeyCode::Esc:
    return Outcome::Cancelled;
  case KeyCode::Enter:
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
    refilter();
    break;
  case KeyCode::Char:
    if (key.text == " ") {
      if (cursor_ < filtered_.size()) {
        const std::string& id = filtered_[cursor_].id;
        if (!selection_.erase(id)) {
          selection_.insert(id);
        }
      }
      break;
    }
    search_ += key.text;
    cursor_ = 0;
    refilter();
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

PickerModel::ListLines AllowPickerModel::list_lines() const {
  return grouped_lines(filtered_, cursor_, [&](const Context& context, bool under_cursor) {
    return row_line(context, under_cursor);
  });
}

std::vector<Line> AllowPickerModel::screen(Size size) const {
  return list_screen(kAllowTitle, search_, list_lines(), allow_footer(), size);
}

std::optional<std::set<std::string>> run_allow_picker(const std::vector<Context>& contexts,
                                                      const std::set<std::string>& selection) {
  AllowPickerModel model(contexts, selection, fuzzy_hits);
  std::optional<std::set<std::string>> result;
  run_screen(
      DrawOn::StandardOutput, [&](Size size) { return model.screen(size); },
      [&](const Key& key) {
        switch (model.handle(key)) {
        case AllowPickerModel::Outcome::Open:
          return false;
        case AllowPickerModel::Outcome::Saved:
          result = model.selection();
          return true;
        case AllowPickerModel::Outcome::Cancelled:
          return true;
        }
        return false;
      });
  return result;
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

} // namespace vantor::tui
