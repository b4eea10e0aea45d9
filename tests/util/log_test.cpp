/*
 * Tests the logger. filter_from_env turns a directive string, or its absence, into a filter that
 * decides per level and target. color_from_env chooses colour, and format_line renders one line:
 * the UTC time to microseconds, the level in five columns, the target with a colon, the message,
 * then key=value fields. init installs a filter, a colour, a sink and a clock, and the level
 * functions (debug, info, warn, error) go through them. InstalledLogger resets the logger after
 * each test, so no installed state leaks between tests.
 */
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

namespace vantor::util::log {
namespace {

using namespace std::chrono;

// Formatted as .123456: the 789 nanoseconds are cut off, not rounded up to .123457.
const system_clock::time_point kTime = sys_days{2024y / 3 / 5} + 7h + 8min + 9s + 123456789ns;

// An unset variable is nullopt, which is different from an empty string.
struct FilterCase {
  std::optional<std::string> variable;
  Level level;
  std::string target;
  bool shown;
};

// Lets gtest name a failing case by its directive, its level as a number, and its target.
void PrintTo(const FilterCase& c, std::ostream* os) {
  *os << '"' << c.variable.value_or("(unset)") << "\" " << static_cast<int>(c.level) << ' '
      << c.target;
}

class LogFilter : public ::testing::TestWithParam<FilterCase> {};

// A directive for a target also covers every target below it, and the most specific one wins. With
// "error, vantor::core::daemon=debug", Debug passes for vantor::core::daemon, while
// vantor::core::rpc falls back to error and drops Info.
TEST_P(LogFilter, DecidesByMostSpecificDirective) {
  const auto& c = GetParam();
  EXPECT_EQ(filter_from_env(c.variable).enabled(c.level, c.target), c.shown);
}

// "WARN" is taken as a level, because the default filter would show Info. The blank after the
// comma in "error, ..." is skipped. "=off" silences a subtree even under a global debug.
INSTANTIATE_TEST_SUITE_P(
    Directives, LogFilter,
    ::testing::Values(
        // Unset: info everywhere, the HTTP client limited to warn.
        FilterCase{std::nullopt, Level::Info, "vorn_vantor", true},
        FilterCase{std::nullopt, Level::Debug, "vorn_vantor", false},
        FilterCase{std::nullopt, Level::Info, "vantor::util::http", false},
        FilterCase{std::nullopt, Level::Warn, "vantor::util::http", true},
        // A directive that does not parse: the default filter.
        FilterCase{"debug,vantor=loud", Level::Info, "vorn_vantor", true},
        FilterCase{"debug,vantor=loud", Level::Debug, "vorn_vantor", false},
        FilterCase{"=debug", Level::Debug, "x", false},
        FilterCase{"chatty", Level::Info, "vorn_vantor", true},
        // Empty: no directives, nothing passes.
        FilterCase{"", Level::Error, "vorn_vantor", false},
        FilterCase{"debug", Level::Debug, "vantor::core::daemon", true},
        FilterCase{"debug", Level::Trace, "vantor::core::daemon", false},
        FilterCase{"WARN", Level::Info, "vorn_vantor", false},
        // target=level applies to the target and everything below it.
        FilterCase{"vantor::core=trace", Level::Trace, "vantor::core::daemon", true},
        FilterCase{"vantor::core=trace", Level::Error, "vorn_vantor", false},
        FilterCase{"error, vantor::core::daemon=debug", Level::Debug, "vantor::core::daemon", true},
        FilterCase{"error, vantor::core::daemon=debug", Level::Info, "vantor::core::rpc", false},
        FilterCase{"debug,vantor::core=off", Level::Error, "vantor::core::rpc", false},
        FilterCase{"debug,vantor::core=off", Level::Debug, "vorn_vantor", true}));

// Unset and empty both leave colour on; only a non-empty value turns it off.
TEST(LogColor, OffOnlyForANonEmptyNoColor) {
  EXPECT_EQ(color_from_env(std::nullopt), Color::On);
  EXPECT_EQ(color_from_env(""), Color::On);
  EXPECT_EQ(color_from_env("1"), Color::Off);
}

// Fields follow the message as key=value in the order given, separated by single spaces.
TEST(LogLine, PlainFormat) {
  EXPECT_EQ(format_line(kTime, Level::Info, "vorn_vantor", "Inline refresh succeeded for aws", {},
                        Color::Off),
            "2024-03-05T07:08:09.123456Z  INFO vorn_vantor: Inline refresh succeeded for aws\n");
  EXPECT_EQ(format_line(kTime, Level::Debug, "vantor::core::rpc", "request",
                        {{"method", "ping"}, {"id", "7"}}, Color::Off),
            "2024-03-05T07:08:09.123456Z DEBUG vantor::core::rpc: request method=ping id=7\n");
}

// Four-letter names are right-aligned, so INFO and WARN get two spaces after the timestamp. The
// epoch prints as .000000.
TEST(LogLine, LevelColumnIsFiveWide) {
  const std::pair<Level, std::string> levels[] = {{Level::Trace, "TRACE"},
                                                  {Level::Debug, "DEBUG"},
                                                  {Level::Info, " INFO"},
                                                  {Level::Warn, " WARN"},
                                                  {Level::Error, "ERROR"}};
  for (const auto& [level, column] : levels) {
    EXPECT_EQ(format_line(sys_days{1970y / 1 / 1}, level, "t", "m", {}, Color::Off),
              "1970-01-01T00:00:00.000000Z " + column + " t: m\n");
  }
}

// Timestamp and target are dimmed, the level gets its own colour, and each part is followed by a
// reset. The message stays plain.
TEST(LogLine, ColouredFormat) {
  EXPECT_EQ(format_line(kTime, Level::Warn, "vantor::core::daemon", "cycling", {}, Color::On),
            "\x1b[2m2024-03-05T07:08:09.123456Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "\x1b[2mvantor::core::daemon:\x1b[0m cycling\n");
  const std::pair<Level, std::string> colours[] = {{Level::Trace, "\x1b[35mTRACE"},
                                                   {Level::Debug, "\x1b[34mDEBUG"},
                                                   {Level::Info, "\x1b[32m INFO"},
                                                   {Level::Error, "\x1b[31mERROR"}};
  for (const auto& [level, coloured] : colours) {
    EXPECT_NE(format_line(kTime, level, "t", "m", {}, Color::On).find(coloured), std::string::npos);
  }
}

class InstalledLogger : public ::testing::Test {
protected:
  // Clearing the logger here is what NothingBeforeInit relies on to start uninitialised.
  void TearDown() override { reset(); }
  // The sink collects every line in `lines`, and the clock is pinned to kTime so the output can be
  // compared exactly.
  void install(const std::optional<std::string>& variable) {
    init(
        filter_from_env(variable), Color::Off, [this](std::string_view line) { lines += line; },
        [] { return kTime; });
  }
  std::string lines;
};

TEST_F(InstalledLogger, WritesWhatTheFilterLetsThrough) {
  // The daemon target is under vantor::core, so debug passes. vorn_vantor falls to warn, so only
  // the warn call is written.
  install("vantor::core=debug,warn");
  debug("vantor::core::daemon", "Daemon not running — spawning in {}", "background");
  info("vorn_vantor", "hidden {}", 1);
  warn("vorn_vantor", "shown");
  EXPECT_EQ(lines, "2024-03-05T07:08:09.123456Z DEBUG vantor::core::daemon: Daemon not running "
                   "— spawning in background\n"
                   "2024-03-05T07:08:09.123456Z  WARN vorn_vantor: shown\n");
}

// Before init nothing is enabled, and a log call is simply dropped.
TEST_F(InstalledLogger, NothingBeforeInit) {
  error("vorn_vantor", "dropped");
  EXPECT_FALSE(enabled(Level::Error, "vorn_vantor"));
}

// The real clock must still give six fractional digits and a trailing Z.
TEST(LogLine, RealClockTimeShape) {
  std::string line = format_line(system_clock::now(), Level::Info, "t", "m", {}, Color::Off);
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO t: m\n)")))
      << line;
}

} // namespace
} // namespace vantor::util::log
