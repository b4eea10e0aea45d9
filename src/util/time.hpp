// RFC 3339 text for UTC time points, and whole seconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::util {

// UTC with nanosecond precision; the one time point type of every record.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2024-05-01T12:00:00Z"; a fraction only when needed, with the fewest of 3, 6 or 9 digits that
// hold the value exactly.
std::string format_rfc3339(Timestamp tp);
// The same with the numeric offset "+00:00" in place of "Z".
std::string format_rfc3339_numeric_offset(Timestamp tp);
// Always exactly `digits` fraction digits (0 to 9, truncated, not rounded); no "." for 0.
std::string format_rfc3339_fixed(Timestamp tp, int digits);
// Any RFC 3339 date-time with "Z", "z" or a "+HH:MM"/"-HH:MM" offset, converted to UTC. Fraction
// digits beyond nanoseconds are dropped. None for anything else, and for times outside the range
// of Timestamp.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

// Whole seconds since the Unix epoch, rounded towards the past.
std::int64_t to_unix_seconds(Timestamp tp);
// Saturates at the ends of the range of Timestamp.
Timestamp from_unix_seconds(std::int64_t seconds);

// "300s", "299.5s", "1.5ms", "250µs", "7ns": seconds from one second on, else the largest
// smaller unit, with a decimal fraction only when needed.
std::string format_duration(std::chrono::nanoseconds duration);

// "1 day(s) 1 hour(s) remaining", "1 hour(s) 1 minute(s) remaining", "0 minute(s) remaining".
std::string remaining_text(std::int64_t seconds);

} // namespace vantor::util
