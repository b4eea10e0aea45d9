// The `shell-init` command: the script that a shell evaluates at start (the `tvk` wrapper that
// applies the export lines of `use` and `login`, the prompt function, the default contexts'
// variables), and the marked block that makes a shell's start-up file evaluate it.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_context.hpp"
#include "core/config.hpp"
#include "plugin/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::cli {

// The shells the integration supports.
bool is_supported_shell(std::string_view shell);

// The shell named by a SHELL value: its last path component without leading "-" (login
// shells), when that is bash, zsh or fish.
std::optional<std::string> shell_from_path(std::string_view shell_path);
// The shell named by SHELL in `env`.
std::optional<std::string> detect_shell(const core::EnvLookup& env = core::process_env());

// Where the start-up files lie.
struct ShellPaths {
  std::optional<std::filesystem::path> home;
  // XDG_CONFIG_HOME as set; empty counts as unset.
  std::optional<std::string> xdg_config_home;

  static ShellPaths from_env(const core::EnvLookup& env = core::process_env());
};

// The start-up file of a shell. Throws "cannot determine home directory" without a home and
// the unsupported-shell error for any other shell.
std::filesystem::path shell_rc_path(std::string_view shell, const ShellPaths& paths);

inline constexpr std::string_view kShellBlockBegin = "# >>> vorn-vantor >>>";

// The marked block that evaluates the script at every start of `shell`.
std::string shell_init_block(std::string_view shell);

// Where `serve --install` puts the executable in the home directory.
std::filesystem::path installed_executable(const std::filesystem::path& home);

// The guarded line, framed by line feeds, that `serve --install` appends so that `shell` evaluates
// the script of `executable` at every start.
std::string shell_line(const std::filesystem::path& executable, std::string_view shell);

// Whether the text of a start-up file of `shell` loads the integration already: a line that runs
// the marked block's loader, the line `serve --install` adds for the executable under `home`, or
// an own loader naming `tvk shell-init`, `vorn-vantor shell-init` or the prompt function. What
// stands in a comment (a line whose first word starts with "#", or the rest of a line after
// such a word) runs nothing and does not count. A second loader would run the script twice at
// every shell start.
bool loads_shell_integration(std::string_view text, std::string_view shell,
                             const std::filesystem::path& home);

struct ShellInitInstall {
  std::filesystem::path file;
  bool already_present = false;
};

// Appends the marked block to the shell's start-up file unless the file loads the integration
// already (`loads_shell_integration`). The
// file is only ever appended to; one that exists but cannot be read as UTF-8 text is an error
// and stays as it was. Throws for an unsupported shell, a missing home and file-system failures.
ShellInitInstall install_shell_init(std::string_view shell, const ShellPaths& paths);

// What the script holds besides its fixed lines.
struct ShellInitInputs {
  // The executable the wrapper runs.
  std::string program = "vorn-vantor";
  // The default contexts' variables, in order.
  std::vector<std::pair<std::string, std::string>> variables;
  // The VORN_VANTOR_SEGMENTS value for the default contexts.
  std::string segments;
  // prompt.layout "inline": the brackets in front of the prompt, else on a line above it.
  bool inline_layout = false;
};

// The whole script for bash, zsh or fish. Every value is quoted so that the shell takes it
// literally.
std::string shell_init_script(std::string_view shell, const ShellInitInputs& inputs);

// The inputs from the stored default contexts, the configuration and the registry, for a shell
// that inherited the segment list `inherited_segments`: a provider with a token there keeps the
// inherited context (no variables, its token as it is); every other provider with a stored
// default gets that default's variables and token.
ShellInitInputs shell_init_inputs(const std::filesystem::path& config_dir,
                                  const core::Config& config,
                                  const plugin::PluginRegistry& registry,
                                  std::string_view inherited_segments);

// The command. Without --install the script goes to `out`; the messages of --install go to
// `err`.
boost::asio::awaitable<int> run_shell_init(const ShellInitArgs& args, CommandContext& context);
int run_shell_init(const ShellInitArgs& args, CommandContext& context, const core::EnvLookup& env,
                   std::ostream& out, std::ostream& err);

} // namespace vantor::cli
