// The `use` command: switches the calling shell to one context of one provider by printing
// export lines, which the shell wrapper evaluates. Standard output carries only shell code;
// lists, prompts and messages go to standard error.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_context.hpp"
#include "cli/use_probe.hpp"
#include "core/config.hpp"
#include "core/daemon_control.hpp"
#include "plugin/mod.hpp"
#include "plugin/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::cli {

inline constexpr std::string_view kUseLogTarget = "vantor::cli::use_cmd";

// A provider's contexts as `use` (and `init`) sees them: profiles applied, "dangerous" marked.
struct ResolvedContexts {
  std::vector<plugin::Context> contexts;
  // No usable session: nothing stored, or both its parts have lapsed.
  bool session_invalid = false;
  bool operator==(const ResolvedContexts&) const = default;
};

// The context cache, else the provider's live list (which is then cached). A failed listing is
// warned about on `err` and gives an empty list. Throws for an unknown provider and for a vault
// that cannot be read.
boost::asio::awaitable<ResolvedContexts>
resolve_provider_contexts(const std::filesystem::path& config_dir,
                          const plugin::PluginRegistry& registry, const core::Config& config,
                          const std::string& provider_id);
boost::asio::awaitable<ResolvedContexts>
resolve_provider_contexts(const std::filesystem::path& config_dir,
                          const plugin::PluginRegistry& registry, const core::Config& config,
                          const std::string& provider_id, std::ostream& err);

// One answer line read from `fd`, without its line feed. End of input is the empty answer; a
// read failure throws std::system_error.
std::string read_answer_line(int fd);

// Where the answers to the numbered choice and the confirmation come from.
using AnswerReader = std::function<std::string()>;

// The numbered choice: an unsigned decimal number (optional leading "+") from 1 to `count`,
// white space around it ignored. The index of the hit (from 0), or none.
std::optional<std::size_t> parse_selection(std::string_view answer, std::size_t count);

// Only exactly "y" or "Y" (white space around it ignored) confirms a dangerous switch.
bool confirms_switch(std::string_view answer);

// The question asked before switching to a context tagged "dangerous".
std::string dangerous_prompt(const plugin::Context& context);
// The line that reports the switch ("Switched to [provider] name (region)").
std::string switched_line(const plugin::Context& context);

// The full-screen picker: the chosen context, or none when the user cancelled.
using ContextPicker = std::function<std::optional<plugin::Context>(
    const std::vector<plugin::Context>& contexts, const std::optional<std::string>& current_id)>;

// Picks one context: by pattern (the only hit, an exact hit, else a numbered choice read from
// `read_answer` after the list on `err`), or with the picker when there is no pattern. A pattern
// that a plug-in of `registry` knows as an exact id picks only that context (match_exact_id).
// None when the picker was cancelled. Throws for no hit and an invalid selection.
std::optional<plugin::Context> choose_use_context(const std::optional<std::string>& pattern,
                                                  const std::vector<plugin::Context>& contexts,
                                                  std::string_view provider_id,
                                                  const std::optional<std::string>& current_id,
                                                  const AnswerReader& read_answer,
                                                  std::ostream& err, const ContextPicker& picker,
                                                  const plugin::PluginRegistry* registry = nullptr);

// Runs the login command for one provider.
using LoginRunner = std::function<boost::asio::awaitable<void>(const std::string& provider)>;

// What the daemon says of a provider's session (cli/use_probe.hpp).
using DaemonSessionReader =
    std::function<std::optional<DaemonSession>(const std::string& provider_id)>;

// What `use` reaches outside itself. Unset members are the real ones: standard streams,
// standard input, tui::run_picker, run_login, the daemon helpers for the configuration, a real
// sleep, the daemon's RPC status.
struct UseWorld {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  AnswerReader read_answer = {};
  ContextPicker picker = {};
  LoginRunner login = {};
  std::optional<core::DaemonControlWorld> daemon = {};
  core::Sleeper sleep = {};
  DaemonSessionReader daemon_session = {};
};

// The command; returns the exit status (0), throws what ends the command.
boost::asio::awaitable<int> run_use(const UseArgs& args, CommandContext& context);
boost::asio::awaitable<int> run_use(const UseArgs& args, CommandContext& context,
                                    const UseWorld& world);

} // namespace vantor::cli
