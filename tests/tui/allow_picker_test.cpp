// The allow-list picker and the tool selection without a terminal: keys, rows and screens.
#include "tui/multiselect.hpp"
#include "tui/picker.hpp"

#include <gtest/gtest.h>

namespace vantor::tui {
namespace {

using plugin::Context;

// Fills Context by position: provider, id, display name, an empty field, tags, another empty
// field, then region last.
Context ctx(std::string provider, std::string id, std::string name, std::string region = {},
            std::vector<std::string> tags = {}) {
  return Context{std::move(provider), std::move(id), std::move(name), {}, std::move(tags), {},
                 std::move(region)};
}

// A matcher that keeps the contexts whose display name holds the pattern, in input order.
std::vector<Context> substring(std::string_view pattern, const std::vector<Context>& contexts) {
  std::vector<Context> out;
  for (const auto& c : contexts) {
    if (c.display_name.find(pattern) != std::string::npos) {
      out.push_back(c);
    }
  }
  return out;
}

// Joins the spans' texts and drops their styles, so rows can be compared as plain strings.
std::string text(const Line& line) {
  std::string out;
  for (const auto& span : line) {
    out += span.text;
  }
  return out;
}

Key ch(std::string c) { return Key{KeyCode::Char, std::move(c)}; }
Key key(KeyCode code) { return Key{code, {}}; }

const std::vector<Context> kRows{ctx("aws", "1/A", "alpha", "eu-west-1"),
                                 ctx("aws", "2/B", "beta", "", {"production"}),
                                 ctx("gcp", "p", "gamma")};

TEST(AllowPicker, SpaceTogglesEnterSavesEscCancels) {
  using Outcome = AllowPickerModel::Outcome;
  // The selection starts with "gone/Old", an id on no row, and the test expects it to survive.
  // Space on row 0 adds "1/A"; Down then Space on "2/B" removes it, leaving {"1/A", "gone/Old"}.
  AllowPickerModel model(kRows, {"gone/Old", "2/B"}, substring);
  EXPECT_EQ(model.handle(ch(" ")), Outcome::Open);
  model.handle(key(KeyCode::Down));
  model.handle(ch(" "));
  EXPECT_EQ(model.selection(), (std::set<std::string>{"1/A", "gone/Old"}));
  EXPECT_EQ(model.search(), "");
  // Ctrl+C arrives as "c" and only filters.
  EXPECT_EQ(model.handle(ch("c")), Outcome::Open);
  EXPECT_EQ(model.search(), "c");
  // One Char key may carry several characters: the search becomes "czz", which no display name
  // holds.
  model.handle(ch("zz"));
  EXPECT_TRUE(model.filtered().empty());
  model.handle(ch(" ")); // nothing under the cursor
  EXPECT_EQ(model.selection(), (std::set<std::string>{"1/A", "gone/Old"}));
  // After Saved the model still takes keys, and Esc then reports Cancelled.
  EXPECT_EQ(model.handle(key(KeyCode::Enter)), Outcome::Saved);
  EXPECT_EQ(model.handle(key(KeyCode::Esc)), Outcome::Cancelled);
}

TEST(AllowPicker, CursorMovesAndResets) {
  AllowPickerModel model(kRows, {}, substring);
  model.handle(key(KeyCode::Up));
  EXPECT_EQ(model.cursor(), 0u);
  // With three rows, five Downs stop on the last index, 2.
  for (int i = 0; i < 5; ++i) {
    model.handle(key(KeyCode::Down));
  }
  EXPECT_EQ(model.cursor(), 2u);
  // Typing sets the cursor back to row 0. Backspace does the same, and clearing the search brings
  // back all three rows.
  model.handle(ch("a"));
  EXPECT_EQ(model.cursor(), 0u);
  model.handle(key(KeyCode::Down));
  model.handle(key(KeyCode::Backspace));
  EXPECT_EQ(model.cursor(), 0u);
  EXPECT_EQ(model.filtered().size(), 3u);
}

TEST(AllowPicker, RowsAndHeaders) {
  // The six lines are " AWS", alpha, beta, a blank line, " GCP" and gamma. Ticked rows get a green
  // "[x] " and the region follows in dark grey after two spaces. The "production" tag on beta adds
  // the yellow ⚠.
  AllowPickerModel model(kRows, {"1/A"}, substring);
  model.handle(key(KeyCode::Down));
  const auto lines = model.list_lines().lines;
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(text(lines[0]), " AWS");
  EXPECT_EQ(lines[1],
            (Line{{"  [x] ", {Color::Green}}, {"alpha", {}}, {"  eu-west-1", {Color::DarkGrey}}}));
  // Under the cursor the flagged label is white on grey; the mark stays yellow.
  EXPECT_EQ(lines[2], (Line{{"  [ ] ", {Color::DarkGrey}},
                            {"beta", {Color::White, Color::DarkGrey}},
                            {" ⚠", {Color::Yellow}}}));
  EXPECT_EQ(text(lines[3]), "");
  EXPECT_EQ(text(lines[4]), " GCP");
  // The second Down moves the cursor to gamma, so beta's flagged label is drawn red instead of
  // white on grey.
  model.handle(key(KeyCode::Down));
  EXPECT_EQ(model.list_lines().lines[2][1].style, (Style{Color::Red}));
}

TEST(AllowPicker, Screen) {
  AllowPickerModel model(kRows, {}, substring);
  // At 60×10 the screen has exactly ten rows. Span 0 of each inner row is the left border, so span
  // 1 of row 8 is the first key hint.
  const auto rows = model.screen(Size{60, 10});
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(text(rows[0]), "╭──────────────────── tvk agent allow ─────────────────────╮");
  EXPECT_EQ(text(rows[1]), "│ Search: _                                                │");
  EXPECT_EQ(text(rows[8]), "│Space: toggle  Enter: save  Esc: cancel  ↑↓: navigate     │");
  EXPECT_EQ(rows[8][1], (Span{"Space", {Color::Cyan}}));
  EXPECT_EQ(rows[8][2], (Span{": toggle  ", {Color::DarkGrey}}));
  // With no contexts, row 3, the first line of the list area, shows the no-match text.
  AllowPickerModel empty({}, {}, substring);
  EXPECT_EQ(text(empty.screen(Size{60, 10})[3]),
            "│  No matching contexts                                    │");
}

// The fourth field, when true, starts the tool ticked, as `selected()` shows for "claude-code".
const std::vector<MultiSelectRow> kTools{{"opencode", "OpenCode", "(will create ~/x)", false},
                                         {"claude-code", "Claude Code", "(~/.claude.json)", true}};

TEST(MultiSelect, DetectedStartTickedKeys) {
  using Outcome = MultiSelectModel::Outcome;
  MultiSelectModel model(kTools);
  EXPECT_EQ(model.selected(), (std::set<std::string>{"claude-code"}));
  // Up at row 0 stays there, and Space ticks "opencode". Two Downs stop on row 1, and Space
  // unticks "claude-code". "x" changes neither the cursor nor the selection.
  model.handle(key(KeyCode::Up));
  model.handle(ch(" "));
  model.handle(key(KeyCode::Down));
  model.handle(key(KeyCode::Down));
  model.handle(ch(" "));
  model.handle(ch("x"));
  EXPECT_EQ(model.cursor(), 1u);
  EXPECT_EQ(model.selected(), (std::set<std::string>{"opencode"}));
  EXPECT_EQ(model.handle(key(KeyCode::Enter)), Outcome::Confirmed);
  EXPECT_EQ(model.handle(key(KeyCode::Esc)), Outcome::Cancelled);
}

TEST(MultiSelect, Screen) {
  MultiSelectModel model(kTools);
  // The row under the cursor gets "> " and cyan bold; the others get two spaces and no style. Row
  // 4 holds the key hints.
  const auto rows = model.screen(Size{60, 6});
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(text(rows[0]), "╭──────────────── tvk init — configure MCP ────────────────╮");
  EXPECT_EQ(rows[1][1],
            (Span{"> [ ] OpenCode  (will create ~/x)", {Color::Cyan, Color::Default, true}}));
  EXPECT_EQ(rows[2][1], (Span{"  [x] Claude Code  (~/.claude.json)", {}}));
  EXPECT_EQ(rows[4][1],
            (Span{"↑/↓ move · space toggle · enter confirm · esc cancel", {Color::DarkGrey}}));
}

} // namespace
} // namespace vantor::tui
