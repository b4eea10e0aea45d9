/*
 * Converts between UTC time points and RFC 3339 text, whole Unix seconds, and short duration and
 * remaining-time texts. Formatting splits a time point into a floored day and the time within it,
 * then adds a truncated fraction. Parsing reads the date and time at fixed positions, then an
 * optional fraction and a required offset. It refuses whole seconds out of range before it builds
 * the nanosecond time point. Conversion from seconds saturates instead of overflowing.
 */
#include "util/time.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace vantor::util {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Reads exactly `count` ASCII digits at `pos`.
std::optional<int> digits_at(std::string_view text, std::size_t pos, std::size_t count) {
  // Bounds are checked first, so a short text yields none instead of a read past its end.
  if (pos + count > text.size()) {
    return std::nullopt;
  }
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return std::nullopt;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// A '\0' for b means only a is accepted; text[pos] is read only after the bounds check.
bool char_at(std::string_view text, std::size_t pos, char a, char b = '\0') {
  return pos < text.size() && (text[pos] == a || (b != '\0' && text[pos] == b));
}

} // namespace

std::string format_rfc3339_fixed(Timestamp tp, int digits) {
  // Out-of-range digit counts are clamped: 12 formats as 9 and -1 as 0.
  digits = std::clamp(digits, 0, 9);
  // Flooring to days, not truncating, keeps the time of day between 0 and 24 hours for points
  // before 1970, so no negative hour is printed.
  const auto day = std::chrono::floor<date::days>(tp);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<nanoseconds> time{tp - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), time.hours().count(),
                                time.minutes().count(), time.seconds().count());
  if (digits > 0) {
    auto fraction = time.subseconds().count();
    // Dropping 9 - digits low digits truncates: 123456789 ns with 3 digits gives 123, and zero
    // padding to `digits` turns 5000000 ns into ".005".
    for (int i = digits; i < 9; ++i) {
      fraction /= 10;
    }
    out += fmt::format(".{:0{}}", fraction, digits);
  }
  out += 'Z';
  return out;
}

std::string format_rfc3339(Timestamp tp) {
  const auto ns = (tp - std::chrono::floor<seconds>(tp)).count();
  // The fewest exact digits: 500000000 ns divides by 1000000, so 3 (".500"); 1500000 ns divides
  // only by 1000, so 6 (".001500").
  const int digits = ns == 0 ? 0 : ns % 1'000'000 == 0 ? 3 : ns % 1'000 == 0 ? 6 : 9;
  return format_rfc3339_fixed(tp, digits);
}

std::optional<Timestamp> parse_rfc3339(std::string_view text) {
  // date-fullyear "-" date-month "-" date-mday "T" time-hour ":" time-minute ":" time-second
  const auto year = digits_at(text, 0, 4);
  // Fixed offsets: the separators between these fields are checked below.
  const auto month = digits_at(text, 5, 2);
  const auto mday = digits_at(text, 8, 2);
  const auto hour = digits_at(text, 11, 2);
  const auto minute = digits_at(text, 14, 2);
  const auto second = digits_at(text, 17, 2);
  if (!year || !month || !mday || !hour || !minute || !second || !char_at(text, 4, '-') ||
      !char_at(text, 7, '-') || !char_at(text, 10, 'T', 't') || !char_at(text, 13, ':') ||
      !char_at(text, 16, ':')) {
    return std::nullopt;
  }
  const date::year_month_day ymd{date::year{*year}, date::month(unsigned(*month)),
                                 date::day(unsigned(*mday))};
  // A leap second (:60) is allowed by the format; it reads as the first second after it.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }

  std::size_t pos = 19;
  std::int64_t fraction_ns = 0;
  if (char_at(text, pos, '.')) {
    ++pos;
    const std::size_t start = pos;
    // Each digit is weighted by scale, starting at 100 ms; after the ninth digit scale is 0, so
    // further digits are consumed but add nothing.
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      fraction_ns += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) {
      return std::nullopt;
    }
  }

  std::int64_t offset_minutes = 0;
  if (char_at(text, pos, 'Z', 'z')) {
    ++pos;
  } else if (char_at(text, pos, '+', '-')) {
    const bool negative = text[pos] == '-';
    const auto off_hour = digits_at(text, pos + 1, 2);
    const auto off_minute = digits_at(text, pos + 4, 2);
    // The offset must be exactly ±HH:MM: "+05:30" gives 330 minutes, subtracted below, so
    // 12:00+05:30 reads as 06:30Z.
    if (!off_hour || !off_minute || !char_at(text, pos + 3, ':') || *off_hour > 23 ||
        *off_minute > 59) {
      return std::nullopt;
    }
    offset_minutes = (*off_hour * 60 + *off_minute) * (negative ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the offset, white space included, refuses the whole text.
  if (pos != text.size()) {
    return std::nullopt;
  }

  // Whole seconds first, so that a year far outside the range is refused instead of overflowing.
  const std::int64_t whole = std::int64_t(date::sys_days{ymd}.time_since_epoch().count()) * 86400 +
                             *hour * 3600 + *minute * 60 + *second - offset_minutes * 60;
  // One second below the int64 nanosecond limit, so that the fraction of up to 999999999 ns added
  // below still fits.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (whole > limit || whole < -limit) {
    return std::nullopt;
  }
  return Timestamp{seconds{whole} + nanoseconds{fraction_ns}};
}

std::int64_t to_unix_seconds(Timestamp tp) {
  // Floor, not truncation: a point 0.5 s before the epoch gives -1.
  return std::chrono::floor<seconds>(tp).time_since_epoch().count();
}

Timestamp from_unix_seconds(std::int64_t secs) {
  // Far-off values (from files we did not write) saturate instead of overflowing.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  // limit is the largest second count whose nanoseconds fit in int64; beyond it the extreme time
  // point is returned.
  if (secs > limit) {
    return Timestamp::max();
  }
  if (secs < -limit) {
    return Timestamp::min();
  }
  return Timestamp{seconds{secs}};
}

namespace {

// `value` / `unit` as a decimal number without trailing zeros in the fraction.
std::string decimal(std::uint64_t value, std::uint64_t unit, std::string_view suffix) {
  // Integer part first, then fraction digits one by one until the rest is zero: 299500000000 ns in
  // seconds gives "299.5s". With unit 1, the rest is always 0, so no fraction is written.
  std::string out = std::to_string(value / unit);
  std::uint64_t rest = value % unit;
  if (rest != 0) {
    out += '.';
    for (std::uint64_t scale = unit / 10; rest != 0 && scale != 0; scale /= 10) {
      out += char('0' + rest / scale);
      rest %= scale;
    }
  }
  out += suffix;
  return out;
}

} // namespace

// Each branch truncates: 90061 s gives "1 day(s) 1 hour(s) remaining" and drops the minute;
// anything below 60 s gives 0 minutes.
std::string remaining_text(std::int64_t seconds) {
  constexpr std::int64_t kDay = 86'400;
  constexpr std::int64_t kHour = 3'600;
  constexpr std::int64_t kMinute = 60;
  if (seconds >= kDay) {
    return fmt::format("{} day(s) {} hour(s) remaining", seconds / kDay, seconds % kDay / kHour);
  }
  if (seconds >= kHour) {
    return fmt::format("{} hour(s) {} minute(s) remaining", seconds / kHour,
                       seconds % kHour / kMinute);
  }
  return fmt::format("{} minute(s) remaining", seconds / kMinute);
}

std::string format_duration(std::chrono::nanoseconds duration) {
  const auto count = duration.count();
  const std::string sign = count < 0 ? "-" : "";
  // Negating through unsigned keeps the magnitude of the most negative count, which negating the
  // signed value would overflow.
  const std::uint64_t ns =
      count < 0 ? std::uint64_t(0) - std::uint64_t(count) : std::uint64_t(count);
  // The unit is the largest one the magnitude reaches: 1500000 ns reaches 1 ms, so "1.5ms".
  if (ns >= 1'000'000'000) {
    return sign + decimal(ns, 1'000'000'000, "s");
  }
  if (ns >= 1'000'000) {
    return sign + decimal(ns, 1'000'000, "ms");
  }
  if (ns >= 1'000) {
    return sign + decimal(ns, 1'000, "µs");
  }
  return sign + decimal(ns, 1, "ns");
}

std::string format_rfc3339_numeric_offset(Timestamp tp) {
  std::string text = format_rfc3339(tp);
  // format_rfc3339 always ends in 'Z' here, so that letter is swapped for "+00:00".
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

} // namespace vantor::util
