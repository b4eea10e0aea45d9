/*
 * Prints the `contexts` command's tables. It collects the ids of the stored defaults, then takes
 * each registered provider in sorted order, optionally only the one asked for. For each it gets
 * the contexts from the cache or from a live listing that is then cached, applies the configured
 * overrides and prints a header and one row per context. A provider that is not signed in or fails
 * to list gets a line on `err` and is skipped. If no table was printed, a hint to log in follows.
 */
#include "cli/contexts.hpp"

#include "cli/command_sessions.hpp"
#include "core/state_files.hpp"
#include "util/error_report.hpp"
#include "util/log.hpp"
#include "util/style.hpp"
#include "util/unicode.hpp"

#include <fmt/format.h>

#include <iostream>

namespace vantor::cli {

namespace fs = std::filesystem;
using plugin::Context;

namespace {

// Width of the dashed rule printed under each provider's name.
constexpr std::size_t kRuleWidth = 70;

// A missing key gives the fallback: "?" for table cells, "-" for the alias.
std::string metadata_or(const Context& context, const char* key, std::string_view fallback) {
  const auto found = context.metadata.find(key);
  return found != context.metadata.end() ? found->second : std::string(fallback);
}

// The provider's contexts, or none after a diagnostic on `err`.
boost::asio::awaitable<std::optional<std::vector<Context>>>
provider_contexts(CommandSessions& sessions, const plugin::ProviderPlugin& plugin,
                  const std::string& id, std::ostream& err) {
  const fs::path& config_dir = sessions.config_dir();
  if (auto cached = core::read_context_cache(config_dir, id)) {
    co_return std::move(*cached);
  }
  if (sessions.session(id) == nullptr) {
    err << fmt::format("{}: not authenticated\n", plugin.display_name());
    err.flush();
    co_return std::nullopt;
  }
  auto call = sessions.list_contexts(plugin);
  plugin::Result<std::vector<Context>> listed = co_await std::move(call);
  if (!listed) {
    err << fmt::format("{}: {}\n", plugin.display_name(), listed.error().display());
    err.flush();
    co_return std::nullopt;
  }
  // A failed cache write only logs a warning; the listing just fetched is still shown.
  try {
    core::write_context_cache(config_dir, id, listed.value());
  } catch (const std::exception&) {
    util::log::warn(kContextsLogTarget, "Failed to cache contexts: {}",
                    util::error_text(std::current_exception()));
  }
  co_return std::move(listed).value();
}

} // namespace

std::string pad_right(std::string_view text, std::size_t width) {
  // Counts UTF-8 characters, not bytes: pad_right("é", 3) adds two blanks although "é" takes two
  // bytes, and pad_right("abcdef", 3) returns the text unchanged.
  std::size_t count = 0;
  util::for_each_utf8_char(text, [&](const util::Utf8Char&) { ++count; });
  std::string out(text);
  if (count < width) {
    out.append(width - count, ' ');
  }
  return out;
}

std::string contexts_header(const std::vector<plugin::ContextColumn>& columns) {
  std::string text;
  for (const auto& column : columns) {
    text += pad_right(column.header, column.width) + " ";
  }
  // Alias has a fixed width of 15; Region comes last and is not padded.
  return text + pad_right("Alias", 15) + " Region\n";
}

std::string context_row(const Context& context, const std::vector<plugin::ContextColumn>& columns,
                        bool is_default) {
  // Either marker is two visible characters wide, so rows with and without a default line up.
  const std::string marker = is_default ? "\x1b[32m● \x1b[0m" : "  ";
  std::string text;
  // The marker takes the first column's first two characters.
  std::size_t taken = 2;
  for (const auto& column : columns) {
    // Names come from the provider: a TAB or an escape in one must not break the columns or
    // reach the terminal (shown as the picker shows them).
    const std::string cell = util::printable(
        column.metadata_key.empty() ? context.display_name
                                    : metadata_or(context, column.metadata_key.c_str(), "?"));
    // A first column of width 20 is padded to 18 after the marker, and a width of 2 or less gets
    // no padding; resetting `taken` gives every later column its full width.
    text += pad_right(cell, column.width > taken ? column.width - taken : 0) + " ";
    taken = 0;
  }
  text += pad_right(util::printable(metadata_or(context, "alias", "-")), 15) + " " +
          util::printable(context.region);
  // A dangerous row is red up to its warning, and the reset comes before the line feed.
  if (context.has_tag("dangerous")) {
    return marker + "\x1b[31m" + text + " ⚠ dangerous\x1b[0m\n";
  }
  return marker + text + "\n";
}

boost::asio::awaitable<void> write_contexts(const ContextsArgs& args, const fs::path& config_dir,
                                            const core::Config& config,
                                            const plugin::PluginRegistry& registry,
                                            std::ostream& out, std::ostream& err) {
  std::set<std::string> default_ids;
  for (const auto& context : core::list_default_contexts(config_dir)) {
    default_ids.insert(context.id);
  }
  bool printed = false;
  CommandSessions sessions(config_dir, registry);
  for (const auto& [id, plugin] : registry.sorted_providers()) {
    if (args.provider && *args.provider != id) {
      continue;
    }
    auto found = co_await provider_contexts(sessions, *plugin, id, err);
    if (!found) {
      continue;
    }
    std::vector<Context> contexts = std::move(*found);
    // Overrides are applied before the emptiness check, so a provider whose overrides leave no
    // contexts prints nothing.
    plugin->apply_table_overrides(contexts, config.provider(id).profiles);
    if (contexts.empty()) {
      continue;
    }
    printed = true;
    // The provider heading and rule appear only when every provider is listed.
    if (!args.provider) {
      out << plugin->display_name() << "\n" << std::string(kRuleWidth, '-') << "\n";
    }
    const std::vector<plugin::ContextColumn> columns = plugin->context_columns();
    out << contexts_header(columns);
    // Colour only on a terminal, and not under NO_COLOR; asked once, not for every row.
    const auto color = util::color_for(out);
    for (const auto& context : contexts) {
      out << util::styled(context_row(context, columns, default_ids.contains(context.id)), color);
    }
    out << "\n";
    out.flush();
  }
  // This also covers every provider failing or being skipped, not only an empty set of providers.
  if (!printed) {
    out << "No contexts available. Run: tvk login <provider>\n";
  }
  out.flush();
}

boost::asio::awaitable<int> run_contexts(const ContextsArgs& args, CommandContext& context) {
  co_await write_contexts(args, context.config_dir, context.config, context.registry, std::cout,
                          std::cerr);
  // Failures surface as exceptions from write_contexts; a normal run always returns 0.
  co_return 0;
}

} // namespace vantor::cli
