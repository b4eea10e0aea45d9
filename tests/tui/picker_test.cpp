/*
 * Tests PickerModel, the single-choice context picker, together with scroll_offset, fit,
 * display_width and render_frame, all without a terminal. Each test builds a model from contexts,
 * an optional current id and a matcher, feeds Key values to handle(), and checks the filter, the
 * highlighted row, the outcome, list_lines() and the framed screen() at given sizes. Most tests
 * use reverse_substring, a matcher that returns its hits in reverse order, so that order in the
 * list must come from the matcher and not from the input. Later tests use fuzzy_hits and the model
 * built without a matcher argument, and compare the two.
 */
#include "tui/picker.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vantor::tui {
namespace {

using plugin::Context;

// Fills Context by position: provider, id, display name, an empty field, tags, meta, then region
// last.
Context ctx(std::string provider, std::string id, std::string name, std::string region = {},
            std::vector<std::string> tags = {}, std::map<std::string, std::string> meta = {}) {
  return Context{std::move(provider), std::move(id),   std::move(name),  {},
                 std::move(tags),     std::move(meta), std::move(region)};
}

// Stands in for the matcher: hits are the contexts whose display name holds the pattern, in
// reverse input order, so that tests see the model keep the matcher's order.
std::vector<Context> reverse_substring(std::string_view pattern,
                                       const std::vector<Context>& contexts) {
  std::vector<Context> out;
  for (auto it = contexts.rbegin(); it != contexts.rend(); ++it) {
    if (it->display_name.find(pattern) != std::string::npos) {
      out.push_back(*it);
    }
  }
  return out;
}

// Joins a line's span texts and drops their styles.
std::string text(const Line& line) {
  std::string out;
  for (const auto& span : line) {
    out += span.text;
  }
  return out;
}

std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    out.push_back(text(line));
  }
  return out;
}

// The string may be several bytes long, as with "é", so multibyte input can be typed as one key.
Key ch(std::string c) { return Key{KeyCode::Char, std::move(c)}; }
Key key(KeyCode code) { return Key{code, {}}; }

// Three contexts of one provider, which list as one header followed by three rows.
std::vector<Context> three() {
  return {ctx("aws", "1/A", "alpha"), ctx("aws", "2/B", "beta"), ctx("aws", "3/C", "gamma")};
}

TEST(PickerModel, Keys) {
  using Outcome = PickerModel::Outcome;
  // Keys are fed in order to a fresh model. The filter, the highlighted index and the outcome of
  // the last key are then checked.
  struct Case {
    std::string what;
    std::vector<Key> keys;
    std::string filter;
    std::size_t highlighted;
    Outcome last;
  };
  // "é" is two bytes in UTF-8, and one Backspace removes both, leaving "a". "z" is in none of
  // alpha, beta or gamma, so Enter has no row to choose and stays Open. KeyCode::Other leaves the
  // highlight on row 1.
  const std::vector<Case> cases{
      {"down twice then enter",
       {key(KeyCode::Down), key(KeyCode::Down), key(KeyCode::Enter)},
       "",
       2,
       Outcome::Chosen},
      {"down stays on the last row",
       {key(KeyCode::Down), key(KeyCode::Down), key(KeyCode::Down)},
       "",
       2,
       Outcome::Open},
      {"up stays on the first row", {key(KeyCode::Up)}, "", 0, Outcome::Open},
      {"typing resets the highlight", {key(KeyCode::Down), ch("a")}, "a", 0, Outcome::Open},
      {"backspace resets the highlight",
       {ch("a"), key(KeyCode::Down), key(KeyCode::Backspace)},
       "",
       0,
       Outcome::Open},
      {"backspace on an empty filter",
       {key(KeyCode::Down), key(KeyCode::Backspace)},
       "",
       0,
       Outcome::Open},
      {"backspace removes one whole character",
       {ch("a"), ch("é"), key(KeyCode::Backspace)},
       "a",
       0,
       Outcome::Open},
      {"other keys change nothing",
       {key(KeyCode::Down), key(KeyCode::Other)},
       "",
       1,
       Outcome::Open},
      {"enter without rows does nothing", {ch("z"), key(KeyCode::Enter)}, "z", 0, Outcome::Open},
      {"esc cancels", {ch("a"), key(KeyCode::Esc)}, "a", 0, Outcome::Cancelled},
  };
  for (const auto& c : cases) {
    // There is no current id, so no row is marked active.
    PickerModel model(three(), std::nullopt, reverse_substring);
    Outcome outcome = Outcome::Open;
    for (const auto& k : c.keys) {
      outcome = model.handle(k);
    }
    EXPECT_EQ(model.filter(), c.filter) << c.what;
    EXPECT_EQ(model.highlighted(), c.highlighted) << c.what;
    EXPECT_EQ(outcome, c.last) << c.what;
  }
}

TEST(PickerModel, FilterUsesTheMatcherOrderAndChoosesTheHighlightedHit) {
  PickerModel model(three(), std::nullopt, reverse_substring);
  // Every display name holds "a", so the matcher returns all three reversed, gamma first.
  model.handle(ch("a")); // all three hold "a": reversed
  ASSERT_EQ(model.filtered().size(), 3u);
  EXPECT_EQ(model.filtered()[0].id, "3/C");
  // In the reversed list, index 1 is beta, so Enter chooses 2/B and not the input's second row by
  // accident of order.
  model.handle(key(KeyCode::Down));
  ASSERT_EQ(model.handle(key(KeyCode::Enter)), PickerModel::Outcome::Chosen);
  EXPECT_EQ(model.chosen().id, "2/B");
}

TEST(PickerModel, NoMatchAndBackToEverything) {
  PickerModel model(three(), std::nullopt, reverse_substring);
  model.handle(ch("x"));
  // The no-match line is the only line and is dim.
  EXPECT_EQ(texts(model.list_lines().lines), std::vector<std::string>{"  No matching contexts"});
  EXPECT_EQ(model.list_lines().lines[0][0].style, Style{Color::DarkGrey});
  model.handle(key(KeyCode::Backspace));
  EXPECT_EQ(texts(model.list_lines().lines),
            (std::vector<std::string>{" AWS", "    alpha", "    beta", "    gamma"}));
  EXPECT_EQ(model.list_lines().highlighted_line, 1u);
}

TEST(PickerModel, EmptyListOnlyLeavesWithEsc) {
  // With no contexts, Enter and Down leave the picker Open; only Esc ends it.
  PickerModel model({}, std::string("x"), reverse_substring);
  EXPECT_EQ(texts(model.list_lines().lines), std::vector<std::string>{"  No matching contexts"});
  EXPECT_EQ(model.handle(key(KeyCode::Enter)), PickerModel::Outcome::Open);
  EXPECT_EQ(model.handle(key(KeyCode::Down)), PickerModel::Outcome::Open);
  EXPECT_EQ(model.handle(key(KeyCode::Esc)), PickerModel::Outcome::Cancelled);
}

TEST(PickerModel, RowPiecesAndStyles) {
  const Style plain{};
  const Style green{Color::Green};
  const Style red{Color::Red};
  const Style yellow{Color::Yellow};
  const Style dim{Color::DarkGrey};
  const Style highlight{Color::White, Color::DarkGrey};
  // The context under test comes second after "first", so its row is lines[2], after the header
  // and "first". One Down highlights it.
  struct Case {
    std::string what;
    Context context;
    std::optional<std::string> current;
    bool highlighted;
    Line line;
  };
  // The cases pin these rules. The current id gets a green "● " and a green label. A "production"
  // or "dangerous" tag turns the label red and adds a yellow ⚠, while the ● stays green.
  // Highlighting makes the label white on grey. Ids and tags compare exactly, so "1/AB" and
  // "Dangerous" do not match. A non-empty "alias" meta adds " (alias)" to the label.
  const std::vector<Case> cases{
      {"plain with region",
       ctx("aws", "1/A", "Dev", "eu-west-1"),
       std::nullopt,
       false,
       {{"    ", dim}, {"Dev", plain}, {"  eu-west-1", dim}}},
      {"current",
       ctx("aws", "1/A", "Dev"),
       std::string("1/A"),
       false,
       {{"  ● ", green}, {"Dev", green}}},
      {"current id on no row",
       ctx("aws", "1/A", "Dev"),
       std::string("1/AB"),
       false,
       {{"    ", dim}, {"Dev", plain}}},
      {"dangerous beats current",
       ctx("aws", "1/A", "Prod", "", {"production"}),
       std::string("1/A"),
       false,
       {{"  ● ", green}, {"Prod", red}, {" ⚠", yellow}}},
      {"highlighted dangerous",
       ctx("aws", "1/A", "Prod", "", {"dangerous"}),
       std::nullopt,
       true,
       {{"    ", dim}, {"Prod", highlight}, {" ⚠", yellow}}},
      {"tags compare exactly",
       ctx("aws", "1/A", "Prod", "", {"Dangerous", "prod"}),
       std::nullopt,
       false,
       {{"    ", dim}, {"Prod", plain}}},
      {"alias",
       ctx("aws", "1/A", "Dev", "", {}, {{"alias", "dev"}}),
       std::nullopt,
       false,
       {{"    ", dim}, {"Dev (dev)", plain}}},
      {"empty alias",
       ctx("aws", "1/A", "Dev", "", {}, {{"alias", ""}}),
       std::nullopt,
       false,
       {{"    ", dim}, {"Dev", plain}}},
  };
  for (const auto& c : cases) {
    // One provider gives three lines: the header and the two rows.
    std::vector<Context> contexts{ctx("aws", "0/Z", "first"), c.context};
    PickerModel model(contexts, c.current, reverse_substring);
    if (c.highlighted) {
      model.handle(key(KeyCode::Down));
    }
    const auto lines = model.list_lines().lines;
    ASSERT_EQ(lines.size(), 3u) << c.what;
    EXPECT_EQ(lines[2], c.line) << c.what;
  }
}

TEST(PickerModel, OneHeaderPerRunOfAProvider) {
  // A provider seen again after another gets a new header, and a blank line separates runs, so
  // aws, gcp, aws gives three headers. The header is cyan bold.
  const std::vector<Context> contexts{ctx("aws", "1", "a1"), ctx("gcp", "p", "g1"),
                                      ctx("aws", "2", "a2"), ctx("aws", "3", "a3")};
  PickerModel model(contexts, std::nullopt, reverse_substring);
  EXPECT_EQ(texts(model.list_lines().lines),
            (std::vector<std::string>{" AWS", "    a1", "", " GCP", "    g1", "", " AWS", "    a2",
                                      "    a3"}));
  const Line header = model.list_lines().lines[0];
  EXPECT_EQ(header[0].style, (Style{Color::Cyan, Color::Default, true}));
}

TEST(ScrollOffset, KeepsTheHighlightedLineInTheMiddle) {
  struct Case {
    std::optional<std::size_t> line;
    std::size_t height;
    std::size_t first;
  };
  const std::vector<Case> cases{
      {std::nullopt, 5, 0}, {0, 5, 0}, {2, 5, 0}, {3, 5, 1}, {10, 5, 8}, {10, 4, 8}, {1, 3, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scroll_offset(c.line, c.height), c.first) << c.line.value_or(99) << " " << c.height;
  }
}

TEST(PickerModel, Screen) {
  // 1/A is current, so Dev gets the green ●; Down then highlights Prod. Nine rows hold the top
  // border, the search, a blank, a four-line list area, the legend and the bottom border.
  PickerModel model({ctx("aws", "1/A", "Dev", "eu-west-1"), ctx("aws", "2/B", "Prod")},
                    std::string("1/A"), reverse_substring);
  model.handle(key(KeyCode::Down));
  const auto rows = model.screen(Size{30, 9});
  EXPECT_EQ(texts(rows), (std::vector<std::string>{
                             "╭─────── vorn-vantor ────────╮",
                             "│ Search: _                  │",
                             "│                            │",
                             "│ AWS                        │",
                             "│  ● Dev  eu-west-1          │",
                             "│    Prod                    │",
                             "│                            │",
                             "│ ● = active  ⚠ = dangerous  │",
                             "╰────────────────────────────╯",
                         }));
  // display_width counts each box-drawing character, ● and ⚠ as one column, so every row is
  // exactly 30 columns.
  for (const auto& row : rows) {
    EXPECT_EQ(display_width(text(row)), 30u);
  }
}

// Every size from one column and one row up is drawn, cut to what fits.
TEST(PickerModel, ScreenAtAnySize) {
  PickerModel model({ctx("aws", "1/A", "Dev", "eu-west-1"), ctx("aws", "2/B", "Prod")},
                    std::string("1/A"), reverse_substring);
  // Every size from 1×1 to 32×10 must draw something. From 2×2 up, there must be exactly `rows`
  // lines, each exactly `columns` wide.
  for (std::size_t columns = 1; columns <= 32; ++columns) {
    for (std::size_t rows = 1; rows <= 10; ++rows) {
      const Size size{columns, rows};
      const auto lines = model.screen(size);
      EXPECT_FALSE(render_frame(lines, size).empty()) << columns << "x" << rows;
      if (columns >= 2 && rows >= 2) {
        ASSERT_EQ(lines.size(), rows);
        for (const auto& line : lines) {
          EXPECT_EQ(display_width(text(line)), columns) << columns << "x" << rows;
        }
      }
    }
  }
  // At two columns only the border fits, with an empty inside.
  EXPECT_EQ(texts(model.screen(Size{2, 3})), (std::vector<std::string>{"╭╮", "││", "╰╯"}));
  // No room for a border: the lines themselves, which the drawing cuts.
  const auto unframed = texts(model.screen(Size{1, 3}));
  ASSERT_FALSE(unframed.empty());
  EXPECT_NE(unframed.front().find("Search: _"), std::string::npos) << unframed.front();
}

TEST(PickerModel, ScreenScrollsALongList) {
  std::vector<Context> contexts;
  for (int i = 0; i < 20; ++i) {
    contexts.push_back(ctx("aws", std::to_string(i), fmt::format("row{:02}", i)));
  }
  PickerModel model(contexts, std::nullopt, reverse_substring);
  // 10 rows: 8 inside the border, 5 of them for the list.
  auto list_rows = [&] {
    // Rows 0 to 2 are the top border, the search and a blank, so the list area is rows 3 to 7.
    auto rows = texts(model.screen(Size{20, 10}));
    return std::vector<std::string>(rows.begin() + 3, rows.begin() + 8);
  };
  EXPECT_EQ(list_rows()[0], "│ AWS              │");
  for (int i = 0; i < 10; ++i) {
    model.handle(key(KeyCode::Down));
  }
  // row10 is line 11; the area starts at line 9 so it sits in the middle.
  EXPECT_EQ(list_rows(), (std::vector<std::string>{
                             "│    row08         │",
                             "│    row09         │",
                             "│    row10         │",
                             "│    row11         │",
                             "│    row12         │",
                         }));
  // Ten Ups bring the highlight back to row00, and the area back to the top with the header.
  for (int i = 0; i < 10; ++i) {
    model.handle(key(KeyCode::Up));
  }
  EXPECT_EQ(list_rows()[0], "│ AWS              │");
}

TEST(PickerModel, FooterPieces) {
  // On an 8-row screen, row 7 is the bottom border and row 6 the legend. The legend's pieces take
  // 3+10+2+13+2+11+1+9+3+7 = 61 columns, so 78 − 61 = 17 spaces pad the 78-column inside.
  PickerModel model({}, std::nullopt, reverse_substring);
  const auto rows = model.screen(Size{80, 8});
  const Line& footer = rows[6];
  const Line expected{
      {"│", {}},
      {" ● ", {Color::Green}},
      {"= active  ", {Color::DarkGrey}},
      {"⚠ ", {Color::Yellow}},
      {"= dangerous  ", {Color::DarkGrey}},
      {"↑↓", {Color::Cyan}},
      {" navigate  ", {Color::DarkGrey}},
      {"⏎", {Color::Cyan}},
      {" select  ", {Color::DarkGrey}},
      {"Esc", {Color::Cyan}},
      {" cancel", {Color::DarkGrey}},
      {std::string(78 - 61, ' '), {}},
      {"│", {}},
  };
  EXPECT_EQ(footer, expected);
}

} // namespace
} // namespace vantor::tui

namespace vantor::tui {
namespace {

TEST(PickerModel, FilterWithTheFuzzyMatcher) {
  // Two providers, so the fuzzy results in the list below show whether headers follow the
  // matcher's order.
  const std::vector<Context> contexts{ctx("aws", "1/A", "staging"), ctx("gcp", "p", "prod-eu"),
                                      ctx("aws", "2/B", "prod")};
  PickerModel model(contexts, std::nullopt, fuzzy_hits);
  for (char c : std::string("prod")) {
    model.handle(ch(std::string(1, c)));
  }
  // The exact hit first, then the prefix hit: two providers, so two headers.
  EXPECT_EQ(texts(model.list_lines().lines),
            (std::vector<std::string>{" AWS", "    prod", "", " GCP", "    prod-eu"}));
  model.handle(key(KeyCode::Backspace));
  model.handle(key(KeyCode::Backspace));
  model.handle(key(KeyCode::Backspace));
  model.handle(key(KeyCode::Backspace));
  // With "gcp:" typed, only the gcp context is left, as the expected lines show.
  for (char c : std::string("gcp:")) {
    model.handle(ch(std::string(1, c)));
  }
  EXPECT_EQ(texts(model.list_lines().lines), (std::vector<std::string>{" GCP", "    prod-eu"}));
}

} // namespace
} // namespace vantor::tui

namespace vantor::tui {
namespace {

// The screen builds only the list lines it shows: at every highlighted row, of runs of
// providers long and short, its list area is that part of the whole list.
TEST(PickerModel, ScreenShowsThePartOfTheWholeListAroundTheHighlight) {
  std::vector<Context> contexts;
  for (int i = 0; i < 24; ++i) {
    // The runs are: aws 0–6, gcp 7, aws 8, gcp 9–14, aws 15–23, so single-row runs and long runs
    // both cross the scrolled area.
    const char* provider = i < 7 ? "aws" : i < 8 ? "gcp" : i < 9 ? "aws" : i < 15 ? "gcp" : "aws";
    contexts.push_back(ctx(provider, std::to_string(i), fmt::format("row{:02}", i)));
  }
  // Built without a matcher, the model filters with its own index.
  PickerModel model(contexts, std::string("3"));
  // Eleven rows minus the top border, the search, the blank, the legend and the bottom border
  // leave 6 for the list.
  const Size size{24, 11}; // a list area of 6 lines
  const std::size_t height = 6;
  for (std::size_t row = 0; row < contexts.size(); ++row) {
    const auto all = model.list_lines();
    ASSERT_TRUE(all.highlighted_line);
    const std::size_t first = scroll_offset(all.highlighted_line, height);
    std::vector<std::string> expected;
    // The expected area is cut from the full list: lines past its end are empty, and each line is
    // fitted to the inside width between the two borders.
    for (std::size_t i = first; i < first + height; ++i) {
      const Line line = i < all.lines.size() ? all.lines[i] : Line{};
      expected.push_back("│" + text(fit(line, size.columns - 2)) + "│");
    }
    const auto rows = texts(model.screen(size));
    EXPECT_EQ(std::vector<std::string>(rows.begin() + 3, rows.begin() + 3 + height), expected)
        << "highlighted row " << row;
    model.handle(key(KeyCode::Down));
  }
}

// Filtered through the matcher's index, the picker shows what the matcher returns, key by key.
TEST(PickerModel, TheIndexedMatcherFiltersAsTheMatcher) {
  const std::vector<Context> contexts{ctx("aws", "1/A", "staging"), ctx("gcp", "p", "prod-eu"),
                                      ctx("aws", "2/B", "prod"), ctx("aws", "3/C", "dev-prod")};
  // `indexed` uses the model's own index and `plain` calls fuzzy_hits directly. Both get the same
  // keys, including Down and Backspaces that widen the filter again.
  PickerModel indexed(contexts, std::nullopt);
  PickerModel plain(contexts, std::nullopt, fuzzy_hits);
  const std::vector<Key> keys{ch("p"),  ch("r"),  ch("o"), key(KeyCode::Down),
                              ch("d"),  key(KeyCode::Backspace), key(KeyCode::Backspace),
                              ch("g"),  ch("c"),  ch("p"), ch(":"),
                              key(KeyCode::Backspace)};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    indexed.handle(keys[i]);
    plain.handle(keys[i]);
    EXPECT_EQ(texts(indexed.list_lines().lines), texts(plain.list_lines().lines)) << "key " << i;
    EXPECT_EQ(indexed.list_lines().highlighted_line, plain.list_lines().highlighted_line);
  }
}

} // namespace
} // namespace vantor::tui
