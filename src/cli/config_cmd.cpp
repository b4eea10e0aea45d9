/*
 * Implements the `config` sub-commands over two views of the configuration. `set` edits the table
 * read from the file: it sets the dotted key to a value typed by `typed_value`, serialises the
 * result and re-parses it with `core::parse_config`. It writes the file only when that check
 * passes. `get` rebuilds a table from the loaded `core::Config`, walks the dotted key and prints
 * the value as one-line TOML. `show` prints the file unchanged and `path` prints its location;
 * `run_config` picks one through `std::visit`.
 */
#include "cli/config_cmd.hpp"

#include "core/config_edit.hpp"
#include "util/fs.hpp"
#include "util/unicode.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <exception>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace vantor::cli {

namespace fs = std::filesystem;

namespace {

// Merges the lambdas in `run_config` into one visitor with an overload for each `ConfigArgs`
// alternative.
template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
// Spelled out for compilers without aggregate deduction (clang before 17).
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

// toml++ stores integers as std::int64_t, so unsigned configuration fields are cast before they
// are inserted.
std::int64_t as_integer(std::uint64_t value) { return static_cast<std::int64_t>(value); }

std::string basic_string_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
      } else {
        out += c;
      }
    }
  }
  return out + "\"";
}

// Leaves a key bare only when it is non-empty and made of ASCII letters, digits, '_' and '-'.
// Anything else is quoted: us-east-1 stays bare, a.b becomes "a.b" and the empty key becomes "".
std::string key_text(std::string_view key) {
  const bool bare =
      !key.empty() && key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklm"
                                            "nopqrstuvwxyz0123456789_-") == std::string_view::npos;
  return bare ? std::string(key) : basic_string_text(key);
}

// Starts from a copy of the free-form `settings` and writes the typed fields over it, so a
// same-named key in `settings` is replaced. `enabled` is always written, and so are each profile's
// `tags` (even when empty) and `confirm`. The other fields are written only when set, and
// `profiles` only when the provider has any.
toml::table provider_table(const core::ProviderConfig& provider) {
  toml::table table = provider.settings;
  table.insert_or_assign("enabled", provider.enabled);
  if (provider.port) {
    table.insert_or_assign("port", static_cast<std::int64_t>(*provider.port));
  }
  if (provider.default_region) {
    table.insert_or_assign("default_region", *provider.default_region);
  }
  if (!provider.profiles.empty()) {
    toml::array profiles;
    for (const auto& profile : provider.profiles) {
      toml::table entry = profile.selectors;
      if (profile.alias) {
        entry.insert_or_assign("alias", *profile.alias);
      }
      toml::array tags;
      for (const auto& tag : profile.tags) {
        tags.push_back(tag);
      }
      entry.insert_or_assign("tags", std::move(tags));
      if (profile.color) {
        entry.insert_or_assign("color", *profile.color);
      }
      entry.insert_or_assign("confirm", profile.confirm);
      if (profile.region) {
        entry.insert_or_assign("region", *profile.region);
      }
      if (profile.max_duration_minutes) {
        entry.insert_or_assign("max_duration_minutes", as_integer(*profile.max_duration_minutes));
      }
      profiles.push_back(std::move(entry));
    }
    table.insert_or_assign("profiles", std::move(profiles));
  }
  return table;
}

} // namespace

// Splits at each dot and keeps empty parts: "a..b" gives [a, "", b], "a." gives [a, ""] and ""
// gives one empty part. With no dot left, `dot - start` is huge, so `substr` takes the rest.
std::vector<std::string> split_key(std::string_view key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = key.find('.', start);
    parts.emplace_back(key.substr(start, dot - start));
    if (dot == std::string_view::npos) {
      return parts;
    }
    start = dot + 1;
  }
}

// Only exact lowercase true/false become booleans; "TRUE" stays a string.
ConfigValue typed_value(std::string_view value) {
  if (value == "true" || value == "false") {
    return value == "true";
  }
  const bool negative = !value.empty() && value.front() == '-';
  std::string_view digits = value;
  // One leading sign is stripped before the digit check. "+7" gives 7 and "-7" gives -7. "-",
  // "+-7" and "1.5" are not all digits after that, so they stay strings.
  if (!digits.empty() && (negative || digits.front() == '+')) {
    digits.remove_prefix(1);
  }
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    // from_chars takes the minus sign itself but no plus sign.
    const std::string_view text = negative ? value : digits;
    std::int64_t number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // A digit run beyond the int64 range makes from_chars report an error, so such text stays a
    // string instead of wrapping.
    if (ec == std::errc() && end == text.data() + text.size()) {
      return number;
    }
  }
  return std::string(value);
}

// Every component but the last must be a table, and missing ones are created empty. The last one
// is replaced whatever it held, so a scalar set at providers.aws replaces the whole aws table in
// memory. `config_set` then decides whether that may be saved.
void set_key(toml::table& root, std::string_view key, std::string_view value) {
  const std::vector<std::string> parts = split_key(key);
  toml::table* current = &root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    toml::node* node = current->get(parts[i]);
    if (node == nullptr) {
      node = &current->insert_or_assign(parts[i], toml::table{}).first->second;
    }
    current = node->as_table();
    if (current == nullptr) {
      throw std::runtime_error(fmt::format("Key component '{}' is not a table", parts[i]));
    }
  }
  // Each alternative is stored as TOML's own bool, integer or string, not as text.
  std::visit([&](auto typed) { current->insert_or_assign(parts.back(), std::move(typed)); },
             typed_value(value));
}

// Built from the loaded `core::Config`, not from the file. Only the listed daemon, prompt and log
// fields and the providers can be reached by `get`.
toml::table config_table(const core::Config& config) {
  toml::table root;
  root.insert_or_assign(
      "daemon", toml::table{
                    {"notification", config.daemon.notification},
                    {"refresh_buffer_minutes", as_integer(config.daemon.refresh_buffer_minutes)},
                    {"tick_interval_seconds", as_integer(config.daemon.tick_interval_seconds)},
                });
  root.insert_or_assign("prompt", toml::table{
                                      {"format", config.prompt.format},
                                      {"layout", config.prompt.layout},
                                  });
  root.insert_or_assign("log", toml::table{
                                   {"enabled", config.log.enabled},
                                   {"path", config.log.path},
                                   {"retention_days", as_integer(config.log.retention_days)},
                               });
  toml::table providers;
  for (const auto& [id, provider] : config.providers) {
    providers.insert_or_assign(id, provider_table(provider));
  }
  root.insert_or_assign("providers", std::move(providers));
  return root;
}

// Recurses into arrays and tables and writes tables inline. A table with b = 1 and a = "x" prints
// as { a = "x", b = 1 } because toml++ tables iterate in key order. An empty table prints as {}.
std::string toml_value_text(const toml::node& node) {
  if (const auto* text = node.as_string()) {
    return basic_string_text(text->get());
  }
  if (const auto* number = node.as_integer()) {
    return std::to_string(number->get());
  }
  if (const auto* flag = node.as_boolean()) {
    return flag->get() ? "true" : "false";
  }
  if (const auto* array = node.as_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < array->size(); ++i) {
      out += (i == 0 ? "" : ", ") + toml_value_text(*array->get(i));
    }
    return out + "]";
  }
  if (const auto* table = node.as_table()) {
    if (table->empty()) {
      return "{}";
    }
    std::string out = "{ ";
    bool first = true;
    for (const auto& [key, value] : *table) {
      out += (first ? "" : ", ") + key_text(key.str()) + " = " + toml_value_text(value);
      first = false;
    }
    return out + " }";
  }
  // Floats and dates in the library's own notation.
  std::ostringstream out;
  node.visit([&](const auto& value) { out << value; });
  return out.str();
}

// Edits the table read from the file itself. Confirmation messages go to `err`, which keeps the
// output stream empty.
void config_set(const fs::path& file, std::string_view key, std::string_view value,
                std::ostream& err) {
  toml::table root = core::read_config_table(file);
  set_key(root, key, value);
  // The start-up load of every command, `config` included, would refuse a value of the wrong
  // type; such a file is never written. The text checked was never a file, so the refusal names
  // the key and the type, not a line and column of it.
  std::ostringstream text;
  // The serialised text is what gets checked, so the check sees exactly what would be written.
  text << root << "\n";
  try {
    core::parse_config(text.str());
  } catch (const core::ConfigTypeError& error) {
    throw std::runtime_error(
        fmt::format("Not saved: {} = {} does not fit the configuration: `{}` must be {}", key,
                    value, error.key(), error.expected()));
  } catch (const core::ConfigParseError&) {
    // Any other parse failure is kept as the nested exception beneath the "Not saved" message.
    std::throw_with_nested(std::runtime_error(
        fmt::format("Not saved: {} = {} does not fit the configuration", key, value)));
  }
  // Reached only after a clean re-parse; on any throw above, the file is left as it was.
  core::write_config_table(file, root);
  err << fmt::format("Set {} = {}\n", key, value);
  err << fmt::format("Config saved to {}\n", file.string());
  err.flush();
}

// Walks one component at a time. Reaching a non-table before the last part, or a missing key,
// throws "Key not found" naming the whole key. The empty key looks up "" in the root and is not
// found.
void config_get(const core::Config& config, std::string_view key, std::ostream& out) {
  const toml::table root = config_table(config);
  const toml::node* node = &root;
  for (const auto& part : split_key(key)) {
    const toml::table* table = node->as_table();
    node = table != nullptr ? table->get(part) : nullptr;
    if (node == nullptr) {
      throw std::runtime_error(fmt::format("Key not found: {}", key));
    }
  }
  out << toml_value_text(*node) << "\n";
  out.flush();
}

// A missing file is not an error: a hint goes to `err` and the command still ends normally. A file
// that is not valid UTF-8 throws instead of being printed.
void config_show(const fs::path& file, std::ostream& out, std::ostream& err) {
  const std::optional<std::string> text = util::read_file_if_exists(file);
  if (!text) {
    err << fmt::format("No config file found at {}\n", file.string());
    err << "Create one with: tvk config set providers.aws.start_url <url>\n";
    err.flush();
    return;
  }
  if (!util::is_valid_utf8(*text)) {
    throw std::runtime_error(fmt::format("{} is not valid UTF-8 text", file.string()));
  }
  out << *text << "\n";
  out.flush();
}

// Failures surface as exceptions from the helpers; whenever the coroutine completes, it returns 0.
boost::asio::awaitable<int> run_config(const ConfigArgs& args, CommandContext& context) {
  const fs::path& file = context.config_file;
  std::visit(Overloaded{
                 [&](const ConfigSet& set) { config_set(file, set.key, set.value, std::cerr); },
                 [&](const ConfigGet& get) { config_get(context.config, get.key, std::cout); },
                 [&](const ConfigShow&) { config_show(file, std::cout, std::cerr); },
                 [&](const ConfigPath&) {
                   std::cout << file.string() << "\n";
                   std::cout.flush();
                 },
             },
             args.command);
  co_return 0;
}

} // namespace vantor::cli
