// `use` through the built program, as a user's shell runs it: a stored session and a context
// cache (no network), a stand-in daemon (a process of ours named by a fake `ps`, a listener on a
// free port, a fake `curl` answering the probe), and the output applied by real bash, zsh and
// fish the way the shell wrapper applies it.
#include "core/exports.hpp"
#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "fakes/fake_gcloud.hpp"
#include "fakes/fake_plugin.hpp"
#include "fakes/fake_sso.hpp"
#include "support/daemon_control_fixture.hpp"
#include "support/daemon_reaper.hpp"
#include "support/process_probe.hpp"
#include "support/pty.hpp"
#include "support/pty_run.hpp"
#include "support/run_binary.hpp"
#include "support/shell_trap.hpp"
#include "support/test_env.hpp"
#include "util/process.hpp"
#include "util/url_path.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

// posix_spawnp in SetUp passes the test's own environment to the process it starts.
extern char** environ;

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugin::Context;

// The program under test is the tvk binary that sits in the same directory as VANTOR_TEST_BINARY.
fs::path program() { return fs::path(VANTOR_TEST_BINARY).parent_path() / "tvk"; }

// Wraps text in single quotes, and each single quote inside becomes '\'' (close, escaped quote,
// reopen), so a POSIX shell reads the text literally. For example, it's becomes 'it'\''s'.
std::string single_quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

class UseEndToEnd : public ::testing::Test {
protected:
  // Each test starts with an initialized config directory, an AWS provider on the listener's port,
  // valid stored tokens and a process the program takes for its running daemon.
  void SetUp() override {
    const fs::path dir = env.config_dir();
    env.write_file(dir / "initialized.json", "{}\n");
    env.write_file(dir / "config.toml", fmt::format("[providers.aws]\nport = {}\n", port.port()));
    // The wrapper script and the installed block set this too. NewShells removes it, so that only
    // the start-up files set it.
    env.set("VORN_CLI_DISPATCHED", "1");
    // The fake curl appends its records under this directory, and the tests read them back from
    // there.
    env.set("REC", env.root().string());

    // The stand-in daemon: a process of ours, named like a daemon by `ps`, of this version, with
    // its credential port answering. Start-up then leaves it alone.
    const char* argv[] = {"sleep", "300", nullptr};
    // A real, live process, so that a check on its pid finds it. Sleeping 300 seconds outlasts any
    // test, and TearDown kills it.
    ASSERT_EQ(
        ::posix_spawnp(&daemon_pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ),
        0);
    // The pid and this build's version together make start-up see a current daemon and leave it
    // alone.
    env.write_file(dir / "daemon.pid", std::to_string(daemon_pid));
    env.write_file(dir / "daemon.version", VANTOR_VERSION);
    // The fake ps prints the daemon name and succeeds only when its second argument is the spawned
    // pid. Any other pid gives exit status 1.
    env.write_script("ps", fmt::format("#!/bin/sh\n[ \"$2\" = \"{}\" ] && echo vorn-vantor && "
                                       "exit 0\nexit 1\n",
                                       daemon_pid));
    // The fake curl keeps what it reads on stdin and its arguments in two files, and it always
    // answers 200, so every probe succeeds.
    env.write_script("curl", "#!/bin/sh\ncat >> \"$REC/curl-stdin\"\n"
                             "echo \"$@\" >> \"$REC/curl-calls\"\nprintf 200\n");

    // The exports must carry this token as "Bearer <token>".
    token = core::load_or_create_session_token(dir);
    const auto now = plugin::now_utc();
    const core::Vault vault(dir);
    // Both expiry times lie ahead, so no command in these tests needs to sign in unless a test
    // clears or ages the tokens.
    vault.store_tokens("aws", fake_tokens("access", now + 1h, now + 24h, "aws"));
    vault.store_tokens("gcp", fake_tokens("unused", now + 1h, now + 24h, "gcp"));
  }

  // The spawned process is killed and reaped here so that it outlives no test. This is skipped
  // while the pid is still -1.
  void TearDown() override {
    if (daemon_pid > 0) {
      ::kill(daemon_pid, SIGKILL);
      ::waitpid(daemon_pid, nullptr, 0);
    }
  }

  // Writes the list that `use` matches its query against. An empty list makes `use` fail with "No
  // contexts available".
  void cache(const std::string& provider, const std::vector<Context>& contexts) const {
    core::write_context_cache(env.config_dir(), provider, contexts);
  }

  // Gives "" when no log exists, so a test can assert that nothing was recorded.
  std::string audit() const {
    const fs::path path = env.config_dir() / "audit.log";
    return fs::exists(path) ? read_file(path) : "";
  }

  TestEnv env;
  // Its port is written as the AWS credential port, and the listener keeps that port answering.
  core::test::Listener port;
  // Stays -1 until spawn succeeds. TearDown only acts on a positive pid.
  pid_t daemon_pid = -1;
  // The session token loaded or created in SetUp, used to build the expected Authorization values.
  std::string token;
};

// What the shell wrapper does for `use`, then a dump of the variables as NAME=value and a NUL.
std::string wrapper_script(const std::string& shell, const std::vector<std::string>& args,
                           const std::vector<std::string>& names) {
  // Each argument is single-quoted, so hostile text reaches the program as one argument.
  std::string command = "command " + single_quoted(program().string());
  for (const auto& arg : args) {
    command += " " + single_quoted(arg);
  }
  std::string script;
  // fish sends the output to a temporary file, keeps the status, and applies it with the same
  // lines the product's fish wrapper uses, taken from core.
  if (shell == "fish") {
    script += "set -l tmpfile (mktemp)\n"
              "VORN_CLI_DISPATCHED=1 " +
              command +
              " >$tmpfile\n"
              "set -l rc $status\n";
    for (const auto& line : core::fish_apply_exports_lines()) {
      script += line + "\n";
    }
    script += "rm -f $tmpfile\nfor name in";
    for (const auto& name : names) {
      script += " " + name;
    }
    // `set -q` skips unset names, and $$name reads the variable whose name is in $name.
    script += "\n    set -q $name; and printf '%s=%s\\0' $name \"$$name\"\nend\ntrue\n";
    return script;
  }
  // The output is evaluated only when the status is 0 and it holds "export ", so an error message
  // is never run as shell code.
  script += "output=$(VORN_CLI_DISPATCHED=1 " + command +
            ")\n"
            "rc=$?\n"
            "if [[ $rc -eq 0 && \"$output\" == *\"export \"* ]]; then\n"
            "    eval \"$output\"\n"
            "fi\n";
  // ${NAME+set} is non-empty whenever the variable is set, even to "". Unset names print nothing,
  // and set-but-empty ones print NAME= with no value.
  for (const auto& name : names) {
    script +=
        "[ -n \"${" + name + "+set}\" ] && printf '%s=%s\\0' " + name + " \"$" + name + "\"\n";
  }
  // Ends the script with status 0, because a last `[ ... ] && printf` for an unset name would
  // return 1.
  script += "true\n";
  return script;
}

class UseInShells : public UseEndToEnd, public ::testing::WithParamInterface<std::string> {};

// The context's id, name and region carry the trap's strings together with quotes, a backslash, !
// and $HOME. If the shell expands or runs any of them, the dumped values differ or trap.sprung()
// turns true.
TEST_P(UseInShells, HostileContextArrivesByteForByteAndRunsNothing) {
  const std::string shell = GetParam();
  const auto path = find_shell(shell);
  if (!path) {
    GTEST_SKIP() << shell << " is not installed (scripts/packages.txt lists it)";
  }
  const ShellTrap trap(env.root());
  Context hostile{"aws",
                  "123456789012/Role" + trap.run + trap.tick + "\"'\\!",
                  "payments " + trap.run + " \"dev\"",
                  {},
                  {},
                  {{"account_name", "payments"}},
                  "eu-" + trap.tick + "'\"$HOME\\"};
  // A second context gives the match a list to choose from. Only the first one matches "payments".
  cache("aws", {hostile, Context{"aws", "210987654321/Ops", "ops", {}, {}, {}, "us-east-1"}});
  // An existing gcp segment must survive the switch. The expected value keeps it first and adds
  // the aws segment after it.
  env.set("VORN_VANTOR_SEGMENTS", "gcp:proj:blue:0");

  // All five names are set after the switch, so the dump holds exactly these five entries in this
  // order.
  const std::vector<std::string> names{"VORN_VANTOR_SEGMENTS", "AWS_REGION", "AWS_DEFAULT_REGION",
                                       "AWS_CONTAINER_CREDENTIALS_FULL_URI",
                                       "AWS_CONTAINER_AUTHORIZATION_TOKEN"};
  const BinaryRun result =
      run_shell(*path, wrapper_script(shell, {"use", "aws", "payments"}, names), env);
  ASSERT_EQ(result.status, 0) << result.err;

  // The id percent-encoded, as a URL path holds it; the probe asks for the same URL.
  const std::string url = fmt::format("http://localhost:{}/credentials/{}", port.port(),
                                      util::percent_encode_path(hostile.id));
  // The segment label is the display name with every other character made "-".
  const std::string segments =
      "gcp:proj:blue:0 aws:" + core::segment_label(hostile.display_name) + ":green:1";
  // Built in the same NAME=value plus NUL form the wrapper prints, so one equality proves each
  // value arrived byte for byte.
  std::string expected;
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"VORN_VANTOR_SEGMENTS", segments},
           {"AWS_REGION", hostile.region},
           {"AWS_DEFAULT_REGION", hostile.region},
           {"AWS_CONTAINER_CREDENTIALS_FULL_URI", url},
           {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer " + token}}) {
    expected += name + "=" + value + '\0';
  }
  // The segment ends in :green:1. Per the gcp case below, a `use` without --default gives 1, and
  // with --default it gives 0.
  EXPECT_EQ(result.out, expected);
  EXPECT_FALSE(trap.sprung()) << shell << " ran a command from the context";
  // The display name is printed raw on stderr, which the wrapper never evaluates.
  EXPECT_EQ(result.err,
            "Switched to [aws] " + hostile.display_name + " (" + hostile.region + ")\n");

  // The probe asked for this context with the session token, which never shows in argv.
  EXPECT_EQ(read_file(env.root() / "curl-calls"),
            "-s --max-time 10 -H @- -w \n%{http_code} " + url + "\n");
  // Exactly one header line reached curl's stdin.
  EXPECT_EQ(read_file(env.root() / "curl-stdin"), "Authorization: Bearer " + token + "\n");
  // Only the prefix of the id is matched, which is enough to show that the switch was logged with
  // tab-separated fields.
  EXPECT_NE(audit().find("\tSWITCH\taws\taws -> 123456789012/Role"), std::string::npos) << audit();
}

// The last argument names each instance after its shell, e.g.
// Shells/UseInShells.HostileContextArrivesByteForByteAndRunsNothing/zsh.
INSTANTIATE_TEST_SUITE_P(Shells, UseInShells, ::testing::Values("bash", "zsh", "fish"),
                         [](const auto& param_info) { return param_info.param; });

// Shell code that prints each variable of `names` (blank-separated) as NAME=value and a NUL.
std::string dump_script(const std::string& shell, const std::string& names) {
  // Unlike wrapper_script, every name is printed, so an unset or empty variable shows as NAME=
  // with no value. bash and zsh build each printf with eval: for AWS_REGION, eval runs printf
  // '%s=%s\0' AWS_REGION "$AWS_REGION". This avoids indirect expansion, which bash and zsh spell
  // differently.
  return shell == "fish"
             ? "for name in " + names + "\n    printf '%s=%s\\0' $name \"$$name\"\nend\n"
             : "for name in " + names +
                   "; do\n"
                   "    eval \"printf '%s=%s\\\\0' $name \\\"\\$$name\\\"\"\ndone\n";
}

// Start-up as the marked block does it: the printed script evaluated by the shell, then `use`
// through the wrapper it defines.
class ShellInitInShells : public UseEndToEnd, public ::testing::WithParamInterface<std::string> {};

TEST_P(ShellInitInShells, DefaultsAndTheWrapperRunNothingAndArriveByteForByte) {
  const std::string shell = GetParam();
  const auto path = find_shell(shell);
  if (!path) {
    GTEST_SKIP() << shell << " is not installed (scripts/packages.txt lists it)";
  }
  const ShellTrap trap(env.root());
  // A project id full of shell syntax, stored as a default so that start-up itself exports it.
  const std::string project = "p\\\"" + trap.run + trap.tick + "'$HOME!=x";
  core::write_default_context(
      env.config_dir(),
      Context{"gcp", "ignored", "My Proj", {}, {}, {{"project_id", project}}, ""});
  // The "dangerous" tag makes this default's segment red, as the expected aws:prod:red:0 shows.
  core::write_default_context(env.config_dir(),
                              Context{"aws", "1/Admin", "prod", {}, {"dangerous"}, {}, ""});
  Context hostile{"aws",
                  "123456789012/Role" + trap.run + trap.tick + "\"'\\!",
                  "payments",
                  {},
                  {},
                  {},
                  "eu-" + trap.tick + "'\"$HOME\\"};
  cache("aws", {hostile});

  const std::string binary = single_quoted(fs::canonical(program()).string());
  // fish sources the printed init. bash and zsh evaluate it with a plain "$ " prompt set.
  std::string script = shell == "fish" ? "command " + binary + " shell-init fish | source\n"
                                       : "PS1='$ '; PROMPT='$ '\neval \"$(command " + binary +
                                             " shell-init " + shell + ")\"\n";
  const std::string dump =
      dump_script(shell, "VORN_VANTOR_SEGMENTS GOOGLE_CLOUD_PROJECT AWS_REGION "
                         "AWS_CONTAINER_CREDENTIALS_FULL_URI AWS_CONTAINER_AUTHORIZATION_TOKEN");
  // One dump shows what start-up exported, and the second shows what `tvk use` changed through the
  // wrapper function that the init defined.
  script += dump + "tvk use aws payments\n" + dump;

  const BinaryRun result = run_shell(*path, script, env);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(trap.sprung()) << shell << " ran a command from a context";

  // The first five pairs come from the defaults. The aws segment comes first, "My Proj" becomes
  // the label My-Proj, and the empty default region exports as "". In the last five pairs, the aws
  // segment is replaced in place by payments with :green:1, and the gcp part stays the same.
  const std::string base = fmt::format("http://localhost:{}/credentials", port.port());
  const std::string bearer = "Bearer " + token;
  std::string expected;
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"VORN_VANTOR_SEGMENTS", "aws:prod:red:0 gcp:My-Proj:blue:0"},
           {"GOOGLE_CLOUD_PROJECT", project},
           {"AWS_REGION", ""},
           {"AWS_CONTAINER_CREDENTIALS_FULL_URI", base + "/1/Admin"},
           {"AWS_CONTAINER_AUTHORIZATION_TOKEN", bearer},
           {"VORN_VANTOR_SEGMENTS", "aws:payments:green:1 gcp:My-Proj:blue:0"},
           {"GOOGLE_CLOUD_PROJECT", project},
           {"AWS_REGION", hostile.region},
           {"AWS_CONTAINER_CREDENTIALS_FULL_URI",
            base + "/" + util::percent_encode_path(hostile.id)},
           {"AWS_CONTAINER_AUTHORIZATION_TOKEN", bearer}}) {
    expected += name + "=" + value + '\0';
  }
  EXPECT_EQ(result.out, expected);
  // Start-up wrote nothing to stderr. Only the switch's own line is there.
  EXPECT_EQ(result.err, "Switched to [aws] payments (" + hostile.region + ")\n");
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellInitInShells, ::testing::Values("bash", "zsh", "fish"),
                         [](const auto& param_info) { return param_info.param; });

TEST_F(UseEndToEnd, ShellInitInstallTwiceLeavesOneBlock) {
  // A leading '-' before the shell name, as on a login shell, still resolves to zsh per the
  // expected ~/.zshrc messages.
  env.set("SHELL", "/bin/-zsh");
  // The first install writes the block, and the second must see it and change nothing. Both report
  // on stderr and leave stdout empty.
  for (const std::string line : {"✓ Wrote vorn-vantor shell integration to ~/.zshrc\n"
                                 "  Restart your shell or run: source ~/.zshrc\n",
                                 "✓ vorn-vantor shell integration already present in ~/.zshrc\n"}) {
    const BinaryRun run = run_binary(env, {"shell-init", "--install"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, line);
  }
  const std::string rc = read_file(env.home() / ".zshrc");
  // The first and last positions of the start marker are equal, so the marker occurs once, and the
  // next check shows the block is really there.
  EXPECT_EQ(rc.find("# >>> vorn-vantor >>>"), rc.rfind("# >>> vorn-vantor >>>"));
  EXPECT_NE(rc.find("eval \"$(VORN_CLI_DISPATCHED=1 command tvk shell-init zsh)\""),
            std::string::npos)
      << rc;

  env.set("SHELL", "/bin/tcsh");
  // An undetectable $SHELL and an explicit unsupported name fail differently. The explicit one
  // lists the shells that are supported.
  const BinaryRun tcsh = run_binary(env, {"shell-init"});
  EXPECT_EQ(tcsh.status, 1);
  EXPECT_EQ(tcsh.err, "Error: Could not detect your shell from $SHELL. Pass one explicitly, e.g. "
                      "`tvk shell-init zsh`.\n");
  const BinaryRun other = run_binary(env, {"shell-init", "tcsh"});
  EXPECT_EQ(other.err, "Error: Unsupported shell: tcsh. Supported: bash, zsh, fish\n");
}

class NewShells : public UseEndToEnd, public ::testing::WithParamInterface<std::string> {
protected:
  void SetUp() override {
    UseEndToEnd::SetUp();
    // The lines in the start-up files are what keeps the program quiet, not the test.
    env.unset("VORN_CLI_DISPATCHED");
    // The interactive shells need a terminal type to draw their prompt.
    env.set("TERM", "xterm");
    // The stored default that a fresh shell should receive, different from the cached ops context
    // used for the switch.
    core::write_default_context(env.config_dir(),
                                Context{"aws", "1/Dev", "dev", {}, {}, {}, "us-west-2"});
    cache("aws", {Context{"aws", "111/Ops", "ops", {}, {}, {}, "eu-central-1"}});
  }

  // The marked block in the shell's start-up file, written by the program, and `tvk` on PATH.
  void install_block(const std::string& shell) {
    const BinaryRun run = run_binary(env, {"shell-init", shell, "--install"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The block calls tvk by name, so the symlink in bin_dir is what it finds.
    // InteractiveStartPrintsNothingOfOurs removes the symlink to test the block without it.
    fs::create_symlink(fs::canonical(program()), env.bin_dir() / "tvk");
  }

  // Same NAME=value plus NUL layout as the dump scripts print, so whole outputs compare directly.
  std::string expected(const std::vector<std::pair<std::string, std::string>>& pairs) const {
    std::string out;
    for (const auto& [name, value] : pairs) {
      out += name + "=" + value + '\0';
    }
    return out;
  }
};

// A new shell without a context gets the stored default whole; a shell started inside a
// switched one keeps the switched context whole.
TEST_P(NewShells, NestedShellKeepsTheInheritedContextWhole) {
  const std::string shell = GetParam();
  const auto path = find_shell(shell);
  if (!path) {
    GTEST_SKIP() << shell << " is not installed (scripts/packages.txt lists it)";
  }
  install_block(shell);
  const fs::path dump = env.write_file(
      env.root() / "dump",
      dump_script(shell, "VORN_VANTOR_SEGMENTS AWS_REGION AWS_DEFAULT_REGION "
                         "AWS_CONTAINER_CREDENTIALS_FULL_URI AWS_CONTAINER_AUTHORIZATION_TOKEN"));
  const std::string source = "source " + dump.string();
  const std::string binary = single_quoted(fs::canonical(program()).string());
  std::string script = shell == "fish"
                           ? "command " + binary + " shell-init fish | source\n"
                           : "eval \"$(command " + binary + " shell-init " + shell + ")\"\n";
  // bash and zsh take `source` as fish does. The nested shell's job-control notes go nowhere.
  script += source + "\ntvk use aws ops 2>/dev/null\n";
  // An interactive child reads its start-up file, so the block runs again inside the switched
  // shell. Its dump must still show ops with :1, not the default dev with :0.
  script += path->string() + " -i -c '" + source + "' 2>/dev/null\n";

  const BinaryRun result = run_shell(*path, script, env);
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string base = fmt::format("http://localhost:{}/credentials", port.port());
  const std::string bearer = "Bearer " + token;
  EXPECT_EQ(result.out, expected({{"VORN_VANTOR_SEGMENTS", "aws:dev:green:0"},
                                  {"AWS_REGION", "us-west-2"},
                                  {"AWS_DEFAULT_REGION", "us-west-2"},
                                  {"AWS_CONTAINER_CREDENTIALS_FULL_URI", base + "/1/Dev"},
                                  {"AWS_CONTAINER_AUTHORIZATION_TOKEN", bearer},
                                  {"VORN_VANTOR_SEGMENTS", "aws:ops:green:1"},
                                  {"AWS_REGION", "eu-central-1"},
                                  {"AWS_DEFAULT_REGION", "eu-central-1"},
                                  {"AWS_CONTAINER_CREDENTIALS_FULL_URI", base + "/111/Ops"},
                                  {"AWS_CONTAINER_AUTHORIZATION_TOKEN", bearer}}));
}

// An interactive shell with the marked block draws the prompt and prints nothing else of ours;
// once tvk is gone from PATH the block does nothing.
TEST_P(NewShells, InteractiveStartPrintsNothingOfOurs) {
  const std::string shell = GetParam();
  const auto path = find_shell(shell);
  if (!path) {
    GTEST_SKIP() << shell << " is not installed (scripts/packages.txt lists it)";
  }
  install_block(shell);
  // The same shell is checked with tvk on PATH and again after the symlink is gone.
  for (const bool installed : {true, false}) {
    if (!installed) {
      fs::remove(env.bin_dir() / "tvk");
    }
    // Given "[aws:dev]" only when tvk is installed, since only then does the prompt carry the
    // default's segment.
    const std::string screen = interactive_shell_screen(env, *path, installed ? "[aws:dev]" : "");
    // "rror" catches both "Error" and "error", and the other strings are the shell's messages for
    // a missing command.
    for (const char* text : {"[vorn-vantor]", "not found", "No such file", "rror"}) {
      EXPECT_EQ(screen.find(text), std::string::npos)
          << shell << (installed ? "" : " without tvk") << ": " << screen;
    }
    if (!installed) {
      EXPECT_EQ(screen.find("[aws:dev]"), std::string::npos) << screen;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, NewShells, ::testing::Values("bash", "zsh", "fish"),
                         [](const auto& param_info) { return param_info.param; });

// A gcloud that does not answer the project switch is stopped; the switch still prints its
// export lines, so that the shell that stored the default is on it too.
TEST_F(UseEndToEnd, AHangingGcloudProjectSwitchIsStoppedAndTheShellSwitchedAnyway) {
  FakeGcloud gcloud(env);
  gcloud.set_mode(GcloudMode::Hang);
  // A one-second limit keeps the hung gcloud from holding up the test.
  env.write_file(env.config_dir() / "config.toml",
                 fmt::format("[providers.aws]\nport = {}\n\n[providers.gcp]\n"
                             "gcloud_timeout_seconds = 1\n",
                             port.port()));
  cache("gcp", {Context{"gcp", "my-proj", "My Project", {}, {}, {{"project_id", "my-proj"}}, ""}});
  // Only --default asks gcloud to set its project, so this run is the one that meets the hang.
  const BinaryRun run = run_binary(env, {"use", "gcp", "my-proj", "--default"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The exports still appear in full, with :0 for a default, even though the gcloud step failed.
  EXPECT_EQ(run.out, "export VORN_VANTOR_SEGMENTS=\"gcp:My-Project:blue:0\"\n"
                     "export GOOGLE_CLOUD_PROJECT=\"my-proj\"\n"
                     "export CLOUDSDK_CORE_PROJECT=\"my-proj\"\n");
  EXPECT_NE(run.err.find("Failed to set gcloud project: network error: `gcloud config set project "
                         "my-proj` did not answer within 1s and was stopped"),
            std::string::npos)
      << run.err;
  const auto calls = gcloud.calls();
  // Exactly one gcloud call was made, and its process no longer exists once the run has ended.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(process_gone(calls[0].pid));
}

TEST_F(UseEndToEnd, GoogleCloudSetsTheGcloudProjectOnlyWithDefault) {
  FakeGcloud gcloud(env);
  Context project{"gcp", "my-proj", "My Project", {}, {}, {{"project_id", "my-proj"}}, ""};
  cache("gcp", {project, Context{"gcp", "other", "Other", {}, {}, {}, ""}});

  struct Case {
    std::vector<std::string> args;
    std::string flag;
    std::vector<std::vector<std::string>> gcloud_calls;
  };
  // Without --default, gcloud is never called and the segment ends in 1. With it, one `config set
  // project` call is made and the segment ends in 0.
  const std::vector<Case> cases{
      {{"use", "gcp", "my-proj"}, "1", {}},
      {{"use", "gcp", "my-proj", "--default"}, "0", {{"config", "set", "project", "my-proj"}}},
  };
  for (const auto& c : cases) {
    const BinaryRun run = run_binary(env, c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "export VORN_VANTOR_SEGMENTS=\"gcp:My-Project:blue:" + c.flag +
                           "\"\n"
                           "export GOOGLE_CLOUD_PROJECT=\"my-proj\"\n"
                           "export CLOUDSDK_CORE_PROJECT=\"my-proj\"\n");
    // The context's region is "", which shows as empty parentheses.
    EXPECT_EQ(run.err, "Switched to [gcp] My Project ()\n");
    std::vector<std::vector<std::string>> calls;
    for (const auto& call : gcloud.calls()) {
      calls.push_back(call.args);
    }
    EXPECT_EQ(calls, c.gcloud_calls) << c.args.size();
  }
  // After the --default run, the stored default for gcp is exactly this context.
  EXPECT_EQ(core::load_default_context(env.config_dir(), "gcp"), project);
  // Google Cloud has no credential endpoint to probe.
  EXPECT_FALSE(fs::exists(env.root() / "curl-calls"));
  const std::string log = audit();
  EXPECT_NE(log.find("\tSWITCH\tgcp\tgcp -> my-proj\n"), std::string::npos) << log;
}

TEST_F(UseEndToEnd, AnswersOnStandardInput) {
  cache("aws",
        {Context{
             "aws", "111/Admin", "payments admin", {}, {}, {{"account_name", "prod"}}, "eu-west-1"},
         Context{"aws", "222/Dev", "payments dev", {}, {}, {}, "us-east-1"}});
  // Standard error is a pipe here: the words without their colours.
  const std::string prompt = "! Context 'payments admin' is tagged as dangerous. "
                             "Continue? [y/N]: ";
  const std::string listing = "Multiple matches for 'payments' in aws:\n"
                              "  1. payments admin eu-west-1\n"
                              "  2. payments dev us-east-1\n"
                              "Select [1-2]: ";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
    bool switched;
  };
  // "yes" is not taken as consent, and empty input (end of stream) aborts the same way: both give
  // status 0 with no exports. 3 is outside 1-2 and fails with status 1, "+2" picks the second
  // match, and "1" then "Y" picks the first and confirms the prompt.
  const std::vector<Case> cases{
      {{"use", "aws", "111/Admin"}, "yes\n", 0, prompt + "Aborted\n", false},
      {{"use", "aws", "111/Admin"}, "", 0, prompt + "Aborted\n", false},
      {{"use", "aws", "payments"}, "3\n", 1, listing + "Error: Invalid selection\n", false},
      {{"use", "aws", "payments"},
       "+2\n",
       0,
       listing + "Switched to [aws] payments dev (us-east-1)\n",
       true},
      {{"use", "aws", "payments"},
       "1\nY\n",
       0,
       listing + prompt + "!  Switched to [aws] payments admin (eu-west-1)\n",
       true},
      {{"use", "aws", "nothing-like-it"},
       "",
       1,
       "Error: No contexts matching 'nothing-like-it' in aws\n",
       false},
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.stdin_text = c.input;
    const BinaryRun run = run_binary(env, c.args, options);
    EXPECT_EQ(run.status, c.status) << c.args[2] << " " << c.input;
    EXPECT_EQ(run.err, c.err) << c.args[2] << " " << c.input;
    // Exports appear exactly in the cases that switched. Every other case must leave stdout empty,
    // so the wrapper evaluates nothing.
    EXPECT_EQ(run.out.find("export ") != std::string::npos, c.switched)
        << c.args[2] << " " << c.input;
    if (!c.switched) {
      EXPECT_EQ(run.out, "") << c.args[2] << " " << c.input;
    }
  }
}

TEST_F(UseEndToEnd, NoSessionAndNoContexts) {
  // An empty cache is a different error from no match: it points the user to login.
  cache("aws", {});
  const BinaryRun run = run_binary(env, {"use", "aws", "x"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: No contexts available for aws. Run: tvk login aws\n");
  EXPECT_EQ(run.out, "");

  const BinaryRun unknown = run_binary(env, {"use", "azure"});
  EXPECT_EQ(unknown.status, 1);
  // An unknown provider fails before any context lookup and lists the known providers.
  EXPECT_EQ(unknown.err, "Error: Unknown provider: azure. Available: aws, gcp\n");
}

// `use` that has to sign in first runs the login inside the command: its failure is the
// command's ("Error: " and the login's own message), its success leads on to the switch. The
// sanitizer build is what runs here, so a bad free on the way ends the run.
TEST_F(UseEndToEnd, SignsInFirstWhenTheSessionNeedsIt) {
  FakeSso sso;
  for (const auto& [name, value] : sso.endpoint_env()) {
    env.set(name, value);
  }
  env.write_file(env.config_dir() / "config.toml",
                 fmt::format("[providers.aws]\nport = {}\nstart_url = "
                             "\"https://corp.awsapps.com/start\"\nregion = \"eu-west-1\"\n",
                             port.port()));
  // Opening the browser always succeeds and prints nothing.
  env.write_script("xdg-open", "#!/bin/sh\nexit 0\n");
  FakeGcloud gcloud(env);
  const core::Vault vault(env.config_dir());
  const auto now = plugin::now_utc();
  // Removes both the stored tokens and the context cache, so `use` has no session and nothing to
  // match until a login runs.
  const auto no_session = [&](const std::string& provider) {
    vault.clear_provider_data(provider);
    std::filesystem::remove(core::context_cache_path(env.config_dir(), provider));
  };

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void()> prepare;
    int status;
    std::string err_start;
    std::string err_end;
    std::string exported; // a line of standard output; empty: nothing at all
  };
  const std::string launching_aws = "No valid session for aws. Launching login...\n\n";
  const std::string launching_gcp = "No valid session for gcp. Launching login...\n\n";
  const std::string developer_url =
      fmt::format("export AWS_CONTAINER_CREDENTIALS_FULL_URI=\"http://localhost:{}/credentials/"
                  "123456789012/Developer\"\n",
                  port.port());
  // For the three failing or gcp-failure cases, stderr must end in a bare newline after the
  // login's output. Exports are checked as the last matching line on stdout, after any lines the
  // login printed.
  const std::vector<Case> cases{
      {"aws, no session, the sign-in fails",
       {"use", "aws", "Developer"},
       [&] {
         no_session("aws");
         // Queues one failing client registration, so the sign-in fails at its first step.
         sso.enqueue(sso::kRegisterClient, sso::oidc_error("InvalidRequestException"));
       },
       1,
       launching_aws,
       "\n",
       ""},
      {"aws, no session, the sign-in succeeds",
       {"use", "aws", "Developer"},
       [&] {
         no_session("aws");
         sso::script_first_sign_in(sso, {"Developer"});
       },
       0,
       launching_aws,
       "Switched to [aws] Sandbox / Developer (eu-west-1)\n",
       developer_url},
      {"aws, both parts expired, the sign-in succeeds",
       {"use", "aws", "Developer"},
       [&] {
         // Both expiry times are in the past, so the stored session cannot be used.
         vault.store_tokens("aws", fake_tokens("old", now - 2h, now - 1h, "aws"));
         sso::script_first_sign_in(sso, {"Developer"});
       },
       0,
       // The start-up's stale-session warning comes first.
       "\u26a0 aws session needs re-authentication \u2014 ambient credentials are stale. Run: "
       "tvk login aws\n" +
           launching_aws,
       "Switched to [aws] Sandbox / Developer (eu-west-1)\n",
       developer_url},
      {"gcp, no session, gcloud fails",
       {"use", "gcp", "sandbox"},
       [&] {
         no_session("gcp");
         // gcloud's own login fails with exit status 1 and a network message.
         gcloud.on({"auth", "login"}, {.err = "gcloud: network unreachable\n", .exit_code = 1});
       },
       1,
       launching_gcp,
       "\n",
       ""},
      {"gcp, no session, the sign-in succeeds",
       {"use", "gcp", "sandbox"},
       [&] {
         no_session("gcp");
         gcloud.on({"auth", "login"}, {});
         gcloud.on({"auth", "list", "--filter=status:ACTIVE", "--format=value(account)"},
                   {.out = "dev@example.com\n"});
         gcloud.on({"projects", "list", "--filter=lifecycleState:ACTIVE", "--format=json"},
                   {.out = R"([{"projectId": "my-sandbox", "name": "Sandbox"}])"});
       },
       0,
       launching_gcp,
       "Switched to [gcp] Sandbox (us-central1)\n",
       "export GOOGLE_CLOUD_PROJECT=\"my-sandbox\"\n"},
  };
  for (const Case& c : cases) {
    c.prepare();
    // Scoped to one case, so any daemon that this case's login started is dealt with before the
    // next case runs.
    DaemonReaper reaper(env);
    const BinaryRun run = run_binary(env, c.args);
    EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.err;
    EXPECT_TRUE(run.err.starts_with(c.err_start)) << c.name << "\n" << run.err;
    EXPECT_TRUE(run.err.ends_with(c.err_end)) << c.name << "\n" << run.err;
    // The run must never print munmap on stderr.
    EXPECT_EQ(run.err.find("munmap"), std::string::npos) << c.name << "\n" << run.err;
    if (c.status != 0) {
      // Searching back from the second-to-last character skips the final newline. For "a\nError:
      // x\n" (11 characters), rfind('\n', 9) gives 1, so the last line is "Error: x\n".
      const std::string last_line = run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1);
      EXPECT_TRUE(last_line.starts_with("Error: ")) << c.name << "\n" << run.err;
    }
    if (c.exported.empty()) {
      EXPECT_EQ(run.out.find("export "), std::string::npos) << c.name << "\n" << run.out;
    } else {
      // The login prints its own lines first; the switch's come last.
      EXPECT_NE(run.out.rfind(c.exported), std::string::npos) << c.name << "\n" << run.out;
    }
  }
}

TEST_F(UseEndToEnd, EscInThePickerCancelsWithNothingForTheShell) {
  cache("aws", {Context{"aws", "111/Dev", "payments dev", {}, {}, {}, "eu-west-1"}});
  // The char* array points into these strings, which outlive the execve in the child.
  std::vector<std::string> envp = env.envp();
  std::vector<char*> envp_ptrs;
  for (auto& entry : envp) {
    envp_ptrs.push_back(entry.data());
  }
  envp_ptrs.push_back(nullptr);
  const std::string path = program().string();
  const std::string home = env.home().string();

  // The program runs on a 12-by-60 terminal, with its working directory set to the home directory.
  // The child exits with 126 if chdir fails and 127 if execve fails.
  const PtyChild child = start_on_pty(12, 60, [&] {
    if (::chdir(home.c_str()) != 0) {
      ::_exit(126);
    }
    char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("use"),
                          const_cast<char*>("aws"), nullptr};
    ::execve(path.c_str(), argv, envp_ptrs.data());
    ::_exit(127);
  });
  ASSERT_GE(child.pid, 0);
  const int master = child.master;
  std::string screen;
  // Waits until the picker shows its search prompt before sending anything.
  EXPECT_TRUE(read_until(master, screen, "Search: _", 20s)) << screen;
  // A single ESC byte, which the picker takes as cancel.
  ASSERT_EQ(::write(master, "\x1b", 1), 1);
  // On the terminal, the line ending arrives as \r\n.
  EXPECT_TRUE(read_until(master, screen, "Cancelled\r\n", 20s)) << screen;

  const int status = wait_for_exit(child.pid, 20s, "use");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Standard output is a separate pipe and must stay empty, so a wrapper around the command would
  // evaluate nothing.
  EXPECT_EQ(read_for(child.stdout_read, 2s), "");
  // A cancelled pick records no switch.
  EXPECT_EQ(audit(), "");
  ::close(master);
  ::close(child.stdout_read);
}

} // namespace
} // namespace vantor::testing
