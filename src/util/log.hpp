// Structured event log on standard error: levels, module targets, a directive filter.
//
//   util::log::info("vantor::core::daemon", "Spawned daemon pid {}", pid);
//   util::log::emit(Level::Debug, "vantor::core::rpc", "request", {{"method", "ping"}});
//
// Nothing is written before init() installs a filter.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::util::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// Directives are "level" or "target=level"; a target matches every target it is a prefix of.
// The most specific matching directive decides; with none matching, the event is dropped.
class Filter {
public:
  // The filter used when the variable is unset or unusable.
  static Filter defaults();
  // Comma-separated directives; nothing when one of them does not parse. An empty text
  // yields a filter with no directives, which lets nothing through.
  static std::optional<Filter> parse(std::string_view text);

  bool enabled(Level level, std::string_view target) const;

private:
  struct Directive {
    std::string target;       // empty: every target
    std::optional<Level> max; // nothing: off
  };
  std::vector<Directive> directives_;
};

enum class Color { On, Off };

struct Field {
  std::string name;
  std::string value;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;
using Sink = std::function<void(std::string_view line)>;

// One log line, with its final line feed.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        const std::vector<Field>& fields, Color color);

// The filter from the environment variable's value (nothing: unset or not valid UTF-8).
Filter filter_from_env(const std::optional<std::string>& value);

// Colours stay on unless NO_COLOR holds a non-empty value (nothing: unset or not valid UTF-8).
Color color_from_env(const std::optional<std::string>& no_color);

// Installs the process-wide logger. Without a sink lines go to standard error; without a clock
// the system clock is used.
void init(Filter filter, Color color, Sink sink = {}, Clock clock = {});
// Removes it again; events are dropped afterwards.
void reset();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          const std::vector<Field>& fields = {});

template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format,
           Args&&... args) {
  if (enabled(level, target)) {
    emit(level, target, fmt::format(format, std::forward<Args>(args)...));
  }
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Trace, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Error, target, format, std::forward<Args>(args)...);
}

} // namespace vantor::util::log
