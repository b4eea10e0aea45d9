/*
 * Runs the sign-in command. It picks a provider and checks that the vault can be written. It asks
 * any first-run set-up questions and saves the answers, then awaits the provider's login and
 * stores the tokens. It lists the contexts, caches them and settles a default, whose exports go to
 * the output stream. Prompts and messages go to the error stream, so standard output carries only
 * shell code. A LoginWorld can replace the streams and the daemon restart, and can turn the shell
 * output off; the process's own streams and restart_daemon are used otherwise.
 */
#include "cli/login.hpp"

#include "core/audit.hpp"
#include "core/config_edit.hpp"
#include "core/daemon_control.hpp"
#include "core/exports.hpp"
#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "util/error_report.hpp"
#include "util/fs.hpp"
#include "util/line_reader.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <utility>

namespace vantor::cli {

namespace {

namespace fs = std::filesystem;
using plugin::Context;

constexpr std::string_view kLogTarget = "vantor::cli::login";

// Standard input read one byte at a time: a prompt takes its line and nothing after it, which a
// later reader (the confirmation of `use`, gcloud) may need. std::cin reads ahead through stdio.
class StdinByteBuffer : public std::streambuf {
protected:
  // The stream calls this only when its get area is used up. Each call reads a single byte into
  // byte_ and makes it the whole get area, so no byte past the current one is ever buffered.
  int_type underflow() override {
    // A failure throws; the stream turns it into its bad state, which the prompt reports.
    const std::optional<char> byte = util::read_byte(STDIN_FILENO, "Failed to read standard input");
    // An empty result is reported as end of file, which makes getline stop with eofbit set.
    if (!byte) {
      return traits_type::eof();
    }
    byte_ = *byte;
    // Begin and current point at byte_ and end is one past it, so once this byte is consumed the
    // stream calls underflow again.
    setg(&byte_, &byte_, &byte_ + 1);
    return traits_type::to_int_type(byte_);
  }

private:
  char byte_ = 0;
};

// The function-local statics give one buffer and one stream for the process, built on first use,
// so every prompt continues from the same position in standard input.
std::istream& standard_input() {
  static StdinByteBuffer buffer;
  static std::istream in(&buffer);
  return in;
}

// An explicit provider is returned without checking that it is registered; run_login rejects an
// unknown id afterwards. With zero or several registered providers the list (possibly empty) is
// printed and the call throws.
std::string choose_provider(const std::optional<std::string>& provider,
                            const plugin::PluginRegistry& registry, std::ostream& err) {
  if (provider) {
    return *provider;
  }
  const auto ids = registry.sorted_provider_ids();
  if (ids.size() == 1) {
    return ids.front();
  }
  err << fmt::format("Available providers: {}\n", fmt::join(ids, ", "));
  err.flush();
  throw std::runtime_error("Specify a provider: tvk login <provider>");
}

// Asks the provider's set-up questions and records the answers in the configuration file and in
// the copy the sign-in gets.
void run_first_run_setup(const fs::path& config_file, const std::string& provider_id,
                         const plugin::FirstRunSetup& setup, core::ProviderConfig& provider_config,
                         std::istream& in, std::ostream& err) {
  err << setup.intro;
  SetupAnswers answers;
  for (const auto& question : setup.questions) {
    const std::optional<std::string_view> default_answer =
        question.default_answer ? std::optional<std::string_view>(*question.default_answer)
                                : std::nullopt;
    std::string answer = prompt_line(question.prompt, default_answer, in, err);
    // prompt_line has already replaced an empty answer with the default, so an empty answer here
    // means there is no default and nothing was typed, or the input ended.
    if (answer.empty() && !default_answer) {
      throw std::runtime_error(question.required);
    }
    answers.emplace_back(question.setting, std::move(answer));
  }
  // Answers are applied only after every question is answered, so a missing required answer throws
  // before provider_config or the file changes.
  for (const auto& [setting, answer] : answers) {
    provider_config.settings.insert_or_assign(setting, answer);
  }

  save_provider_setup(config_file, provider_id, answers);
  err << fmt::format("\nConfig saved to {}\n", config_file.string()) << "\n";
  err.flush();
}

void list_contexts_to(std::ostream& err, std::string_view display_name,
                      const std::vector<Context>& contexts) {
  err << fmt::format("Authenticated as {} — {} context(s) available\n", display_name,
                     contexts.size());
  for (const auto& context : contexts) {
    const auto alias = context.metadata.find("alias");
    const std::string suffix =
        alias == context.metadata.end() ? std::string() : fmt::format(" ({})", alias->second);
    err << fmt::format("  {} {}{}\n", context.display_name, context.region, suffix);
  }
  err.flush();
}

// Prints the exports of the settled default and stores it, or drops the provider's segment.
void settle_and_export(const fs::path& config_dir, const plugin::ProviderPlugin& provider,
                       const std::string& provider_id, const std::vector<Context>& contexts,
                       bool shell_output, std::ostream& out, std::ostream& err) {
  // The stored default is checked against the fresh listing, so a stored context that is no longer
  // listed is not reused.
  const auto chosen =
      settle_default_context(core::load_default_context(config_dir, provider_id), contexts);
  if (!chosen) {
    // With shell output on, clearing the segment lets the shell drop exports left over from an
    // earlier default.
    if (shell_output) {
      core::clear_provider_segment(provider_id, out);
      err << fmt::format("Run: tvk use {} <context> --default to pick your default\n", provider_id);
      err.flush();
    }
    return;
  }
  err << fmt::format("Default context: {} ({})\n", chosen->display_name, chosen->region);
  err.flush();
  if (shell_output) {
    core::print_use_exports(*chosen, provider, core::Override::No, out);
  }
  // A default that cannot be stored only logs a warning; the exports already printed stay in
  // effect.
  try {
    core::write_default_context(config_dir, *chosen);
  } catch (const std::exception&) {
    util::log::warn(kLogTarget, "Failed to save default context: {}",
                    util::error_text(std::current_exception()));
  }
}

// "2026-01-31 17:05 UTC"
std::string session_end_text(plugin::Timestamp end) {
  const std::string text = util::format_rfc3339_fixed(end, 0); // 2026-01-31T17:05:09Z
  // Characters 0 to 9 of the fixed-width text are the date and 11 to 15 are hours and minutes; the
  // 'T' at index 10 and the seconds are dropped.
  return fmt::format("{} {} UTC", text.substr(0, 10), text.substr(11, 5));
}

} // namespace

std::string prompt_line(std::string_view label, std::optional<std::string_view> default_value) {
  return prompt_line(label, default_value, standard_input(), std::cerr);
}

std::string prompt_line(std::string_view label, std::optional<std::string_view> default_value,
                        std::istream& in, std::ostream& err) {
  if (default_value) {
    err << fmt::format("{} [{}]: ", label, *default_value);
  } else {
    err << label << ": ";
  }
  err.flush();
  std::string line;
  // getline fails at end of input with nothing read, or on a bad stream. Only the bad state
  // throws; a last line without a newline is still returned normally.
  if (!std::getline(in, line)) {
    if (in.bad()) {
      throw std::runtime_error("Failed to read from standard input");
    }
    line.clear(); // end of input: take the default
  }
  // A line of only ASCII whitespace counts as empty, so it takes the default too.
  std::string answer(util::trim_ascii(line));
  if (answer.empty() && default_value) {
    return std::string(*default_value);
  }
  return answer;
}

// For example, a stored id found among three listed contexts returns that context; a stored id
// that is not listed returns none, unless exactly one context is listed.
std::optional<Context> settle_default_context(const std::optional<Context>& stored,
                                              const std::vector<Context>& listed) {
  if (stored) {
    for (const auto& context : listed) {
      if (context.id == stored->id) {
        return context;
      }
    }
  }
  if (listed.size() == 1) {
    return listed.front();
  }
  return std::nullopt;
}

void save_provider_setup(const fs::path& config_file, const std::string& provider_id,
                         const SetupAnswers& answers) {
  toml::table root = core::read_config_table(config_file);
  // A missing "providers" entry, or one that is not a table, is replaced by an empty table, so the
  // as_table dereferences below always have a table.
  if (!root["providers"].is_table()) {
    root.insert_or_assign("providers", toml::table{});
  }
  toml::table& providers = *root["providers"].as_table();
  if (!providers[provider_id].is_table()) {
    providers.insert_or_assign(provider_id, toml::table{});
  }
  toml::table& table = *providers[provider_id].as_table();
  // Set on every save, also when the provider's table already existed.
  table.insert_or_assign("enabled", true);
  for (const auto& [setting, answer] : answers) {
    table.insert_or_assign(setting, answer);
  }
  core::write_config_table(config_file, root);
}

boost::asio::awaitable<int> run_login(const LoginArgs& args, CommandContext& context) {
  const LoginWorld world;
  co_return co_await run_login(args, context, world);
}

boost::asio::awaitable<int> run_login(const LoginArgs& args, CommandContext& context,
                                      const LoginWorld& world) {
  const fs::path& config_dir = context.config_dir;
  const fs::path& config_file = context.config_file;
  const plugin::PluginRegistry& registry = context.registry;
  const core::Config& config = context.config;
  // A null pointer in the world selects the process's own stream.
  std::istream& in = world.in != nullptr ? *world.in : standard_input();
  std::ostream& out = world.out != nullptr ? *world.out : std::cout;
  std::ostream& err = world.err != nullptr ? *world.err : std::cerr;

  const std::string provider_id = choose_provider(args.provider, registry, err);
  const plugin::PluginHandle plugin = registry.get(provider_id);
  if (!plugin) {
    throw std::runtime_error(fmt::format("Unknown provider: {}", provider_id));
  }
  const std::string display_name(plugin->display_name());

  // Before anything the user is asked for: a sign-in that cannot be stored is lost.
  core::Vault(config_dir).check_writable();
  // A copy, so the set-up answers reach this sign-in without changing the loaded configuration.
  core::ProviderConfig provider_config = config.provider(provider_id);
  if (const auto setup = plugin->first_run_setup(provider_config)) {
    run_first_run_setup(config_file, provider_id, *setup, provider_config, in, err);
  }

  err << fmt::format("Logging in to {}...\n", display_name);
  err.flush();
  auto signing_in = plugin->login(provider_config);
  // The awaitable is move-only, so it is moved into the co_await.
  plugin::Result<plugin::AuthTokens> signed_in = co_await std::move(signing_in);
  if (!signed_in) {
    throw std::runtime_error(
        fmt::format("{} login failed: {}", display_name, signed_in.error().display()));
  }
  const plugin::AuthTokens tokens = std::move(signed_in).value();
  // The tokens are stored before contexts are listed, so a failed listing still leaves the session
  // kept.
  core::Vault(config_dir).store_tokens(provider_id, tokens);

  err << "Discovering available contexts...\n";
  err.flush();
  auto listing = plugin->list_contexts(tokens);
  plugin::Result<std::vector<Context>> listed = co_await std::move(listing);
  // A failed listing is not an error: the command goes on, restarts the daemon and returns 0.
  if (!listed) {
    err << fmt::format("Warning: Failed to list contexts: {}\n", listed.error().display());
    err << fmt::format("You can try: tvk sync {}\n", provider_id);
    err.flush();
    if (world.shell_output) {
      core::clear_provider_segment(provider_id, out);
    }
  } else {
    std::vector<Context> contexts = std::move(listed).value();
    // This runs on the vector before it is printed, cached and used to settle the default, so all
    // three see the result.
    plugin->mark_dangerous(contexts);
    list_contexts_to(err, display_name, contexts);
    try {
      // A failed cache write only logs a warning; the default is still settled below.
      core::write_context_cache(config_dir, provider_id, contexts);
    } catch (const std::exception&) {
      util::log::warn(kLogTarget, "Failed to cache contexts: {}",
                      util::error_text(std::current_exception()));
    }
    settle_and_export(config_dir, *plugin, provider_id, contexts, world.shell_output, out, err);
  }
  out.flush();

  err << fmt::format("Session valid until {}\n", session_end_text(tokens.session_expires_at));
  err.flush();

  // A callback set in the world replaces the configured daemon restart, for example when another
  // command drives the sign-in.
  if (world.restart_daemon) {
    world.restart_daemon();
  } else {
    core::restart_daemon(core::daemon_control_world(config_dir, registry));
  }
  // Reached only when no earlier step threw, so a failed sign-in is never audited as a login.
  core::append_audit(config_dir, core::AuditEvent::Login, provider_id, display_name);
  co_return 0;
}

} // namespace vantor::cli
