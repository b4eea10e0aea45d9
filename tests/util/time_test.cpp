/*
 * Checks the timestamp helpers against a fixed instant. Formatting writes the fraction in groups
 * of three digits, rounds towards the past before the epoch, and can truncate to a fixed number of
 * digits. Parsing accepts RFC 3339 with any case of T and Z, offsets, long fractions and a leap
 * second, rejects malformed or far-off dates, and reads back whatever format writes. Unix seconds,
 * durations and remaining-time text are checked at their edges.
 */
#include "util/time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace vantor::util {
namespace {

using namespace std::chrono_literals;

// 2024-02-29T13:45:07Z
const Timestamp base = Timestamp{1709214307s};

TEST(FormatRfc3339, FewestDigitsThatHoldTheValue) {
  struct Case {
    std::chrono::nanoseconds past;
    const char* text;
  };
  // The fraction uses three, six or nine digits, whichever holds the value: 500ms gives ".500" and
  // 123400us gives ".123400", not ".1234".
  const Case cases[] = {
      {0ns, "2024-02-29T13:45:07Z"},
      {500ms, "2024-02-29T13:45:07.500Z"},
      {1ms, "2024-02-29T13:45:07.001Z"},
      {1us, "2024-02-29T13:45:07.000001Z"},
      {123400us, "2024-02-29T13:45:07.123400Z"},
      {1ns, "2024-02-29T13:45:07.000000001Z"},
      {999999999ns, "2024-02-29T13:45:07.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(base + c.past), c.text);
  }
}

TEST(FormatRfc3339, EpochAndBeforeIt) {
  EXPECT_EQ(format_rfc3339(Timestamp{}), "1970-01-01T00:00:00Z");
  // Before the epoch the seconds round down: -1ns is the last nanosecond of the previous second,
  // so all nine digits are 9.
  EXPECT_EQ(format_rfc3339(Timestamp{-1ns}), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(format_rfc3339(Timestamp{-500ms}), "1969-12-31T23:59:59.500Z");
}

TEST(FormatRfc3339Fixed, TruncatesToTheGivenDigits) {
  const auto tp = base + 123456789ns;
  // Extra digits are cut off, not rounded: 123456789ns with 3 digits is ".123".
  EXPECT_EQ(format_rfc3339_fixed(tp, 0), "2024-02-29T13:45:07Z");
  EXPECT_EQ(format_rfc3339_fixed(tp, 3), "2024-02-29T13:45:07.123Z");
  EXPECT_EQ(format_rfc3339_fixed(tp, 6), "2024-02-29T13:45:07.123456Z");
  EXPECT_EQ(format_rfc3339_fixed(tp, 9), "2024-02-29T13:45:07.123456789Z");
  EXPECT_EQ(format_rfc3339_fixed(base, 6), "2024-02-29T13:45:07.000000Z");
}

TEST(ParseRfc3339, AcceptedForms) {
  struct Case {
    const char* text;
    Timestamp expected;
  };
  const Case cases[] = {
      {"2024-02-29T13:45:07Z", base},
      {"2024-02-29t13:45:07z", base},
      {"2024-02-29T15:45:07+02:00", base},
      {"2024-02-29T09:15:07-04:30", base},
      {"2024-02-29T13:45:07+00:00", base},
      {"2024-02-29T13:45:07-00:00", base},
      {"2024-03-01T00:15:07+10:30", base},
      {"2024-02-29T13:45:07.5Z", base + 500ms},
      {"2024-02-29T13:45:07.000Z", base},
      {"2024-02-29T13:45:07.123456Z", base + 123456us},
      {"2024-02-29T13:45:07.000000001Z", base + 1ns},
      {"2024-02-29T13:45:07.1234567891234Z", base + 123456789ns},
      {"1969-12-31T23:59:59.5Z", Timestamp{-500ms}},
      {"2016-12-31T23:59:60Z", Timestamp{1483228800s}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(ParseRfc3339, RejectedForms) {
  // Missing parts, padding, unpadded fields, an offset without a colon, out-of-range fields and
  // years far from the epoch are all refused. Second 61 is refused even though 60 is accepted.
  for (const char* text : {
           "",
           "2024-02-29",
           "2024-02-29T13:45Z",
           "2024-02-29T13:45:07",
           "2024-02-29 13:45:07Z",
           "2024-02-30T13:45:07Z",
           "2023-02-29T13:45:07Z",
           "2024-13-01T13:45:07Z",
           "2024-00-01T13:45:07Z",
           "2024-02-29T24:00:00Z",
           "2024-02-29T13:60:00Z",
           "2024-02-29T13:45:61Z",
           "2024-02-29T13:45:07.Z",
           "2024-02-29T13:45:07+02",
           "2024-02-29T13:45:07+0200",
           "2024-02-29T13:45:07+24:00",
           "2024-02-29T13:45:07+02:60",
           "2024-02-29T13:45:07Z ",
           " 2024-02-29T13:45:07Z",
           "24-02-29T13:45:07Z",
           "2024-2-29T13:45:07Z",
           "+2024-02-29T13:45:07Z",
           "9999-12-31T23:59:59Z",
           "0001-01-01T00:00:00Z",
       }) {
    EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
  }
}

TEST(ParseRfc3339, ReadsWhatFormatWrites) {
  for (std::chrono::nanoseconds past : {0ns, 1ns, 1000ns, 1000000ns, 999999999ns}) {
    // The round trip holds for every fraction width that format writes.
    EXPECT_EQ(parse_rfc3339(format_rfc3339(base + past)), base + past);
  }
}

TEST(UnixSeconds, RoundsTowardsThePast) {
  EXPECT_EQ(to_unix_seconds(base + 999ms), 1709214307);
  // Rounds towards the past, not towards zero: -1ns gives -1, not 0.
  EXPECT_EQ(to_unix_seconds(Timestamp{-1ns}), -1);
  EXPECT_EQ(from_unix_seconds(1709214307), base);
  // Values beyond what a Timestamp holds give Timestamp::max() or Timestamp::min().
  EXPECT_EQ(from_unix_seconds(std::numeric_limits<std::int64_t>::max()), Timestamp::max());
  EXPECT_EQ(from_unix_seconds(std::numeric_limits<std::int64_t>::min()), Timestamp::min());
}

TEST(FormatDuration, Units) {
  struct Case {
    std::chrono::nanoseconds duration;
    const char* text;
  };
  // The unit is the largest one that the value reaches, and trailing zeros are dropped: 299500ms
  // is "299.5s" and 1500us is "1.5ms", while 3600s + 1ns keeps all nine digits. Zero is written as
  // "0ns".
  const Case cases[] = {
      {300s, "300s"},   {299500ms, "299.5s"}, {1s, "1s"},       {3600s + 1ns, "3600.000000001s"},
      {999ms, "999ms"}, {1500us, "1.5ms"},    {250us, "250µs"}, {1001ns, "1.001µs"},
      {7ns, "7ns"},     {0ns, "0ns"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_duration(c.duration), c.text);
  }
}

TEST(RemainingText, DaysHoursOrMinutes) {
  // From 86,400 seconds the text gives days and hours, from 3,600 hours and minutes, and below
  // that minutes only. Each unit is rounded down, so 86,399 is 23 hours 59 minutes and 30 seconds
  // is 0 minutes.
  const std::vector<std::pair<std::int64_t, std::string>> cases{
      {90'000, "1 day(s) 1 hour(s) remaining"},
      {86'400, "1 day(s) 0 hour(s) remaining"},
      {86'399, "23 hour(s) 59 minute(s) remaining"},
      {3'700, "1 hour(s) 1 minute(s) remaining"},
      {3'599, "59 minute(s) remaining"},
      {30, "0 minute(s) remaining"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(remaining_text(seconds), text) << seconds;
  }
}

} // namespace
} // namespace vantor::util
