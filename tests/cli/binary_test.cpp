// The built program, run with its own HOME and configuration directory.
#include "support/colour_cases.hpp"
#include "support/exec_world.hpp"
#include "support/run_binary.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace vantor::testing {
namespace {

// Standard error is a pipe here, so the notice comes without its dimming.
constexpr std::string_view kNotice =
    "[vorn-vantor] migrate to the npm package: npm i -g @vorn-dev/vantor\n";

TEST(Binary, VersionOnStdout) {
  TestEnv env;
  BinaryRun run = run_binary(env, {"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "vorn-vantor 0.16.2\n");
  EXPECT_EQ(run.err, "");
}

struct NoticeCase {
  std::optional<std::string> dispatched;
  bool notice;
};

void PrintTo(const NoticeCase& c, std::ostream* os) {
  *os << "VORN_CLI_DISPATCHED=" << c.dispatched.value_or("(unset)");
}

class DispatchNotice : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(DispatchNotice, PrecedesHelp) {
  TestEnv env;
  if (GetParam().dispatched) {
    env.set("VORN_CLI_DISPATCHED", *GetParam().dispatched);
  } else {
    env.unset("VORN_CLI_DISPATCHED");
  }
  BinaryRun run = run_binary(env, {"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.out.starts_with("Unified credential vantor manager")) << run.out;
  EXPECT_EQ(run.err, GetParam().notice ? kNotice : "");
}

INSTANTIATE_TEST_SUITE_P(Variable, DispatchNotice,
                         ::testing::Values(NoticeCase{"1", false}, NoticeCase{"", true},
                                           NoticeCase{std::nullopt, true}));

TEST(Binary, NoticeAlsoPrecedesUsageErrors) {
  TestEnv env;
  env.unset("VORN_CLI_DISPATCHED");
  BinaryRun run = run_binary(env, {"use"});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(run.err.starts_with(std::string(kNotice) + "error: ")) << run.err;
}

// The program's standard output on a terminal: what the terminal shows, line feeds as "\r\n".
std::string help_on_a_terminal(const TestEnv& env) {
  std::vector<std::string> envp = env.envp();
  std::vector<char*> envp_ptrs;
  for (auto& entry : envp) {
    envp_ptrs.push_back(entry.data());
  }
  envp_ptrs.push_back(nullptr);
  const std::string path = VANTOR_TEST_BINARY;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    char* const argv[] = {const_cast<char*>("tvk"), const_cast<char*>("--help"), nullptr};
    ::execve(path.c_str(), argv, envp_ptrs.data());
    ::_exit(127);
  }
  std::string screen;
  pollfd poller{master, POLLIN, 0};
  while (pid > 0 && ::poll(&poller, 1, 10000) > 0) {
    char buffer[4096];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) {
      break; // EIO once the program has closed the terminal
    }
    screen.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  return screen;
}

TEST(Binary, BoldOnlyOnATerminalAndWithoutNoColor) {
  for (const ColourCase& c : kColourCases) {
    SCOPED_TRACE(c.name);
    TestEnv env;
    apply_no_color(env, c);
    const std::string out = c.terminal ? help_on_a_terminal(env) : run_binary(env, {"--help"}).out;
    EXPECT_EQ(out.find("\x1b[1mQuick start:\x1b[0m") != std::string::npos, c.colour) << out;
    // The words are the same either way.
    EXPECT_NE(out.find("Quick start:"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b') != std::string::npos, c.colour) << out;
  }
}

TEST(Binary, NoCommandPrintsRootHelpOnStderr) {
  TestEnv env;
  BinaryRun run = run_binary(env, {});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Unified credential vantor manager")) << run.err;
  EXPECT_TRUE(run.err.ends_with("# This shell's AWS context, else its default\n")) << run.err;
}

// Every help ends its last line, so that the shell's prompt starts a line of its own.
TEST(Binary, HelpEndsWithALineFeed) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"--help"}, 0},
      {{"-h"}, 0},
      {{"help"}, 0},
      {{"help", "exec"}, 0},
      {{"help", "config", "set"}, 0},
      {{"exec", "--help"}, 0},
      {{"agent", "exec", "-h"}, 0},
      // Help printed in place of a missing command goes to standard error.
      {{}, 2},
      {{"config"}, 2},
      {{"agent"}, 2},
  };
  TestEnv env;
  for (const Case& c : cases) {
    const BinaryRun run = run_binary(env, c.args);
    std::string words = "tvk";
    for (const auto& word : c.args) {
      words += " " + word;
    }
    SCOPED_TRACE(words);
    EXPECT_EQ(run.status, c.status) << run.err;
    const std::string& help = c.status == 0 ? run.out : run.err;
    ASSERT_FALSE(help.empty());
    EXPECT_EQ(help.back(), '\n') << help;
    EXPECT_FALSE(help.ends_with("\n\n")) << help;
  }
}

TEST(Binary, UsageLineNamesTheInvokedFile) {
  TestEnv env;
  BinaryRun run = run_binary(env, {"credential-process"}, {.program = "vorn-vantor"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("\nUsage: vorn-vantor credential-process [OPTIONS] --context <CONTEXT>\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.out, "");
}

TEST(Binary, InvalidUtf8ArgumentIsAUsageError) {
  TestEnv env;
  BinaryRun run = run_binary(env, {"login", "a\xff"});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(run.err.starts_with("error: invalid UTF-8")) << run.err;
}

TEST(Binary, FailingCommandEndsWithTheErrorReport) {
  TestEnv env;
  BinaryRun run = run_binary(env, {"use", "aws"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
  EXPECT_TRUE(run.err.ends_with("\n")) << run.err;
  EXPECT_EQ(run.out, "");
}

// After an outage the access token has lapsed while the refresh token still works: status says
// the session is renewed by itself, and sends nobody through the browser.
TEST(Binary, StatusOfARenewableSessionNamesNoLogin) {
  CredentialWorld w;
  w.store_aws_session(-std::chrono::minutes(6));
  // The service cannot renew it just now.
  w.sso.on(sso::kToken, [](const FakeRequest&) {
    return sso::service_error("InvalidRequestException", 400, {{"error", "invalid_request"}});
  });
  const BinaryRun run = run_binary(w.env, {"status"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, ::testing::HasSubstr("  SSO token: expired\n  Auto-refresh: off (daemon "
                                            "not running) — the next command renews it\n"));
  EXPECT_THAT(run.out, ::testing::Not(::testing::HasSubstr("tvk login aws")));
}

// What a command could not write is a failure, except to a reader that went away.
TEST(Binary, AFailedWriteToStandardOutputFailsTheCommand) {
  const auto bash = find_shell("bash");
  if (!bash || !std::filesystem::exists("/dev/full")) {
    GTEST_SKIP() << "needs bash and /dev/full";
  }
  CredentialWorld w;
  w.cache_roles_with_default("Admin");
  const std::string program = "'" + std::string(VANTOR_TEST_BINARY) + "'";
  const BinaryRun full = run_shell(*bash, program + " contexts aws >/dev/full", w.env);
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(
      full.err,
      "Error: Failed to write to standard output\n\nCaused by:\n    No space left on device\n");

  const BinaryRun piped =
      run_shell(*bash, program + " contexts aws | { exec <&-; }; echo \"${PIPESTATUS[0]}\"", w.env);
  EXPECT_EQ(piped.err, "");
  // Written before the reader left, or ended by SIGPIPE (or told EPIPE, when it is ignored).
  EXPECT_THAT(piped.out, ::testing::AnyOf("0\n", "141\n"));
}

} // namespace
} // namespace vantor::testing
