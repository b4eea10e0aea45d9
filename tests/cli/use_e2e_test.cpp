// `use` through the built program, as a user's shell runs it: a stored session and a context
// cache (no network), a stand-in daemon (a process of ours named by a fake `ps`, a listener on a
// free port, a fake `curl` answering the probe), and the output applied by real bash, zsh and
// fish the way the shell wrapper applies it.
#include "core/daemon_control_fixture.hpp"
#include "core/exports.hpp"
#include "core/keychain.hpp"
#include "core/state.hpp"
#include "fakes/fake_gcloud.hpp"
#include "fakes/fake_plugin.hpp"
#include "support/run_binary.hpp"
#include "support/test_env.hpp"
#include "util/process.hpp"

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
#include <thread>

extern char** environ;

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugin::Context;

std::optional<fs::path> find_shell(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const fs::path path = fs::path(dir) / name;
    if (::access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return std::nullopt;
}

fs::path program() { return fs::path(VANTOR_TEST_BINARY).parent_path() / "tvk"; }

std::string single_quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

class UseEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    const fs::path dir = env.config_dir();
    env.write_file(dir / "initialized.json", "{}\n");
    env.write_file(dir / "config.toml", fmt::format("[providers.aws]\nport = {}\n", port.port()));
    env.set("VORN_CLI_DISPATCHED", "1");
    env.set("REC", env.root().string());

    // The stand-in daemon: a process of ours, named like a daemon by `ps`, of this version, with
    // its credential port answering. Start-up then leaves it alone.
    const char* argv[] = {"sleep", "300", nullptr};
    ASSERT_EQ(
        ::posix_spawnp(&daemon_pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ),
        0);
    env.write_file(dir / "daemon.pid", std::to_string(daemon_pid));
    env.write_file(dir / "daemon.version", VANTOR_VERSION);
    env.write_script("ps", fmt::format("#!/bin/sh\n[ \"$2\" = \"{}\" ] && echo vorn-vantor && "
                                       "exit 0\nexit 1\n",
                                       daemon_pid));
    env.write_script("pgrep", "#!/bin/sh\nexit 1\n");
    env.write_script("curl", "#!/bin/sh\ncat >> \"$REC/curl-stdin\"\n"
                             "echo \"$@\" >> \"$REC/curl-calls\"\nprintf 200\n");

    token = core::load_or_create_session_token(dir);
    const auto now = plugin::now_utc();
    const core::Vault vault(dir);
    vault.store_tokens("aws", fake_tokens("access", now + 1h, now + 24h, "aws"));
    vault.store_tokens("gcp", fake_tokens("unused", now + 1h, now + 24h, "gcp"));
  }

  void TearDown() override {
    if (daemon_pid > 0) {
      ::kill(daemon_pid, SIGKILL);
      ::waitpid(daemon_pid, nullptr, 0);
    }
  }

  void cache(const std::string& provider, const std::vector<Context>& contexts) const {
    core::write_context_cache(env.config_dir(), provider, contexts);
  }

  std::string audit() const {
    const fs::path path = env.config_dir() / "audit.log";
    return fs::exists(path) ? read_file(path) : "";
  }

  TestEnv env;
  core::test::Listener port;
  pid_t daemon_pid = -1;
  std::string token;
};

// What the shell wrapper does for `use`, then a dump of the variables as NAME=value and a NUL.
std::string wrapper_script(const std::string& shell, const std::vector<std::string>& args,
                           const std::vector<std::string>& names) {
  std::string command = "command " + single_quoted(program().string());
  for (const auto& arg : args) {
    command += " " + single_quoted(arg);
  }
  std::string script;
  if (shell == "fish") {
    script += "set -l tmpfile (mktemp)\n"
              "VORN_CLI_DISPATCHED=1 " +
              command +
              " 2>/dev/stderr >$tmpfile\n"
              "set -l rc $status\n";
    for (const auto& line : core::fish_apply_exports_lines()) {
      script += line + "\n";
    }
    script += "rm -f $tmpfile\nfor name in";
    for (const auto& name : names) {
      script += " " + name;
    }
    script += "\n    set -q $name; and printf '%s=%s\\0' $name \"$$name\"\nend\ntrue\n";
    return script;
  }
  script += "output=$(VORN_CLI_DISPATCHED=1 " + command +
            ")\n"
            "rc=$?\n"
            "if [[ $rc -eq 0 && \"$output\" == *\"export \"* ]]; then\n"
            "    eval \"$output\"\n"
            "fi\n";
  for (const auto& name : names) {
    script +=
        "[ -n \"${" + name + "+set}\" ] && printf '%s=%s\\0' " + name + " \"$" + name + "\"\n";
  }
  script += "true\n";
  return script;
}

class UseInShells : public UseEndToEnd, public ::testing::WithParamInterface<std::string> {};

TEST_P(UseInShells, HostileContextArrivesByteForByteAndRunsNothing) {
  const std::string shell = GetParam();
  const auto path = find_shell(shell);
  if (!path) {
    GTEST_SKIP() << shell << " is not installed (scripts/packages.txt lists it)";
  }
  const fs::path marker = env.root() / "ran";
  const std::string run = "$(touch " + marker.string() + ")";
  const std::string tick = "`touch " + marker.string() + "`";
  Context hostile{"aws",
                  "123456789012/Role" + run + tick + "\"'\\!",
                  "payments " + run + " \"dev\"",
                  {},
                  {},
                  {{"account_name", "payments"}},
                  "eu-" + tick + "'\"$HOME\\"};
  cache("aws", {hostile, Context{"aws", "210987654321/Ops", "ops", {}, {}, {}, "us-east-1"}});
  env.set("VORN_VANTOR_SEGMENTS", "gcp:proj:blue:0");

  const std::vector<std::string> names{"VORN_VANTOR_SEGMENTS", "AWS_REGION", "AWS_DEFAULT_REGION",
                                       "AWS_CONTAINER_CREDENTIALS_FULL_URI",
                                       "AWS_CONTAINER_AUTHORIZATION_TOKEN"};
  util::ProcessSpec spec;
  spec.argv = {path->string()};
  spec.argv.push_back(shell == "fish" ? "--no-config" : shell == "zsh" ? "-f" : "--norc");
  spec.argv.push_back("-c");
  spec.argv.push_back(wrapper_script(shell, {"use", "aws", "payments"}, names));
  spec.env = env.envp();
  spec.cwd = env.home();
  spec.timeout = 60s;
  const auto result = util::run_process(spec);
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->exit_code, 0) << result->err;

  const std::string url =
      fmt::format("http://localhost:{}/credentials/{}", port.port(), hostile.id);
  // The segment label is the display name with every other character made "-".
  const std::string segments =
      "gcp:proj:blue:0 aws:" + core::segment_label(hostile.display_name) + ":green:1";
  std::string expected;
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"VORN_VANTOR_SEGMENTS", segments},
           {"AWS_REGION", hostile.region},
           {"AWS_DEFAULT_REGION", hostile.region},
           {"AWS_CONTAINER_CREDENTIALS_FULL_URI", url},
           {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer " + token}}) {
    expected += name + "=" + value + '\0';
  }
  EXPECT_EQ(result->out, expected);
  EXPECT_FALSE(fs::exists(marker)) << shell << " ran a command from the context";
  EXPECT_EQ(result->err,
            "Switched to [aws] " + hostile.display_name + " (" + hostile.region + ")\n");

  // The probe asked for this context with the session token, which never shows in argv.
  EXPECT_EQ(read_file(env.root() / "curl-calls"),
            "-s --max-time 10 -H @- -o /dev/null -w %{http_code} " + url + "\n");
  EXPECT_EQ(read_file(env.root() / "curl-stdin"), "Authorization: Bearer " + token + "\n");
  EXPECT_NE(audit().find("\tSWITCH\taws\taws -> 123456789012/Role"), std::string::npos) << audit();
}

INSTANTIATE_TEST_SUITE_P(Shells, UseInShells, ::testing::Values("bash", "zsh", "fish"),
                         [](const auto& param_info) { return param_info.param; });

TEST_F(UseEndToEnd, GoogleCloudSetsTheGcloudProjectOnlyWithDefault) {
  FakeGcloud gcloud(env);
  Context project{"gcp", "my-proj", "My Project", {}, {}, {{"project_id", "my-proj"}}, ""};
  cache("gcp", {project, Context{"gcp", "other", "Other", {}, {}, {}, ""}});

  struct Case {
    std::vector<std::string> args;
    std::string flag;
    std::vector<std::vector<std::string>> gcloud_calls;
  };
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
    EXPECT_EQ(run.err, "Switched to [gcp] My Project ()\n");
    std::vector<std::vector<std::string>> calls;
    for (const auto& call : gcloud.calls()) {
      calls.push_back(call.args);
    }
    EXPECT_EQ(calls, c.gcloud_calls) << c.args.size();
  }
  EXPECT_EQ(core::load_default_context_in(env.config_dir(), "gcp"), project);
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
    EXPECT_EQ(run.out.find("export ") != std::string::npos, c.switched)
        << c.args[2] << " " << c.input;
    if (!c.switched) {
      EXPECT_EQ(run.out, "") << c.args[2] << " " << c.input;
    }
  }
}

TEST_F(UseEndToEnd, NoSessionAndNoContexts) {
  cache("aws", {});
  const BinaryRun run = run_binary(env, {"use", "aws", "x"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: No contexts available for aws. Run: tvk login aws\n");
  EXPECT_EQ(run.out, "");

  const BinaryRun unknown = run_binary(env, {"use", "azure"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Error: Unknown provider: azure. Available: aws, gcp\n");
}

// Appends what arrives on fd until `needle` is in `collected`, the stream ends or time is up.
bool read_until(int fd, std::string& collected, std::string_view needle,
                std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (collected.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      return collected.find(needle) != std::string::npos;
    }
    collected.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

TEST_F(UseEndToEnd, EscInThePickerCancelsWithNothingForTheShell) {
  cache("aws", {Context{"aws", "111/Dev", "payments dev", {}, {}, {}, "eu-west-1"}});
  std::vector<std::string> envp = env.envp();
  std::vector<char*> envp_ptrs;
  for (auto& entry : envp) {
    envp_ptrs.push_back(entry.data());
  }
  envp_ptrs.push_back(nullptr);
  const std::string path = program().string();
  const std::string home = env.home().string();

  int out_pipe[2];
  ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  winsize ws{};
  ws.ws_row = 12;
  ws.ws_col = 60;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    if (::chdir(home.c_str()) != 0) {
      ::_exit(126);
    }
    char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("use"),
                          const_cast<char*>("aws"), nullptr};
    ::execve(path.c_str(), argv, envp_ptrs.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  std::string screen;
  EXPECT_TRUE(read_until(master, screen, "Search: _")) << screen;
  ASSERT_EQ(::write(master, "\x1b", 1), 1);
  EXPECT_TRUE(read_until(master, screen, "Cancelled\r\n")) << screen;

  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "use did not end";
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string out;
  read_until(out_pipe[0], out, std::string_view("\x01never", 6), 2s);
  EXPECT_EQ(out, "");
  EXPECT_EQ(audit(), "");
  ::close(master);
  ::close(out_pipe[0]);
}

} // namespace
} // namespace vantor::testing
