/*
 * Feeds argument vectors, program name first, to parse_cli and captures its two output streams in
 * string streams. A case ends either as a Cli record, whose command is compared with an expected
 * CliCommand alternative while both streams stay empty, or as a ParseExit, whose status picks the
 * stream that must hold the text: stdout for 0, stderr otherwise. Table-driven suites cover the
 * subcommands' argument shapes and the help, version and usage-error paths. Single tests pin exact
 * report and help layouts, the invoked program name in usage lines, the root help's command order
 * and footer, and command_path and command_name.
 */
#include "cli/cli.hpp"

#include "util/style.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

namespace vantor::cli {
namespace {

// Holds the parse result together with everything written to each stream, so a test can check the
// record and also that nothing else was printed.
struct Outcome {
  ParseResult result;
  std::string out;
  std::string err;
};

// args must include argv[0]. String streams stand in for stdout and stderr, so no test writes to
// the console, and the result is moved out before the streams are read.
Outcome parse(std::vector<std::string> args) {
  std::ostringstream out;
  std::ostringstream err;
  ParseResult result = parse_cli(args, out, err);
  return {std::move(result), out.str(), err.str()};
}

using Words = std::vector<std::string>;

// args are the words after the program name; expected is the CliCommand alternative the parse must
// produce, compared with ==.
struct ParsedCase {
  Words args;
  CliCommand expected;
};

// gtest prints parameters in failure messages; printing the words makes a failing case show its
// command line rather than raw bytes.
void PrintTo(const ParsedCase& c, std::ostream* os) {
  for (const auto& word : c.args) {
    *os << word << ' ';
  }
}

class ParsesCommand : public ::testing::TestWithParam<ParsedCase> {};

// Prepends "tvk" as argv[0]. A successful parse must print nothing, and err is streamed into the
// assertion so a rejected case shows the parser's own message.
TEST_P(ParsesCommand, IntoItsRecord) {
  Words args{"tvk"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  Outcome outcome = parse(args);
  // ASSERT stops the test before std::get, which would throw bad_variant_access if the parse had
  // ended as a ParseExit.
  ASSERT_TRUE(std::holds_alternative<Cli>(outcome.result)) << outcome.err;
  EXPECT_EQ(std::get<Cli>(outcome.result).command, GetParam().expected);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
}

// Aggregates are positional: "--list" gives AllowArgs{false, true}, so list is the second field.
// nullopt and false mean the option was absent. "-cdev" attaches a short option's value,
// "--provider=gcp" a long one's, and "--profile" fills the same field as "--context". Flag order
// does not matter ("--uninstall --install" gives {false, true, true}), values such as "Prod/Admin
// " keep their trailing space, and credential-process defaults its provider to "aws".
INSTANTIATE_TEST_SUITE_P(
    Commands, ParsesCommand,
    ::testing::Values(
        ParsedCase{{"agent", "allow", "--list"}, AgentArgs{AllowArgs{false, true}}},
        ParsedCase{{"agent", "allow", "--clear"}, AgentArgs{AllowArgs{true, false}}},
        ParsedCase{{"agent", "exec", "-p", "dev", "--", "sh", "-c", "echo hi"},
                   AgentArgs{AgentExecArgs{"dev", std::nullopt, {"sh", "-c", "echo hi"}}}},
        ParsedCase{{"agent", "exec", "--provider=gcp", "gcloud", "--project", "x"},
                   AgentArgs{AgentExecArgs{std::nullopt, "gcp", {"gcloud", "--project", "x"}}}},
        ParsedCase{{"agent", "mcp"}, AgentArgs{McpArgs{}}}, ParsedCase{{"init"}, InitArgs{}},
        ParsedCase{{"init", "--skip-login", "--default-context", "prod/admin"},
                   InitArgs{true, "prod/admin"}},
        ParsedCase{{"login"}, LoginArgs{}}, ParsedCase{{"login", "aws"}, LoginArgs{"aws"}},
        ParsedCase{{"login", "--", "-odd"}, LoginArgs{"-odd"}},
        ParsedCase{{"use", "aws"}, UseArgs{"aws", std::nullopt, false}},
        ParsedCase{{"use", "aws", "--default", "Prod/Admin "}, UseArgs{"aws", "Prod/Admin ", true}},
        ParsedCase{{"status"}, StatusArgs{false}},
        ParsedCase{{"status", "--prompt"}, StatusArgs{true}},
        ParsedCase{{"contexts", "gcp"}, ContextsArgs{"gcp"}}, ParsedCase{{"sync"}, SyncArgs{}},
        // The trailing command keeps hyphenated words; the "--" boundary is dropped.
        ParsedCase{{"exec", "--", "ls", "-la", "--color"},
                   ExecArgs{std::nullopt, std::nullopt, {"ls", "-la", "--color"}}},
        ParsedCase{{"exec", "-c", "prod/admin", "--", "aws", "s3", "ls"},
                   ExecArgs{"prod/admin", std::nullopt, {"aws", "s3", "ls"}}},
        ParsedCase{{"exec", "--profile", "prod/admin", "--", "aws", "s3", "ls"},
                   ExecArgs{"prod/admin", std::nullopt, {"aws", "s3", "ls"}}},
        ParsedCase{{"exec", "--context=gcp:p", "--provider", "gcp", "gcloud", "-q"},
                   ExecArgs{"gcp:p", "gcp", {"gcloud", "-q"}}},
        ParsedCase{{"exec", "-cdev", "env"}, ExecArgs{"dev", std::nullopt, {"env"}}},
        // Once the command has started, "--" and the command's own options are its words.
        ParsedCase{{"exec", "make", "--", "-c", "x", "--help"},
                   ExecArgs{std::nullopt, std::nullopt, {"make", "--", "-c", "x", "--help"}}},
        // After "--", words like options are the command's.
        ParsedCase{{"exec", "--", "--unknown", "x"},
                   ExecArgs{std::nullopt, std::nullopt, {"--unknown", "x"}}},
        ParsedCase{{"serve", "--foreground"}, ServeArgs{true, false, false}},
        ParsedCase{{"serve", "--uninstall", "--install"}, ServeArgs{false, true, true}},
        ParsedCase{{"logout", "gcp"}, LogoutArgs{"gcp"}},
        ParsedCase{{"shell-init", "zsh", "--install"}, ShellInitArgs{"zsh", true}},
        ParsedCase{{"config", "set", "providers.aws.start_url", "https://x/start"},
                   ConfigArgs{ConfigSet{"providers.aws.start_url", "https://x/start"}}},
        // A negative number is a value, not an option.
        ParsedCase{{"config", "set", "x.d", "-7"}, ConfigArgs{ConfigSet{"x.d", "-7"}}},
        ParsedCase{{"config", "set", "x.d", "-1.5"}, ConfigArgs{ConfigSet{"x.d", "-1.5"}}},
        ParsedCase{{"config", "get", "daemon"}, ConfigArgs{ConfigGet{"daemon"}}},
        ParsedCase{{"config", "show"}, ConfigArgs{ConfigShow{}}},
        ParsedCase{{"config", "path"}, ConfigArgs{ConfigPath{}}},
        ParsedCase{{"console", "aws:staging"}, ConsoleArgs{"aws:staging"}},
        ParsedCase{{"credential-process", "--context", "111111111111/AdminAccess"},
                   CredentialProcessArgs{"aws", "111111111111/AdminAccess"}},
        ParsedCase{{"credential-process", "--provider", "gcp", "--context", "p"},
                   CredentialProcessArgs{"gcp", "p"}},
        ParsedCase{{"upgrade"}, UpgradeArgs{}}));

// args follow the program name; status is the ParseExit status the parse must end with.
struct ExitCase {
  Words args;
  int status;
  // Text the stream must hold (stdout for status 0, stderr for 2); the other stays empty.
  std::string expected_text;
};

// Appends the expected status, so a failure line reads like "exec -c -> 2".
void PrintTo(const ExitCase& c, std::ostream* os) {
  for (const auto& word : c.args) {
    *os << word << ' ';
  }
  *os << "-> " << c.status;
}

class EndsProcess : public ::testing::TestWithParam<ExitCase> {};

// Any status other than 0 treats err as the shown stream. The text is matched with find, so
// expected_text may be a fragment of a longer report, and the whole stream is printed on a miss.
TEST_P(EndsProcess, WithStatusAndText) {
  Words args{"tvk"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  Outcome outcome = parse(args);
  ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome.result));
  EXPECT_EQ(std::get<ParseExit>(outcome.result).status, GetParam().status);
  const std::string& shown = GetParam().status == 0 ? outcome.out : outcome.err;
  const std::string& silent = GetParam().status == 0 ? outcome.err : outcome.out;
  EXPECT_NE(shown.find(GetParam().expected_text), std::string::npos) << shown;
  EXPECT_EQ(silent, "");
  // Only status-2 reports that start with "error: " must end with a usage line and the help hint.
  // A missing subcommand prints a whole help page instead, which does not start that way, so the
  // check is skipped for it.
  if (GetParam().status == 2 && shown.starts_with("error: ")) {
    EXPECT_NE(shown.find("\nUsage: tvk"), std::string::npos) << shown;
    EXPECT_TRUE(shown.ends_with("\n\nFor more information, try '--help'.\n")) << shown;
  }
}

// "help <cmd>" and "-h" print that command's help to stdout with status 0. "--version" is accepted
// only at the root, so under login it is an unexpected argument. A negative number is taken only
// where a value is still expected: "-7x" is not a number, and "-7" after the last value is one
// word too many. A repeat is caught across the "--profile" alias and the "--context=b" form, and
// "--default-context" does not take the following option as its value. Invalid UTF-8 is rejected
// even after "--".
INSTANTIATE_TEST_SUITE_P(
    HelpVersionAndUsageErrors, EndsProcess,
    ::testing::Values(
        ExitCase{{"--help"}, 0, "Usage: tvk <COMMAND>"},
        ExitCase{{"-h"}, 0, "Usage: tvk <COMMAND>"},
        ExitCase{{"login", "--help"}, 0, "Usage: tvk login [PROVIDER]"},
        ExitCase{{"agent", "exec", "-h"}, 0, "Usage: tvk agent exec [OPTIONS] <COMMAND>..."},
        ExitCase{{"config", "--help"}, 0, "Usage: tvk config <COMMAND>"},
        ExitCase{{"help", "exec"}, 0, "Usage: tvk exec [OPTIONS] <COMMAND>..."},
        ExitCase{{"help", "config", "set"}, 0, "Usage: tvk config set <KEY> <VALUE>"},
        ExitCase{{"help"}, 0, "Usage: tvk <COMMAND>"}, ExitCase{{"-V"}, 0, "vorn-vantor 0.16.2\n"},
        // Missing commands print that level's help on stderr.
        ExitCase{{}, 2, "Usage: tvk <COMMAND>"},
        ExitCase{{"agent"}, 2, "Usage: tvk agent <COMMAND>"},
        ExitCase{{"config"}, 2, "Usage: tvk config <COMMAND>"},
        ExitCase{{"bogus"}, 2, "error: unrecognized subcommand 'bogus'"},
        ExitCase{{"agent", "bogus"}, 2, "error: unrecognized subcommand 'bogus'"},
        ExitCase{{"help", "bogus"}, 2, "error: unrecognized subcommand 'bogus'"},
        ExitCase{{"--bogus"}, 2, "error: unexpected argument '--bogus' found"},
        ExitCase{{"login", "--version"}, 2, "error: unexpected argument '--version' found"},
        ExitCase{{"login", "aws", "gcp"}, 2, "error: unexpected argument 'gcp' found"},
        ExitCase{{"upgrade", "now"}, 2, "error: unexpected argument 'now' found"},
        ExitCase{{"config", "set", "x.d", "-7x"}, 2, "error: unexpected argument '-7x' found"},
        ExitCase{{"config", "set", "x.d", "1", "-7"}, 2, "error: unexpected argument '-7' found"},
        // Before the command of exec, a word no option of it names is a mistake, not a program.
        ExitCase{{"exec", "--unknown", "x"}, 2, "error: unexpected argument '--unknown' found"},
        ExitCase{{"agent", "exec", "-x", "--", "x"}, 2, "error: unexpected argument '-x' found"},
        ExitCase{{"use"}, 2, "required arguments were not provided:\n  <PROVIDER>\n"},
        ExitCase{{"config", "get"}, 2, "required arguments were not provided:\n  <KEY>\n"},
        ExitCase{{"exec"}, 2, "required arguments were not provided:\n  <COMMAND>...\n"},
        ExitCase{{"exec", "-c", "dev", "--"}, 2, "required arguments were not provided"},
        ExitCase{{"credential-process"},
                 2,
                 "required arguments were not provided:\n  --context <CONTEXT>\n"},
        ExitCase{{"exec", "-c"},
                 2,
                 "error: a value is required for '--context <CONTEXT>' but none was supplied"},
        ExitCase{{"init", "--default-context", "--skip-login"},
                 2,
                 "a value is required for '--default-context <DEFAULT_CONTEXT>'"},
        ExitCase{{"exec", "-c", "a", "--profile", "b", "ls"},
                 2,
                 "error: the argument '--context <CONTEXT>' cannot be used multiple times"},
        ExitCase{{"status", "--prompt", "--prompt"},
                 2,
                 "error: the argument '--prompt' cannot be used multiple times"},
        ExitCase{{"credential-process", "--context", "a", "--context=b"},
                 2,
                 "cannot be used multiple times"},
        ExitCase{{"status", "--prompt=yes"}, 2, "unexpected value 'yes' for '--prompt'"},
        ExitCase{
            {"login", "caf\xc3"}, 2, "error: invalid UTF-8 was detected in one or more arguments"},
        ExitCase{{"exec", "--", "echo", "\xff"}, 2, "invalid UTF-8"}));

// Exact equality: the version line carries nothing but the name, the version and one newline.
TEST(Parser, VersionIsExactlyNameAndVersion) {
  Outcome outcome = parse({"tvk", "--version"});
  EXPECT_EQ(outcome.out, "vorn-vantor 0.16.2\n");
}

// The whole stderr text is compared: error line, indented missing argument, blank line, the
// command's usage synopsis, blank line, help hint.
TEST(Parser, UsageErrorReport) {
  Outcome outcome = parse({"tvk", "use"});
  EXPECT_EQ(outcome.err, "error: the following required arguments were not provided:\n"
                         "  <PROVIDER>\n"
                         "\n"
                         "Usage: tvk use [OPTIONS] <PROVIDER> [CONTEXT]\n"
                         "\n"
                         "For more information, try '--help'.\n");
}

// The usage line uses the last path component of argv[0], so "/opt/bin/vorn-vantor" appears as
// "vorn-vantor". This holds for the error report on stderr and for the root help on stdout.
TEST(Parser, UsageNamesTheProgramAsInvoked) {
  Outcome outcome = parse({"/opt/bin/vorn-vantor", "login", "--nope"});
  EXPECT_NE(outcome.err.find("\nUsage: vorn-vantor login [PROVIDER]\n"), std::string::npos)
      << outcome.err;
  EXPECT_NE(parse({"vorn-vantor", "--help"}).out.find("Usage: vorn-vantor <COMMAND>"),
            std::string::npos);
}

// Pins the layout: the about line, usage, then options with descriptions in one aligned column, a
// default in brackets and "-h, --help" listed last.
TEST(Parser, CommandHelpLayout) {
  Outcome outcome = parse({"tvk", "credential-process", "--help"});
  EXPECT_EQ(outcome.out,
            "Output credentials for AWS credential_process\n"
            "\n"
            "Usage: tvk credential-process [OPTIONS] --context <CONTEXT>\n"
            "\n"
            "Options:\n"
            "      --provider <PROVIDER>  Provider (must be \"aws\") [default: aws]\n"
            "      --context <CONTEXT>    Context ID (e.g., \"111111111111/AdminAccess\")\n"
            "  -h, --help                 Print help\n");
}

// "--profile" parses (see the ParsesCommand cases) but must not appear in help. The -c line is
// compared with its exact padding and wording.
TEST(Parser, ExecHelpHidesTheProfileAlias) {
  Outcome outcome = parse({"tvk", "exec", "--help"});
  EXPECT_EQ(outcome.out.find("--profile"), std::string::npos);
  EXPECT_NE(outcome.out.find("  -c, --context <CONTEXT>    Context pattern (e.g., \"prod/admin\", "
                             "\"gcp:my-project\"). Omit to use the context this shell is "
                             "switched to (`tvk use`), else the default context\n"),
            std::string::npos)
      << outcome.out;
}

// The root help footer as written, with its bold escape sequences; the test passes it through
// util::styled with Color::Off to get the form a non-terminal stream receives.
constexpr std::string_view kFooter =
    "\n\n\x1b[1mQuick start:\x1b[0m\n"
    "  tvk login aws                              # Sign in (the first time: your SSO start "
    "URL and region)\n"
    "  tvk init                                   # One-time setup: approve agent contexts, "
    "pick a default context\n"
    "  aws s3 ls                                  # Just works — the daemon serves your default "
    "context's credentials\n"
    "  tvk use aws <context>                       # Switch this shell to another AWS context\n"
    "  tvk use gcp <project>                      # Switch this shell to a GCP project\n"
    "\n"
    "  (Until 'tvk init' completes, only init/login/upgrade/shell-init/status/config run.)\n"
    "\n"
    "\x1b[1mFor scripts and AI agents (non-interactive):\x1b[0m\n"
    "  tvk exec -- <command>                      # Run with this shell's context (else the "
    "default)\n"
    "  tvk exec -c prod/admin -- <command>        # Run with a specific context\n"
    "  tvk exec -c gcp:my-project -- <command>    # Shorthand for --provider gcp --context\n"
    "\n"
    "\x1b[1mExamples:\x1b[0m\n"
    "  tvk exec -- terraform apply                # Uses this shell's context\n"
    "  tvk exec -c prod/admin -- aws sts get-caller-identity\n"
    "  tvk exec -c gcp:my-project -- gcloud projects list\n"
    "  tvk exec --provider aws -- aws s3 ls       # This shell's AWS context, else its default\n";

TEST(Parser, RootHelpListsCommandsInOrderAndEndsWithTheFooter) {
  Outcome outcome = parse({"tvk", "--help"});
  const std::string& help = outcome.out;
  EXPECT_TRUE(help.starts_with("Unified credential vantor manager for AWS and GCP — "
                               "authenticate once, work all day\n\nUsage: tvk <COMMAND>\n"))
      << help;
  // A string stream is no terminal: the footer's words without their bold.
  EXPECT_TRUE(help.ends_with(util::styled(kFooter, util::log::Color::Off))) << help;
  // Each command's position must be greater than the previous one's, which fixes the listed order.
  // The "\n  " prefix and trailing space match only a command-list entry, so "init" cannot match
  // inside "shell-init".
  std::size_t last = 0;
  for (const char* name :
       {"agent", "init", "login", "use", "status", "contexts", "sync", "exec", "serve", "logout",
        "shell-init", "config", "console", "credential-process", "upgrade", "help"}) {
    auto at = help.find(std::string("\n  ") + name + " ");
    // ASSERT ends the loop on a missing name rather than comparing npos with the previous
    // position.
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
  // Without a command the same help goes to stderr.
  EXPECT_EQ(parse({"tvk"}).err, help);
}

// command_path joins nested subcommand names with a space ("agent mcp"); command_name gives only
// the top-level word.
TEST(Parser, CommandPaths) {
  EXPECT_EQ(command_path(ShellInitArgs{}), "shell-init");
  EXPECT_EQ(command_path(CredentialProcessArgs{}), "credential-process");
  EXPECT_EQ(command_path(AgentArgs{McpArgs{}}), "agent mcp");
  EXPECT_EQ(command_path(ConfigArgs{ConfigPath{}}), "config path");
  EXPECT_EQ(command_name(ConfigArgs{ConfigPath{}}), "config");
}

} // namespace
} // namespace vantor::cli
