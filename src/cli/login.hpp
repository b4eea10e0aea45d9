// The `login` command: signs in to one provider, stores the session, discovers and caches its
// contexts, settles the default and prints its shell exports. `use` and `init` run it too.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_context.hpp"
#include "plugin/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::cli {

// Writes `label` and " [default]: " (or ": " without a default) to standard error, reads one
// line from standard input and returns it trimmed; the default (or "") when the answer is empty
// or the input has ended. Throws when reading fails.
std::string prompt_line(std::string_view label, std::optional<std::string_view> default_value);
std::string prompt_line(std::string_view label, std::optional<std::string_view> default_value,
                        std::istream& in, std::ostream& err);

// Where the command reads and writes. Standard output carries only the shell code the wrapper
// evaluates; everything else goes to `err`.
struct LoginWorld {
  std::istream* in = nullptr;  // unset: standard input
  std::ostream* out = nullptr; // unset: standard output
  std::ostream* err = nullptr; // unset: standard error
  // Replaces the running daemon so that it loads the new session; unset: restart_daemon with the
  // configuration's credential port.
  std::function<void()> restart_daemon = {};
  // Whether the shell code and the hint to pick a default are written. `init` signs in with
  // this off: no shell evaluates its output, and it asks for the default itself.
  bool shell_output = true;
};

// Returns 0; throws on failure, and the start-up code reports the error. The first-run set-up
// writes its answers to the context's configuration file.
boost::asio::awaitable<int> run_login(const LoginArgs& args, CommandContext& context);
boost::asio::awaitable<int> run_login(const LoginArgs& args, CommandContext& context,
                                      const LoginWorld& world);

// The default context after a listing: the listed context with the stored default's id, else
// the only listed context, else none.
std::optional<plugin::Context> settle_default_context(const std::optional<plugin::Context>& stored,
                                                      const std::vector<plugin::Context>& listed);

// The answers of a provider's first-run set-up: (setting, answer) pairs in the order asked.
using SetupAnswers = std::vector<std::pair<std::string, std::string>>;

// Records a provider's set-up answers in the configuration file: `enabled = true` and each
// answered setting in the provider's table, every other key kept. The file is regenerated from
// its parsed value tree and replaced atomically, keeping its mode (and the file a link points
// to).
void save_provider_setup(const std::filesystem::path& config_file, const std::string& provider_id,
                         const SetupAnswers& answers);

} // namespace vantor::cli
