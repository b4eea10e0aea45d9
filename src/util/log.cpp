/*
 * Filters, formats and writes log events through one process-wide logger that init swaps in and
 * reset removes. Each event takes a shared reference to the current logger under a shared lock,
 * tests its directive filter, formats the line outside any lock, and hands it to the sink while
 * holding that logger's write mutex. A replaced logger lives on until the last event holding it
 * finishes, so init and reset never wait for writes. Filter::parse turns comma-separated
 * directives into a list that Filter::enabled searches for the longest matching target.
 */
#include "util/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace vantor::util::log {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// "off" parses to an empty optional inside; nothing at all means not a level.
std::optional<std::optional<Level>> parse_level(std::string_view text) {
  // Names match regardless of case, so "WARN" and "Warn" parse like "warn".
  static constexpr std::array<std::pair<std::string_view, Level>, 5> names{{
      {"trace", Level::Trace},
      {"debug", Level::Debug},
      {"info", Level::Info},
      {"warn", Level::Warn},
      {"error", Level::Error},
  }};
  for (const auto& [name, level] : names) {
    if (iequals(text, name)) {
      return std::optional<Level>(level);
    }
  }
  if (iequals(text, "off")) {
    // Made in place: a copied empty level reads as "maybe uninitialised" to g++ 12 -O3.
    return std::optional<std::optional<Level>>(std::in_place, std::nullopt);
  }
  // Any other word, including the empty one in "target=", is not a level, and Filter::parse then
  // rejects the whole text.
  return std::nullopt;
}

// A target is one or more letters, digits, "_", ":", "-" or "."; "vantor::core" passes, while "a
// b" or an empty target fails.
bool valid_target(std::string_view target) {
  return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
  });
}

// Every column is five characters wide, with " INFO" and " WARN" padded in front, so messages line
// up.
constexpr std::string_view level_column(Level level) {
  switch (level) {
  case Level::Trace:
    return "TRACE";
  case Level::Debug:
    return "DEBUG";
  case Level::Info:
    return " INFO";
  case Level::Warn:
    return " WARN";
  case Level::Error:
    return "ERROR";
  }
  return "";
}

constexpr std::string_view level_color(Level level) {
  switch (level) {
  case Level::Trace:
    return "\x1b[35m";
  case Level::Debug:
    return "\x1b[34m";
  case Level::Info:
    return "\x1b[32m";
  case Level::Warn:
    return "\x1b[33m";
  case Level::Error:
    return "\x1b[31m";
  }
  return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

struct Logger {
  Filter filter;
  Color color;
  Sink sink;
  Clock clock;
  std::mutex write_mutex;
};

// Replaced only by init()/reset(); events read it under a shared lock.
std::shared_mutex g_logger_mutex;
std::shared_ptr<Logger> g_logger;

std::shared_ptr<Logger> current() {
  std::shared_lock lock(g_logger_mutex);
  return g_logger;
}

// Loops because write may take only part of the line; a failed or zero-byte write drops the rest
// of it.
void write_stderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n <= 0) {
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

} // namespace

Filter Filter::defaults() {
  Filter filter;
  filter.directives_.push_back({"", Level::Info});
  filter.directives_.push_back({"vantor::util::http", Level::Warn});
  return filter;
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view piece = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (piece.empty()) {
      continue;
    }
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(piece);
      if (!level) {
        return std::nullopt;
      }
      filter.directives_.push_back({"", *level});
      continue;
    }
    std::string_view target = trim(piece.substr(0, eq));
    auto level = parse_level(trim(piece.substr(eq + 1)));
    if (!level || !valid_target(target)) {
      return std::nullopt;
    }
    filter.directives_.push_back({std::string(target), *level});
  }
  return filter;
}

// Matching is by plain string prefix. With the defaults, target "vantor::util::http::client" at
// Info matches both directives; the longer "vantor::util::http" wins with Warn, and Info < Warn
// drops the event. Equal lengths go to the later directive because of >=, so "debug,info" acts as
// "info".
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    if (!target.starts_with(directive.target)) {
      continue;
    }
    // Later directives for the same target override earlier ones.
    if (best == nullptr || directive.target.size() >= best->target.size()) {
      best = &directive;
    }
  }
  // An "off" directive has no max and drops every event it decides, however severe.
  return best != nullptr && best->max && level >= *best->max;
}

// An unparsable value falls back to the defaults, but an empty one parses to no directives and so
// silences every event.
Filter filter_from_env(const std::optional<std::string>& value) {
  if (!value) {
    return Filter::defaults();
  }
  auto parsed = Filter::parse(*value);
  return parsed ? std::move(*parsed) : Filter::defaults();
}

Color color_from_env(const std::optional<std::string>& no_color) {
  return no_color && !no_color->empty() ? Color::Off : Color::On;
}

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        const std::vector<Field>& fields, Color color) {
  using namespace std::chrono;
  // floor rather than a cast makes times before the epoch round down, so the time of day is never
  // negative; 3,661,500,000 µs into a day prints 01:01:01.500000.
  auto micros = floor<microseconds>(time);
  auto day = floor<days>(micros);
  year_month_day date(day);
  hh_mm_ss clock_time(micros - day);
  std::string stamp =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  clock_time.hours().count(), clock_time.minutes().count(),
                  clock_time.seconds().count(), clock_time.subseconds().count());
  std::string line;
  // With colour, only the level column is coloured; the timestamp and the target are dimmed, and
  // each part ends with a reset.
  if (color == Color::On) {
    line = fmt::format("{}{}{} {}{}{} {}{}:{} {}", kDim, stamp, kReset, level_color(level),
                       level_column(level), kReset, kDim, target, kReset, message);
  } else {
    line = fmt::format("{} {} {}: {}", stamp, level_column(level), target, message);
  }
  for (const auto& field : fields) {
    line += fmt::format(" {}={}", field.name, field.value);
  }
  line += '\n';
  return line;
}

// The new logger is complete before the exclusive lock is taken, so events never see a half-built
// one, and the lock covers only the pointer swap.
void init(Filter filter, Color color, Sink sink, Clock clock) {
  auto logger = std::make_shared<Logger>();
  logger->filter = std::move(filter);
  logger->color = color;
  logger->sink = sink ? std::move(sink) : Sink(write_stderr);
  logger->clock = clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); });
  std::unique_lock lock(g_logger_mutex);
  g_logger = std::move(logger);
}

void reset() {
  std::unique_lock lock(g_logger_mutex);
  g_logger.reset();
}

bool enabled(Level level, std::string_view target) {
  auto logger = current();
  return logger && logger->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          const std::vector<Field>& fields) {
  // The copied pointer keeps this logger alive even if reset or init replaces it meanwhile.
  auto logger = current();
  if (!logger || !logger->filter.enabled(level, target)) {
    return;
  }
  std::string line = format_line(logger->clock(), level, target, message, fields, logger->color);
  // Only the sink call is serialised, so formatting runs in parallel while lines from threads
  // using this logger do not interleave.
  std::lock_guard lock(logger->write_mutex);
  logger->sink(line);
}

} // namespace vantor::util::log
