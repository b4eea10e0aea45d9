/*
 * Produces the shell integration for bash, zsh and fish. The script printed by `shell-init`
 * exports each provider's default-context variables and the VORN_VANTOR_SEGMENTS list, then
 * defines a `tvk` wrapper that evals what `use` and `login` print, and a prompt that draws one
 * coloured bracket per segment token. `--install` appends a marked block to the shell's start-up
 * file unless a line there already runs a loader; `serve --install` makes the same check through
 * loads_shell_integration and shell_line. Segment tokens inherited from the parent shell keep
 * their providers' contexts as they came.
 */
#include "cli/shell_init.hpp"

#include "core/exports.hpp"
#include "core/state_files.hpp"
#include "util/fs.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <stdexcept>

namespace vantor::cli {

namespace fs = std::filesystem;

namespace {

constexpr char kEscape = '\x1b';

// Marked noreturn, so shell_rc_path needs no return after its last branch.
[[noreturn]] void fail_unsupported(std::string_view shell) {
  throw std::runtime_error(fmt::format("Unsupported shell: {}. Supported: bash, zsh, fish", shell));
}

// Every line, the last included, ends in a line feed, so the joined script ends in one.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// What differs between bash and zsh in the prompt lines.
struct PromptDialect {
  // Around the colour sequences, so that the line editor does not count them as columns. Bash
  // takes \[ and \] only in the PS1 text itself, not in the output of a command substitution
  // inside it; there it reads the bytes \001 and \002.
  std::string open;
  std::string close;
  // The name of the prompt variable: PROMPT or PS1.
  std::string variable;
  // How the loop splits the token list into words. Zsh does not split an unquoted parameter unless
  // it is written as ${=...}.
  std::string list_expression;
  // Runs the segment function before every prompt, after the user's own hooks.
  std::vector<std::string> hook;
};

PromptDialect prompt_dialect(std::string_view shell) {
  // The zsh hook looks the function up with (Ie), which yields 0 when it is absent. A script
  // sourced twice therefore adds the hook once.
  if (shell == "zsh") {
    return {"%{",
            "%}",
            "PROMPT",
            "${=VORN_VANTOR_SEGMENTS}",
            {"if (( ${precmd_functions[(Ie)_vorn_vantor_segments]:-0} == 0 )); then",
             "    precmd_functions+=(_vorn_vantor_segments)", "fi"}};
  }
  // A newline, not ";", before the hook: a user's command list may end in one already. An
  // array PROMPT_COMMAND gets it in its first element.
  return {"\x01",
          "\x02",
          "PS1",
          "$VORN_VANTOR_SEGMENTS",
          {R"(if [[ "${PROMPT_COMMAND[*]-}" != *_vorn_vantor_segments* ]]; then)",
           R"(    if [[ -n "${PROMPT_COMMAND-}" ]]; then PROMPT_COMMAND+=$'\n'; fi)",
           "    PROMPT_COMMAND+='_vorn_vantor_segments'", "fi"}};
}

std::string posix_script_body(std::string_view shell, const ShellInitInputs& inputs) {
  const PromptDialect d = prompt_dialect(shell);
  const std::string program = fmt::format("\"{}\"", core::shell_escape(inputs.program));
  // Example under bash: code "31" gives \x01, ESC, "[31m", \x02, so the line editor counts no
  // width for the sequence.
  const auto colour = [&](std::string_view code) {
    return fmt::format("{}{}[{}m{}", d.open, kEscape, code, d.close);
  };
  // Tokens read as provider:label:color:flag. "aws:prod:red:1" draws a red "[aws:prod*]", and an
  // unknown colour draws green. The function saves $? and returns it, so the prompt hook keeps the
  // last command's status. After an eval, the wrapper reruns the function so the new context shows
  // at the very next prompt.
  std::vector<std::string> lines{
      "# Wrapper: `tvk use` and `tvk login` set per-shell context via env vars",
      "tvk() {",
      R"(    if [[ "$1" == "use" || "$1" == "login" ]]; then)",
      "        local output",
      fmt::format(R"(        output=$(VORN_CLI_DISPATCHED=1 command {} "$@"))", program),
      "        local rc=$?",
      R"(        if [[ $rc -eq 0 && "$output" == *"export "* ]]; then)",
      R"(            eval "$output")",
      "            _vorn_vantor_segments",
      "        fi",
      "        return $rc",
      "    else",
      fmt::format(R"(        VORN_CLI_DISPATCHED=1 command {} "$@")", program),
      "    fi",
      "}",
      R"(vorn-vantor() { tvk "$@"; })",
      "",
      "# Prompt: render one [provider:ctx] bracket per provider from",
      "# $VORN_VANTOR_SEGMENTS into $_vorn_vantor_ps, which the prompt reads: a hook",
      "# before each prompt sets it, so no prompt starts a process.",
      "_vorn_vantor_segments() {",
      "    local rc=$? out='' tok provider label color ovr col star",
      fmt::format("    local reset='{}'", colour("0")),
      fmt::format("    for tok in {}; do", d.list_expression),
      R"(        provider="${tok%%:*}"; tok="${tok#*:}")",
      R"(        label="${tok%%:*}"; tok="${tok#*:}")",
      R"(        color="${tok%%:*}"; ovr="${tok##*:}")",
      R"(        case "$color" in)",
      fmt::format("            red)    col='{}' ;;", colour("31")),
      fmt::format("            yellow) col='{}' ;;", colour("33")),
      fmt::format("            blue)   col='{}' ;;", colour("34")),
      fmt::format("            *)      col='{}' ;;", colour("32")),
      "        esac",
      R"(        star=''; [ "$ovr" = "1" ] && star='*')",
      R"(        out="${out}${col}[${provider}:${label}${star}]${reset}")",
      "    done",
      fmt::format(R"(    if [ -z "$out" ]; then out="{}[tvk]${{reset}}"; fi)", colour("90")),
      "    _vorn_vantor_ps=$out",
      "    return $rc",
      "}",
      "_vorn_vantor_prompt() {",
      "    _vorn_vantor_segments",
      R"(    printf '%s' "$_vorn_vantor_ps")",
      "}",
      // Made outside a function, as a global, before the first call sets it.
      "_vorn_vantor_ps=''",
      "_vorn_vantor_segments",
  };
  // The hook comes after the definitions it calls.
  lines.insert(lines.end(), d.hook.begin(), d.hook.end());
  // The prompt text is only extended when it does not yet hold the literal ${_vorn_vantor_ps}, so
  // a second source adds no second bracket. For bash the line reads: if [[ "${PS1}" !=
  // *'${_vorn_vantor_ps}'* ]]; then
  lines.push_back(
      fmt::format(R"(if [[ "${{{}}}" != *'${{_vorn_vantor_ps}}'* ]]; then)", d.variable));
  if (shell == "zsh") {
    // The bracket is stored single-quoted and unexpanded. PROMPT_SUBST makes zsh expand it each
    // time it draws the prompt.
    lines.emplace_back("    setopt PROMPT_SUBST");
  }
  // Inline puts the bracket and a space before the old prompt. Otherwise the bracket takes a line
  // of its own above it.
  if (inputs.inline_layout) {
    lines.push_back(fmt::format(R"(    {0}='${{_vorn_vantor_ps}} '"${{{0}}}")", d.variable));
  } else {
    lines.push_back(fmt::format(R"(    {0}='${{_vorn_vantor_ps}}'$'\n'"${{{0}}}")", d.variable));
  }
  lines.emplace_back("fi");
  return join_lines(lines);
}

// Fish sends the wrapped command's standard output to a temporary file, and the export lines read
// that file back.
std::string fish_script_body(const ShellInitInputs& inputs) {
  const std::string program = fmt::format("\"{}\"", core::fish_escape(inputs.program));
  std::vector<std::string> lines{
      "# Wrapper: `tvk use` and `tvk login` set per-shell context via env vars",
      "function tvk",
      R"(    if test "$argv[1]" = "use"; or test "$argv[1]" = "login")",
      "        set -l tmpfile (mktemp)",
      // Standard error stays the caller's: reopening it by name would truncate a log file.
      fmt::format("        VORN_CLI_DISPATCHED=1 command {} $argv >$tmpfile", program),
      "        set -l rc $status",
  };
  // Each export line is read back exactly as `use` escaped it, so values arrive unchanged.
  for (const auto& line : core::fish_apply_exports_lines()) {
    lines.push_back(line);
  }
  for (const char* line : {
           "        rm -f $tmpfile",
           "        return $rc",
           "    else",
       }) {
    lines.emplace_back(line);
  }
  lines.push_back(fmt::format("        VORN_CLI_DISPATCHED=1 command {} $argv", program));
  // Fish has no hook: fish_prompt renders the segments itself, then calls the copied original. The
  // functions -q guard keeps a second source from copying the wrapper over the original, where it
  // would call itself.
  for (const char* line : {
           "    end",
           "end",
           "function vorn-vantor; tvk $argv; end",
           "",
           "# Prompt: reads $VORN_VANTOR_SEGMENTS (instant, no subprocess)",
           "function _vorn_vantor_prompt",
           R"(    if set -q VORN_VANTOR_SEGMENTS; and test -n "$VORN_VANTOR_SEGMENTS")",
           "        for tok in (string split ' ' -- $VORN_VANTOR_SEGMENTS)",
           "            set -l parts (string split ':' -- $tok)",
           "            set -l provider $parts[1]",
           "            set -l label $parts[2]",
           "            set -l color $parts[3]",
           "            set -l ovr $parts[4]",
           "            set -l fcol green",
           "            switch $color",
           "                case red; set fcol red",
           "                case yellow; set fcol yellow",
           "                case blue; set fcol blue",
           "            end",
           "            set -l star ''",
           R"(            test "$ovr" = '1'; and set star '*')",
           "            set_color $fcol",
           R"(            echo -n "[$provider:$label$star]")",
           "            set_color normal",
           "        end",
           "    else",
           "        set_color brblack",
           "        echo -n '[tvk]'",
           "        set_color normal",
           "    end",
           "end",
           "if not functions -q _original_fish_prompt",
           "    functions -c fish_prompt _original_fish_prompt",
           "    function fish_prompt",
           "        _vorn_vantor_prompt",
       }) {
    lines.emplace_back(line);
  }
  lines.emplace_back(inputs.inline_layout ? "        echo -n ' '" : "        echo ''");
  for (const char* line : {
           "        _original_fish_prompt",
           "    end",
           "end",
       }) {
    lines.emplace_back(line);
  }
  return join_lines(lines);
}

// Fish gets a global exported `set -gx`; bash and zsh get core::export_line.
std::string variable_line(std::string_view shell, std::string_view name, std::string_view value) {
  if (shell == "fish") {
    return fmt::format("set -gx {} \"{}\"\n", name, core::fish_escape(value));
  }
  return core::export_line(name, value);
}

} // namespace

bool is_supported_shell(std::string_view shell) {
  return shell == "bash" || shell == "zsh" || shell == "fish";
}

// Leading dashes are dropped, as in a login shell's "-zsh". "/usr/bin/zsh" gives "zsh", and
// "/bin/sh" gives none. A name made only of dashes becomes empty and is refused.
std::optional<std::string> shell_from_path(std::string_view shell_path) {
  const fs::path path(shell_path);
  std::string name = util::utf8_lossy(path.filename().string());
  const auto first = name.find_first_not_of('-');
  name.erase(0, first == std::string::npos ? name.size() : first);
  if (!is_supported_shell(name)) {
    return std::nullopt;
  }
  return name;
}

std::optional<std::string> detect_shell(const core::EnvLookup& env) {
  const auto value = env("SHELL");
  if (!value) {
    return std::nullopt;
  }
  return shell_from_path(*value);
}

ShellPaths ShellPaths::from_env(const core::EnvLookup& env) {
  return {core::home_dir(env), env("XDG_CONFIG_HOME")};
}

fs::path shell_rc_path(std::string_view shell, const ShellPaths& paths) {
  if (!paths.home) {
    throw std::runtime_error("cannot determine home directory");
  }
  if (shell == "zsh") {
    return *paths.home / ".zshrc";
  }
  if (shell == "bash") {
    return *paths.home / ".bashrc";
  }
  if (shell == "fish") {
    // An empty XDG_CONFIG_HOME counts as unset. With it unset, the file is
    // ~/.config/fish/config.fish.
    const fs::path base = paths.xdg_config_home && !paths.xdg_config_home->empty()
                              ? fs::path(*paths.xdg_config_home)
                              : *paths.home / ".config";
    return base / "fish" / "config.fish";
  }
  fail_unsupported(shell);
}

// The block sits between kShellBlockBegin and the closing marker, with a leading line feed. Its
// command runs only while `tvk` is on the command path.
std::string shell_init_block(std::string_view shell) {
  // Run as the wrapper runs it, so a new shell prints nothing; skipped once tvk is gone.
  const std::string command =
      shell == "fish"
          ? std::string("if command -q tvk; VORN_CLI_DISPATCHED=1 command tvk shell-init fish | "
                        "source; end")
          : fmt::format(
                R"x(if command -v tvk >/dev/null 2>&1; then eval "$(VORN_CLI_DISPATCHED=1 command tvk shell-init {})"; fi)x",
                shell);
  return fmt::format("\n{}\n# Managed by `tvk init` — remove this block to disable vorn-vantor "
                     "shell integration.\n{}\n# <<< vorn-vantor <<<\n",
                     kShellBlockBegin, command);
}

fs::path installed_executable(const fs::path& home) {
  return home / ".local" / "bin" / "vorn-vantor";
}

// The line starts and ends with a line feed. Callers that look for it inside a file match it
// without these two.
std::string shell_line(const fs::path& executable, std::string_view shell) {
  // Run as the wrapper runs it, so a new shell prints nothing; skipped once the program is gone.
  const std::string quoted = fmt::format("\"{}\"", core::shell_escape(executable.string()));
  return fmt::format(
      "\nif [ -x {0} ]; then eval \"$(VORN_CLI_DISPATCHED=1 {0} shell-init {1})\"; fi\n", quoted,
      shell);
}

namespace {

// What the shell runs of one line of a start-up file: the line up to its comment, which starts
// at a "#" that begins a word outside quotes (bash, zsh and fish alike).
std::string_view running_part(std::string_view line) {
  // A "#" counts as a comment only at the start or after one of these characters. "a#b" keeps its
  // "#", "a #b" is cut, and a "#" inside quotes is kept.
  constexpr std::string_view kWordBreaks = " \t;&|()<>";
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote == '\'') {
      quote = c == '\'' ? 0 : quote;
    } else if (c == '\\') {
      ++i;
    } else if (quote == '"') {
      quote = c == '"' ? 0 : quote;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '#' && (i == 0 || kWordBreaks.find(line[i - 1]) != std::string_view::npos)) {
      return line.substr(0, i);
    }
  }
  return line;
}

} // namespace

// Only the running part of each line is searched. A commented-out loader such as "# eval \"$(tvk
// shell-init zsh)\"" therefore does not count as loaded.
bool loads_shell_integration(std::string_view text, std::string_view shell, const fs::path& home) {
  const std::string line = shell_line(installed_executable(home), shell);
  // The own loaders: the marked block's and `serve --install`'s lines, `eval "$(tvk shell-init
  // bash)"` as written by hand, older forms.
  const std::string_view markers[] = {"tvk shell-init", "vorn-vantor shell-init",
                                      "_vorn_vantor_prompt",
                                      std::string_view(line).substr(1, line.size() - 2)};
  std::size_t start = 0;
  while (start < text.size()) {
    // min turns npos into the text's end when the last line has no line feed.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view running = running_part(text.substr(start, end - start));
    if (std::ranges::any_of(markers, [&](std::string_view marker) {
          return running.find(marker) != std::string_view::npos;
        })) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// The returned flag is true when the file already loads the integration; nothing is written then.
// shell_rc_path has thrown by this point if there is no home, so paths.home is set where it is
// dereferenced.
ShellInitInstall install_shell_init(std::string_view shell, const ShellPaths& paths) {
  const fs::path file = shell_rc_path(shell, paths);
  // An unreadable file is an error here (FileReadError), never taken for an empty one.
  const std::optional<std::string> text = util::read_file_if_exists(file);
  if (text && !util::is_valid_utf8(*text)) {
    throw std::runtime_error(
        fmt::format("Cannot read {} as UTF-8 text; it was left unchanged", file.string()));
  }
  if (text && loads_shell_integration(*text, shell, *paths.home)) {
    return {file, true};
  }
  if (file.has_parent_path()) {
    fs::create_directories(file.parent_path());
  }
  std::string addition;
  // A file that ends mid-line gets a line feed first, so the block's marker starts a line of its
  // own.
  if (text && !text->empty() && text->back() != '\n') {
    addition += '\n';
  }
  addition += shell_init_block(shell);
  util::append_to_file(file, addition, util::IfMissing::Create);
  return {file, false};
}

// The variables come before the body, so the prompt's first render inside the body already sees
// the segments.
std::string shell_init_script(std::string_view shell, const ShellInitInputs& inputs) {
  std::string out = fmt::format("# vorn-vantor shell integration for {}\n\n", shell);
  for (const auto& [name, value] : inputs.variables) {
    out += variable_line(shell, name, value);
  }
  out += variable_line(shell, "VORN_VANTOR_SEGMENTS", inputs.segments);
  out += '\n';
  out += shell == "fish" ? fish_script_body(inputs) : posix_script_body(shell, inputs);
  return out;
}

ShellInitInputs shell_init_inputs(const fs::path& config_dir, const core::Config& config,
                                  const plugin::PluginRegistry& registry,
                                  std::string_view inherited_segments) {
  ShellInitInputs inputs;
  if (const auto executable = util::running_executable()) {
    inputs.program = executable->string();
  }
  // Any layout other than "inline" puts the bracket on its own line.
  inputs.inline_layout = config.prompt.layout == "inline";
  // A provider with a token in the inherited list keeps the parent's context whole: its
  // variables and its token stay as they came.
  std::set<std::string> inherited;
  std::vector<std::string> tokens;
  // Each inherited token keeps its place in the list, and its provider is marked as taken.
  for (auto& [key, token] : core::parse_segments(inherited_segments)) {
    inherited.insert(std::move(key));
    tokens.push_back(std::move(token));
  }
  // A provider is skipped when it has no default context or its token came from the parent. The
  // port is the provider table's setting, falling back to the plugin's endpoint port.
  for (const auto& [id, plugin] : registry.sorted_providers()) {
    const auto context = core::load_default_context(config_dir, id);
    if (!context || inherited.contains(id)) {
      continue;
    }
    const std::uint16_t port = config.provider(id).credential_port(plugin->endpoint_spec().port);
    for (auto& pair : plugin->default_env(*context, port)) {
      inputs.variables.push_back(std::move(pair));
    }
  }
  // The list starts as the inherited tokens, and replace_segment merges in each remaining default
  // context's token.
  std::string segments = util::join(tokens, " ");
  for (const auto& context : core::list_default_contexts(config_dir)) {
    if (inherited.contains(context.provider_id)) {
      continue;
    }
    segments = core::replace_segment(
        segments, core::segment_token(context, registry.segment_color(context.provider_id),
                                      core::Override::No));
  }
  inputs.segments = std::move(segments);
  return inputs;
}

boost::asio::awaitable<int> run_shell_init(const ShellInitArgs& args, CommandContext& context) {
  // Binds the plain version to the process environment and the standard streams.
  co_return run_shell_init(args, context, core::process_env(), std::cout, std::cerr);
}

int run_shell_init(const ShellInitArgs& args, CommandContext& context, const core::EnvLookup& env,
                   std::ostream& out, std::ostream& err) {
  // A shell given on the command line takes precedence over $SHELL.
  const std::optional<std::string> shell = args.shell ? args.shell : detect_shell(env);
  if (!shell) {
    throw std::runtime_error("Could not detect your shell from $SHELL. Pass one explicitly, "
                             "e.g. `tvk shell-init zsh`.");
  }
  // A shell named on the command line has not been checked yet.
  if (!is_supported_shell(*shell)) {
    fail_unsupported(*shell);
  }
  if (args.install) {
    const ShellPaths paths = ShellPaths::from_env(env);
    const ShellInitInstall installed = install_shell_init(*shell, paths);
    const std::string shown = core::display_path(installed.file, paths.home);
    // Here nothing was written, so there is no need to source the file again.
    if (installed.already_present) {
      err << fmt::format("✓ vorn-vantor shell integration already present in {}\n", shown);
    } else {
      err << fmt::format("✓ Wrote vorn-vantor shell integration to {}\n", shown);
      err << fmt::format("  Restart your shell or run: source {}\n", shown);
    }
    err.flush();
    return 0;
  }
  std::optional<std::string> inherited = env("VORN_VANTOR_SEGMENTS");
  // An inherited list that is not valid UTF-8 is treated as unset, so every provider uses its
  // default context.
  if (inherited && !util::is_valid_utf8(*inherited)) {
    inherited.reset();
  }
  out << shell_init_script(*shell, shell_init_inputs(context.config_dir, context.config,
                                                     context.registry, inherited.value_or("")));
  out.flush();
  return 0;
}

} // namespace vantor::cli
