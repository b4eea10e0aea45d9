// Shell detection, start-up files and the marked block; the script itself evaluated by real
// bash, zsh and fish with a stand-in program, so that quoting, the wrapper and the prompt
// function are checked by the shells that read them.
#include "cli/shell_init.hpp"

#include "cli/provider_registry.hpp"
#include "core/exports.hpp"
#include "core/state_files.hpp"
#include "support/pty_run.hpp"
#include "support/run_binary.hpp"
#include "support/shell_trap.hpp"
#include "support/test_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace vantor::cli {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;

// Each case pairs a shell path with the name expected back. The cases expect only the last path
// component to count, leading dashes (as in "-zsh" or "--bash") to be stripped, and the match to
// be case sensitive, so "/bin/Bash", "/bin/" and "" give no shell at all.
TEST(ShellInit, DetectsTheShellFromItsPath) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"/bin/zsh", "zsh"},
      {"-zsh", "zsh"},
      {"/usr/bin/--bash", "bash"},
      {"/usr/local/bin/fish", "fish"},
      {"/bin/tcsh", {}},
      {"/bin/", {}},
      {"", {}},
      {"/bin/Bash", {}},
  };
  for (const auto& [path, shell] : cases) {
    EXPECT_EQ(shell_from_path(path), shell) << path;
  }
  // If the lookup function returns nothing for every name, detect_shell must report no shell
  // rather than falling back to a default one.
  EXPECT_EQ(detect_shell([](const std::string&) { return std::nullopt; }), std::nullopt);
}

// zsh and bash ignore the xdg value and use the home. fish uses "<xdg>/fish/config.fish" only when
// xdg is present and non-empty. An empty or missing value falls back to
// "<home>/.config/fish/config.fish".
TEST(ShellInit, StartUpFileOfEachShell) {
  const fs::path home = "/h";
  struct Case {
    std::string shell;
    std::optional<std::string> xdg;
    fs::path file;
  };
  const std::vector<Case> cases{
      {"zsh", "/x", "/h/.zshrc"},
      {"bash", {}, "/h/.bashrc"},
      {"fish", "/x", "/x/fish/config.fish"},
      {"fish", "", "/h/.config/fish/config.fish"},
      {"fish", {}, "/h/.config/fish/config.fish"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_rc_path(c.shell, {home, c.xdg}), c.file) << c.shell;
  }
  // ShellPaths without a home makes the lookup throw even for bash. An unknown shell is rejected
  // with a message listing the supported ones.
  EXPECT_THAT([] { shell_rc_path("bash", {}); },
              ::testing::ThrowsMessage<std::runtime_error>("cannot determine home directory"));
  EXPECT_THAT(
      [&] {
        shell_rc_path("tcsh", {home, {}});
      },
      ::testing::ThrowsMessage<std::runtime_error>(
          "Unsupported shell: tcsh. Supported: bash, zsh, fish"));
}

// Installing appends the marked block and keeps the file's permission bits. A second install finds
// the block, reports already_present and leaves the text as it was.
TEST(ShellInit, InstallAppendsTheBlockOnce) {
  TestEnv env;
  const fs::path rc = env.write_file("home/.bashrc", "alias ll='ls -l'");
  ::chmod(rc.c_str(), 0640);
  // The bash loader runs only when `command -v tvk` finds the program. A shell whose program was
  // removed therefore still starts without an error from this line.
  const std::string block =
      "\n# >>> vorn-vantor >>>\n"
      "# Managed by `tvk init` — remove this block to disable vorn-vantor "
      "shell integration.\n"
      "if command -v tvk >/dev/null 2>&1; then eval \"$(VORN_CLI_DISPATCHED=1 "
      "command tvk shell-init bash)\"; fi\n"
      "# <<< vorn-vantor <<<\n";
  const ShellPaths paths{env.home(), {}};
  const ShellInitInstall first = install_shell_init("bash", paths);
  EXPECT_EQ(first.file, rc);
  EXPECT_FALSE(first.already_present);
  // The original text had no final newline, so one is inserted before the block. The block itself
  // begins with a blank line.
  EXPECT_EQ(testing::read_file(rc), "alias ll='ls -l'\n" + block);
  EXPECT_EQ(testing::file_mode(rc), 0640u);

  const ShellInitInstall second = install_shell_init("bash", paths);
  EXPECT_TRUE(second.already_present);
  EXPECT_EQ(testing::read_file(rc), "alias ll='ls -l'\n" + block);

  // fish: the file and its folders are made; a start-up file that is a link stays one.
  const fs::path dotfiles = env.write_file("dotfiles/config.fish", "set -x A 1\n");
  fs::create_directories(env.root() / "xdg" / "fish");
  // The fish start-up file is a symlink into a dotfiles folder. The block must land in the target
  // file, and the link must still be a link afterwards.
  fs::create_symlink(dotfiles, env.root() / "xdg" / "fish" / "config.fish");
  install_shell_init("fish", {env.home(), (env.root() / "xdg").string()});
  EXPECT_TRUE(fs::is_symlink(env.root() / "xdg" / "fish" / "config.fish"));
  EXPECT_THAT(testing::read_file(dotfiles),
              ::testing::HasSubstr("set -x A 1\n\n# >>> vorn-vantor >>>\n"));
  EXPECT_THAT(testing::read_file(dotfiles),
              ::testing::HasSubstr("\nif command -q tvk; VORN_CLI_DISPATCHED=1 command tvk "
                                   "shell-init fish | source; end\n# <<< vorn-vantor <<<\n"));
  // The home's "new" folder does not exist yet. The install creates it, and the new file holds
  // only the block, still starting with its leading newline.
  install_shell_init("zsh", {env.home() / "new", {}});
  EXPECT_EQ(testing::read_file(env.home() / "new" / ".zshrc"),
            "\n# >>> vorn-vantor >>>\n"
            "# Managed by `tvk init` — remove this block to disable vorn-vantor shell "
            "integration.\n"
            "if command -v tvk >/dev/null 2>&1; then eval \"$(VORN_CLI_DISPATCHED=1 command tvk "
            "shell-init zsh)\"; fi\n"
            "# <<< vorn-vantor <<<\n");
}

// What counts as a loader already there, so that no second one is added: a line that runs the
// block's loader, the exact line of `serve --install` for this home and shell, an own line naming
// the program. What stands in a comment runs nothing, in all three shells.
TEST(ShellInit, RecognisesTheLoadersAlreadyInAStartUpFile) {
  // The checker is given the shell and the home. The exact line serve --install writes therefore
  // counts only for the same installed path and shell; the same line for another home or shell
  // does not.
  const fs::path home = "/home/u";
  const fs::path installed = home / ".local/bin/vorn-vantor";
  // shell_line yields the PATH-independent loader that serve --install writes, naming the
  // installed copy by its absolute path.
  const std::string zsh_line = shell_line(installed, "zsh");
  const std::string bash_line = shell_line(installed, "bash");
  struct Case {
    const char* name;
    const char* shell;
    std::string text;
    bool loads;
  };
  // Each case gives the start-up text and whether a shell reading it would run the integration.
  // Several cases put a '#' before the loader, inside a word or inside quotes, to pin down where a
  // comment begins.
  const Case cases[] = {
      {"the marked block", "zsh", "x=1\n" + shell_init_block("zsh"), true},
      {"the fish block", "fish", "set -x A 1\n" + shell_init_block("fish"), true},
      {"the line of serve --install", "zsh", "# mine\n" + zsh_line, true},
      {"an own loader", "zsh", "eval \"$(vorn-vantor shell-init zsh)\"\n", true},
      {"the loader written by hand", "bash", "eval \"$(tvk shell-init bash)\"\n", true},
      {"the fish loader written by hand", "fish", "tvk shell-init fish | source\n", true},
      {"indented, after other lines", "bash", "alias ll='ls -l'\n  eval \"$(tvk shell-init bash)\"",
       true},
      {"a comment after the loader", "bash", "eval \"$(tvk shell-init bash)\" # tvk\n", true},
      {"a # inside a word or quotes", "zsh",
       "a=x#1; echo \"#\" '#'; eval \"$(tvk shell-init zsh)\"\n", true},
      {"the line for another home", "zsh", shell_line("/home/v/.local/bin/vorn-vantor", "zsh"),
       false},
      {"the line for another shell", "zsh", bash_line, false},
      {"nothing of ours", "zsh", "export PATH=\"/home/u/.local/bin:$PATH\"\n", false},
      {"a commented loader", "bash", "# eval \"$(tvk shell-init bash)\"\n", false},
      {"an indented commented loader", "zsh", "\t  #eval \"$(tvk shell-init zsh)\"\n", false},
      {"a commented fish loader", "fish", "# tvk shell-init fish | source\n", false},
      {"a loader after a comment sign", "bash", "echo hi # eval \"$(tvk shell-init bash)\"\n",
       false},
      {"a fish loader after a comment sign", "fish", "set -x A 1 # tvk shell-init fish | source\n",
       false},
      {"a loader after ;#", "zsh", "true;# eval \"$(tvk shell-init zsh)\"\n", false},
      {"the commented line of serve --install", "bash", "\n#" + bash_line.substr(1), false},
      {"a block whose loader is commented out", "bash",
       "\n# >>> vorn-vantor >>>\n# eval \"$(tvk shell-init bash)\"\n# <<< vorn-vantor <<<\n",
       false},
      {"the prompt function in a comment", "zsh", "# see _vorn_vantor_prompt\n", false},
  };
  // SCOPED_TRACE adds the case name to any failure reported by the check below.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loads_shell_integration(c.text, c.shell, home), c.loads);
  }
}

// The commands that check for a loader share the one above: `shell-init --install` adds its block
// beside a commented one.
TEST(ShellInit, InstallAddsTheBlockBesideACommentedLoader) {
  TestEnv env;
  const std::string commented = "# eval \"$(tvk shell-init bash)\"\n";
  const fs::path rc = env.write_file("home/.bashrc", commented);
  // The commented loader is not counted, so the block is appended. The text already ends in a
  // newline, so no extra one is inserted before the block's own leading newline.
  const ShellInitInstall install = install_shell_init("bash", {env.home(), {}});
  EXPECT_FALSE(install.already_present);
  EXPECT_EQ(testing::read_file(rc), commented + shell_init_block("bash"));
}

// A failed read must abort before any write. A directory in the start-up file's place makes the
// read fail with a system error, and the directory is left empty.
TEST(ShellInit, AStartUpFileThatCannotBeReadIsAnErrorNotEmpty) {
  TestEnv env;
  // A directory in its place cannot be read even by root.
  fs::create_directories(env.home() / ".zshrc");
  EXPECT_THROW(install_shell_init("zsh", {env.home(), {}}), std::system_error);
  EXPECT_TRUE(fs::is_directory(env.home() / ".zshrc"));
  EXPECT_TRUE(fs::is_empty(env.home() / ".zshrc"));

  // The byte 0xE9 standing alone is not valid UTF-8, so the text cannot be decoded. The install
  // must throw, naming the file, and leave every byte as it was.
  const std::string latin1 = "export NAME=\"Jos\xe9\"\n";
  const fs::path rc = env.write_file("home/.bashrc", latin1);
  EXPECT_THAT(
      [&] {
        install_shell_init("bash", {env.home(), {}});
      },
      ::testing::ThrowsMessage<std::runtime_error>("Cannot read " + rc.string() +
                                                   " as UTF-8 text; it was left unchanged"));
  EXPECT_EQ(testing::read_file(rc), latin1);
}

// A new shell keeps a context it inherited whole; one without gets the stored default whole.
TEST(ShellInit, InheritedContextOrTheDefaultWhole) {
  TestEnv env;
  const fs::path dir = env.config_dir();
  // Two stored defaults, one per provider. The gcp one carries a project_id entry, and that entry
  // feeds the two project variables expected below.
  core::write_default_context(dir, plugin::Context{"aws", "1/Dev", "dev", {}, {}, {}, "eu-west-1"});
  core::write_default_context(
      dir, plugin::Context{"gcp", "p", "Proj", {}, {}, {{"project_id", "p"}}, ""});
  const auto registry = cli::build_registry(core::Config{}, dir);
  // The expected header is built from the session token held in dir, so it matches whatever token
  // the directory stores.
  const std::string bearer = "Bearer " + core::load_or_create_session_token(dir);
  const std::vector<std::pair<std::string, std::string>> aws_vars{
      {"AWS_REGION", "eu-west-1"},
      {"AWS_DEFAULT_REGION", "eu-west-1"},
      // By id: the shell's SDKs keep the context its prompt names when the default changes.
      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://localhost:9911/credentials/1/Dev"},
      {"AWS_CONTAINER_AUTHORIZATION_TOKEN", bearer}};
  const std::vector<std::pair<std::string, std::string>> gcp_vars{{"GOOGLE_CLOUD_PROJECT", "p"},
                                                                  {"CLOUDSDK_CORE_PROJECT", "p"}};
  struct Case {
    std::string inherited;
    std::vector<std::pair<std::string, std::string>> variables;
    std::string segments;
  };
  // both lists the aws variables followed by the gcp ones. This is the order expected when no
  // context is inherited.
  auto both = aws_vars;
  both.insert(both.end(), gcp_vars.begin(), gcp_vars.end());
  // Inherited segments are four-field tokens split at blanks and tabs. A provider named there
  // keeps its inherited token and exports none of its variables. Each provider not named gets its
  // stored default appended after the inherited tokens. For example, inheriting "aws:prod:red:1"
  // yields only gcp's variables and "aws:prod:red:1 gcp:Proj:blue:0".
  const std::vector<Case> cases{
      {"", both, "aws:dev:green:0 gcp:Proj:blue:0"},
      {"aws:prod:red:1", gcp_vars, "aws:prod:red:1 gcp:Proj:blue:0"},
      {" gcp:other:blue:1\tazure:x:green:1 ", aws_vars,
       "gcp:other:blue:1 azure:x:green:1 aws:dev:green:0"},
  };
  for (const auto& c : cases) {
    const ShellInitInputs inputs = shell_init_inputs(dir, core::Config{}, registry, c.inherited);
    EXPECT_EQ(inputs.variables, c.variables) << c.inherited;
    EXPECT_EQ(inputs.segments, c.segments) << c.inherited;
  }

  // A provider left out of the run still shows its own colour.
  core::Config without_gcp;
  // gcp is disabled, so it is left out of the registry. Its stored default still appears in the
  // segments with its blue colour.
  without_gcp.providers["gcp"].enabled = false;
  const auto aws_only = cli::build_registry(without_gcp, dir);
  EXPECT_EQ(shell_init_inputs(dir, without_gcp, aws_only, "").segments,
            "aws:dev:green:0 gcp:Proj:blue:0");
}

// The scripts differ in layout. By default the segments sit on their own line above the user's
// prompt, joined by $'\n'. With inline_layout they share the prompt line, separated by a blank.
// zsh also needs PROMPT_SUBST so that ${_vorn_vantor_ps} is expanded each time the prompt is
// drawn.
TEST(ShellInit, LayoutAndShellSpecificLines) {
  ShellInitInputs inputs;
  inputs.program = "/opt/tvk";
  const std::string bash = shell_init_script("bash", inputs);
  const std::string zsh = shell_init_script("zsh", inputs);
  EXPECT_THAT(bash, ::testing::StartsWith("# vorn-vantor shell integration for bash\n\n"
                                          "export VORN_VANTOR_SEGMENTS=\"\"\n\n"));
  EXPECT_THAT(bash, ::testing::HasSubstr("    PS1='${_vorn_vantor_ps}'$'\\n'\"${PS1}\"\n"));
  EXPECT_THAT(bash, ::testing::Not(::testing::HasSubstr("setopt")));
  EXPECT_THAT(zsh,
              ::testing::HasSubstr("    setopt PROMPT_SUBST\n"
                                   "    PROMPT='${_vorn_vantor_ps}'$'\\n'\"${PROMPT}\"\n"));
  // ${=...} is zsh's explicit word splitting. zsh does not split an unquoted parameter by default,
  // so the loop would otherwise see one token.
  EXPECT_THAT(zsh, ::testing::HasSubstr("    for tok in ${=VORN_VANTOR_SEGMENTS}; do\n"));
  EXPECT_THAT(shell_init_script("fish", inputs), ::testing::HasSubstr("        echo ''\n"));
  inputs.inline_layout = true;
  EXPECT_THAT(shell_init_script("bash", inputs),
              ::testing::HasSubstr("    PS1='${_vorn_vantor_ps} '\"${PS1}\"\n"));
  EXPECT_THAT(shell_init_script("fish", inputs), ::testing::HasSubstr("        echo -n ' '\n"));
}

// The script in the real shell of the parameter, in a home of its own; skipped without it.
class ScriptInShells : public ::testing::TestWithParam<std::string> {
protected:
  // GTEST_SKIP in SetUp skips the test body when the parameter's shell cannot be found.
  void SetUp() override {
    path = testing::find_shell(shell);
    if (!path) {
      GTEST_SKIP() << shell << " is not installed (scripts/packages.txt lists it)";
    }
  }
  const std::string shell = GetParam();
  std::optional<fs::path> path;
  TestEnv env;
  // The trap's strings are placed into values and paths by the tests, which then fail if sprung()
  // turns true.
  const testing::ShellTrap trap{env.root()};
};

// The stand-in program sits in a folder whose name holds a blank and shell code, and answers
// `use` with export lines whose values hold everything a shell could take for code.
TEST_P(ScriptInShells, WrapperAndValuesRunNothingAndArriveByteForByte) {
  // hostile combines quotes, a backslash, $HOME, ! and the trap's strings. Every value carrying it
  // must arrive as literal text.
  const std::string hostile = "a=b \"q\" 'p' " + trap.run + trap.tick + " \\ $HOME ! x";
  // The program's folder name holds a blank and trap text, so the wrapper must quote the program
  // path to call it.
  const fs::path dir = env.root() / ("my tools " + trap.run);
  fs::create_directories(dir);
  const fs::path program = dir / "tvk";
  {
    const std::string exports = core::export_line("VORN_VANTOR_SEGMENTS", "aws:prod:red:1") +
                                core::export_line("AWS_REGION", hostile);
    env.write_file(env.root() / "exports", exports);
    // The script appends its arguments to the calls file. For `use` it also prints the prepared
    // export lines for the wrapper to evaluate.
    env.write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" +
                                (env.root() / "calls").string() + "\"\n" +
                                "[ \"$1\" = use ] && cat \"" + (env.root() / "exports").string() +
                                "\"\nexit 0\n");
    ::chmod(program.c_str(), 0755);
  }
  ShellInitInputs inputs;
  inputs.program = program.string();
  inputs.variables = {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://x/" + hostile},
                      {"GOOGLE_CLOUD_PROJECT", hostile}};
  inputs.segments = "gcp:proj:blue:0";
  const fs::path script_file =
      env.write_file(env.root() / "init", shell_init_script(shell, inputs));

  // bash and zsh source the script twice, to check that a second load does not put the prompt
  // function in twice. PS1 and PROMPT are set first so the expected prompt text is known.
  const std::string load = shell == "fish" ? "source '" + script_file.string() + "'\n"
                                           : "PS1='$ '\nPROMPT='$ '\n. '" + script_file.string() +
                                                 "'\n. '" + script_file.string() + "'\n";
  // Each printf ends every field with a NUL byte, so values holding newlines or other bytes can be
  // split apart exactly below.
  std::string script = load;
  script += shell == "fish" ? "printf '%s\\0' \"$AWS_CONTAINER_CREDENTIALS_FULL_URI\" "
                              "\"$GOOGLE_CLOUD_PROJECT\" (_vorn_vantor_prompt)\n"
                            : "printf '%s\\0' \"$AWS_CONTAINER_CREDENTIALS_FULL_URI\" "
                              "\"$GOOGLE_CLOUD_PROJECT\" \"$(_vorn_vantor_prompt)\"\n";
  if (shell != "fish") {
    script += "printf '%s\\0' \"$" + std::string(shell == "zsh" ? "PROMPT" : "PS1") + "\"\n";
  }
  script += "tvk use aws prod\n";
  script += "printf '%s\\0' \"$AWS_REGION\" \"$VORN_VANTOR_SEGMENTS\"\n";
  script += shell == "fish" ? "printf '%s\\0' (_vorn_vantor_prompt)\n"
                            : "printf '%s\\0' \"$(_vorn_vantor_prompt)\"\n";
  // The vorn-vantor command must reach the program with its arguments unchanged, as the check on
  // the calls file shows.
  script += "vorn-vantor status --prompt\n";

  const testing::BinaryRun result = testing::run_shell(*path, script, env);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(trap.sprung()) << shell << " ran a command from a value or the path";

  // bash reads \001/\002 around the colours, zsh %{ %}; fish draws with set_color.
  const auto wrap = [&](const std::string& code) {
    if (shell == "bash") {
      return "\x01\x1b[" + code + "m\x02";
    }
    if (shell == "zsh") {
      return "%{\x1b[" + code + "m%}";
    }
    return std::string();
  };
  std::vector<std::string> fields;
  std::string field;
  // The output is split at NUL bytes. Text after the last NUL would be dropped, but every printf
  // above ends with one.
  for (const char c : result.out) {
    if (c == '\0') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  ASSERT_GE(fields.size(), 5u) << result.out;
  EXPECT_EQ(fields[0], "http://x/" + hostile);
  EXPECT_EQ(fields[1], hostile);
  // next is the index of the first field printed after `tvk use`. bash and zsh print one extra
  // field, the prompt variable, so it moves from 3 to 4.
  std::size_t next = 3;
  if (shell == "fish") {
    EXPECT_THAT(fields[2], ::testing::HasSubstr("[gcp:proj]"));
  } else {
    // 34 is the ANSI blue colour and 0 resets it, matching the "blue" field of "gcp:proj:blue:0".
    EXPECT_EQ(fields[2], wrap("34") + "[gcp:proj]" + wrap("0"));
    // Evaluated twice, the prompt holds the function once.
    EXPECT_EQ(fields[3], "${_vorn_vantor_ps}\n$ ");
    next = 4;
  }
  ASSERT_GE(fields.size(), next + 3) << result.out;
  EXPECT_EQ(fields[next], hostile);
  EXPECT_EQ(fields[next + 1], "aws:prod:red:1");
  if (shell == "fish") {
    EXPECT_THAT(fields[next + 2], ::testing::HasSubstr("[aws:prod*]"));
  } else {
    // After `use`, the segment list is "aws:prod:red:1": 31 is ANSI red, and a last field of 1
    // adds the "*" that "gcp:proj:blue:0" did not get.
    EXPECT_EQ(fields[next + 2], wrap("31") + "[aws:prod*]" + wrap("0"));
  }
  // Every other command passes through unchanged.
  EXPECT_EQ(testing::read_file(env.root() / "calls"), "use aws prod\nstatus --prompt\n");
}

// At the prompts of an interactive shell: the segments come from the hook, new ones after
// `tvk use`, a hostile segment list runs nothing, and the user's own prompt hooks, before and
// after the integration, still run and see the status of the last command.
TEST_P(ScriptInShells, HookDrawsTheSegmentsAndKeepsTheUsersHooks) {
  // The script answers every call by printing one export of a new segment list. The wrapper
  // evaluates it after `tvk use`.
  const fs::path program = env.write_script(
      "stand-in", "#!/bin/sh\necho 'export VORN_VANTOR_SEGMENTS=\"aws:prod:red:1\"'\n");
  ShellInitInputs inputs;
  inputs.program = program.string();
  // The initial segments begin with trap text. The hook must print them inside brackets, never run
  // them.
  const std::string hostile = "x" + trap.run + trap.tick;
  inputs.segments = hostile + ":lab:blue:0";
  const fs::path init = env.write_file(env.root() / "init", shell_init_script(shell, inputs));
  const auto user_hook = [](const std::string& name) {
    return name + "() { local rc=$?; echo \"" + name + " rc=$rc\"; return $rc; }\n";
  };
  // Each start-up file defines user hooks before and after sourcing the script twice. The hooks
  // echo the $? they see and return it, so the expectations show that the integration passes on
  // the last command's status to hooks on both sides.
  if (shell == "bash") {
    env.write_file(env.home() / ".bashrc",
                   "PS1='$ '\n" + user_hook("user_a") + user_hook("user_b") +
                       "PROMPT_COMMAND=user_a\n. '" + init.string() + "'\n. '" + init.string() +
                       "'\nPROMPT_COMMAND+=$'\\n'user_b\n");
  } else if (shell == "zsh") {
    env.write_file(env.home() / ".zshrc",
                   "PROMPT='$ '\n" + user_hook("precmd") + user_hook("user_a") +
                       user_hook("user_b") + "precmd_functions=(user_a)\n. '" + init.string() +
                       "'\n. '" + init.string() + "'\nprecmd_functions+=(user_b)\n");
  } else {
    env.write_file(env.config_home() / "fish" / "config.fish",
                   "function fish_prompt; echo -n '$ '; end\nsource '" + init.string() + "'\n");
  }
  // -i makes the shell interactive, so it reads the start-up file and runs the prompt hooks.
  testing::PtyRun run(env, *path, {path->filename().string(), "-i"});
  // The list is split at blanks, so the last bracket holds what follows the last one.
  EXPECT_TRUE(run.expect("[" + trap.marker.string() + "`:lab]")) << run.screen();
  if (shell != "fish") {
    // false leaves status 1, which each user hook must still report.
    run.send("false\n");
    if (shell == "zsh") {
      EXPECT_TRUE(run.expect("precmd rc=1")) << run.screen();
    }
    EXPECT_TRUE(run.expect("user_a rc=1")) << run.screen();
    EXPECT_TRUE(run.expect("user_b rc=1")) << run.screen();
  }
  run.send("tvk use aws prod\n");
  EXPECT_TRUE(run.expect(shell == "fish" ? "[aws:prod*]" : "\x1b[31m[aws:prod*]"))
      << run.screen();
  run.send("exit\n");
  EXPECT_EQ(run.wait(), 0) << run.screen();
  EXPECT_FALSE(trap.sprung()) << shell << " ran a command from the segment list";
}

// The name generator uses the parameter itself, so each test name ends in the shell's name.
INSTANTIATE_TEST_SUITE_P(Shells, ScriptInShells, ::testing::Values("bash", "zsh", "fish"),
                         [](const auto& param_info) { return param_info.param; });

// `… 2>>log`: the wrapper writes the program's standard error where the caller's goes, after
// what the file already held.
TEST(ShellInit, TheWrapperAppendsToTheCallersStandardError) {
  // bash runs the outer command line that does the 2>> redirection, so it is needed for every
  // shell. A missing inner shell is skipped without a message.
  const auto bash = testing::find_shell("bash");
  if (!bash) {
    GTEST_SKIP() << "bash is not installed";
  }
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    const auto path = testing::find_shell(shell);
    if (!path) {
      continue;
    }
    TestEnv env;
    const fs::path program = env.write_script(
        "stand-in", "#!/bin/sh\necho \"progress of $1\" >&2\necho 'export A=\"1\"'\n");
    ShellInitInputs inputs;
    inputs.program = program.string();
    const fs::path init = env.write_file(env.root() / "init", shell_init_script(shell, inputs));
    const fs::path log = env.write_file(env.root() / "log", "kept\n");
    const std::string inner = shell == "fish"
                                  ? "source " + init.string() + "; tvk use aws dev; echo $A"
                                  : ". " + init.string() + "; tvk use aws dev; echo $A";
    // Each inner shell starts without its start-up files, so only the sourced script defines the
    // wrapper.
    const std::string flag = shell == "fish" ? "--no-config" : shell == "zsh" ? "-f" : "--norc";
    const testing::BinaryRun run = testing::run_shell(
        *bash, path->string() + " " + flag + " -c '" + inner + "' 2>>" + log.string(), env);
    EXPECT_EQ(run.status, 0) << shell << run.err;
    EXPECT_EQ(run.out, "1\n") << shell;
    // The program's standard error must be appended after the log's earlier "kept" line. Meanwhile
    // its export of A still reaches the shell, which echoes 1.
    EXPECT_EQ(testing::read_file(log), "kept\nprogress of use\n") << shell;
  }
}

// With an empty input, the bash prompt function prints "[tvk]" in ANSI colour 90 between \001/\002
// markers, followed by a reset.
TEST(ShellInit, EmptySegmentListShowsTheDimPlaceholder) {
  const auto bash = testing::find_shell("bash");
  if (!bash) {
    GTEST_SKIP() << "bash is not installed";
  }
  TestEnv env;
  const fs::path script = env.write_file(env.root() / "init", shell_init_script("bash", {}));
  const testing::BinaryRun result =
      testing::run_shell(*bash, ". '" + script.string() + "'\n_vorn_vantor_prompt\n", env);
  EXPECT_EQ(result.out, "\x01\x1b[90m\x02[tvk]\x01\x1b[0m\x02");
}

} // namespace
} // namespace vantor::cli
