#include "cli/contexts.hpp"

#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "providers/aws/contexts.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

#include <fmt/format.h>

#include <iostream>

namespace vantor::cli {

namespace fs = std::filesystem;
using plugin::Context;

namespace {

constexpr std::size_t kRuleWidth = 70;

std::string metadata_or(const Context& context, const char* key, std::string_view fallback) {
  const auto found = context.metadata.find(key);
  return found != context.metadata.end() ? found->second : std::string(fallback);
}

// The provider's contexts, or none after a diagnostic on `err`.
boost::asio::awaitable<std::optional<std::vector<Context>>>
provider_contexts(const fs::path& config_dir, const plugin::ProviderPlugin& plugin,
                  const std::string& id, std::ostream& err) {
  if (auto cached = core::read_context_cache(config_dir, id)) {
    co_return std::move(*cached);
  }
  const std::optional<plugin::AuthTokens> tokens = core::Vault(config_dir).load_tokens(id);
  if (!tokens) {
    err << fmt::format("{}: not authenticated\n", plugin.display_name());
    err.flush();
    co_return std::nullopt;
  }
  auto call = plugin.list_contexts(*tokens);
  plugin::Result<std::vector<Context>> listed = co_await std::move(call);
  if (!listed) {
    err << fmt::format("{}: {}\n", plugin.display_name(), listed.error().display());
    err.flush();
    co_return std::nullopt;
  }
  try {
    core::write_context_cache(config_dir, id, listed.value());
  } catch (const std::exception& error) {
    util::log::warn(kContextsLogTarget, "Failed to cache contexts: {}", error.what());
  }
  co_return std::move(listed).value();
}

} // namespace

std::string pad_right(std::string_view text, std::size_t width) {
  std::size_t count = 0;
  util::for_each_utf8_char(text, [&](const util::Utf8Char&) { ++count; });
  std::string out(text);
  if (count < width) {
    out.append(width - count, ' ');
  }
  return out;
}

std::string contexts_header(std::string_view provider_id) {
  if (provider_id == "aws") {
    return pad_right("Account", 30) + " " + pad_right("Role", 25) + " " + pad_right("Alias", 15) +
           " Region\n";
  }
  return pad_right("Context", 40) + " " + pad_right("Alias", 15) + " Region\n";
}

std::string context_row(const Context& context, bool is_default) {
  const std::string marker = is_default ? "\x1b[32m● \x1b[0m" : "  ";
  const std::string alias = metadata_or(context, "alias", "-");
  std::string text;
  if (context.provider_id == "aws") {
    text = pad_right(metadata_or(context, "account_name", "?"), 28) + " " +
           pad_right(metadata_or(context, "role_name", "?"), 25) + " " + pad_right(alias, 15) +
           " " + context.region;
  } else {
    text = pad_right(context.display_name, 38) + " " + pad_right(alias, 15) + " " +
           context.region;
  }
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
  for (const auto& [id, plugin] : registry.sorted_providers()) {
    if (args.provider && *args.provider != id) {
      continue;
    }
    auto found = co_await provider_contexts(config_dir, *plugin, id, err);
    if (!found) {
      continue;
    }
    std::vector<Context> contexts = std::move(*found);
    if (id == "aws") {
      providers::aws::mark_dangerous_aws_contexts(contexts);
      if (const auto entry = config.providers.find(id); entry != config.providers.end()) {
        providers::aws::apply_aws_profiles(contexts, entry->second.profiles);
      }
    }
    if (contexts.empty()) {
      continue;
    }
    printed = true;
    if (!args.provider) {
      out << plugin->display_name() << "\n" << std::string(kRuleWidth, '-') << "\n";
    }
    out << contexts_header(id);
    for (const auto& context : contexts) {
      out << context_row(context, default_ids.contains(context.id));
    }
    out << "\n";
    out.flush();
  }
  if (!printed) {
    out << "No contexts available. Run: tvk login <provider>\n";
  }
  out.flush();
}

boost::asio::awaitable<int> run_contexts(const ContextsArgs& args, CommandContext& context) {
  co_await write_contexts(args, context.config_dir, context.config, context.registry, std::cout,
                          std::cerr);
  co_return 0;
}

} // namespace vantor::cli
