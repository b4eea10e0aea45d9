// The export lines applied by real shells the way the shell wrapper applies them: bash and zsh
// evaluate the captured output, fish reads it line by line. Hostile values must arrive byte for
// byte and run nothing.
#include "core/exports.hpp"
#include "providers/aws/endpoint.hpp"
#include "providers/gcp/credentials.hpp"
#include "support/shell_trap.hpp"
#include "support/test_env.hpp"
#include "util/process.hpp"
#include "util/url_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace vantor::core {
namespace {

namespace fs = std::filesystem;
using plugin::Context;

// The scripts print the variables in this fixed order, and expected_dump walks the same order. A
// variable that is set but not expected, or one with a different value, therefore makes the two
// texts differ.
const std::vector<std::string> kVariables{
    "VORN_VANTOR_SEGMENTS",
    "AWS_REGION",
    "AWS_DEFAULT_REGION",
    "AWS_CONTAINER_CREDENTIALS_FULL_URI",
    "AWS_CONTAINER_AUTHORIZATION_TOKEN",
    "GOOGLE_CLOUD_PROJECT",
    "CLOUDSDK_CORE_PROJECT",
};

// The script that applies `output` (on standard input for bash and zsh, in `file` for fish) and
// prints every variable of kVariables as NAME=value followed by a NUL.
std::string apply_script(const std::string& shell, const fs::path& file) {
  std::string script;
  if (shell == "fish") {
    // The path is single-quoted so fish takes it literally. The lines of fish_apply_exports_lines
    // then run with tmpfile and rc already defined.
    script += "set -l tmpfile '" + file.string() + "'\nset -l rc 0\n";
    for (const auto& line : fish_apply_exports_lines()) {
      script += line + "\n";
    }
    script += "for name in";
    for (const auto& name : kVariables) {
      script += " " + name;
    }
    // "$$name" is fish's indirection: it expands the variable whose name is held in name. "set -q"
    // skips variables that are not set. The closing "true" keeps the exit status at 0 even when
    // the last variable was unset, because the test expects exit code 0.
    script += "\n    set -q $name; and printf '%s=%s\\0' $name \"$$name\"\nend\ntrue\n";
  } else {
    // What the wrapper does with the captured output of `use` and `login`.
    script += "output=$(cat)\nif [[ \"$output\" == *\"export \"* ]]; then\n"
              "    eval \"$output\"\nfi\n";
    for (const auto& name : kVariables) {
      // "${NAME+set}" expands to "set" whenever NAME is set, even to an empty value, so an empty
      // export still prints "NAME=". printf '%s' prints the value as it is, without reading
      // escapes in it.
      script +=
          "[ -n \"${" + name + "+set}\" ] && printf '%s=%s\\0' " + name + " \"$" + name + "\"\n";
    }
    // Without this, the last test for an unset variable would end the script with status 1. In the
    // aws case CLOUDSDK_CORE_PROJECT is unset, so that would fail the exit-code check.
    script += "true\n";
  }
  return script;
}

// Appends NAME=value plus a NUL for each expected pair, in kVariables order; pairs with other
// names are dropped. The NUL separator keeps values with newlines apart, such as the aws region,
// which ends in two newlines.
std::string expected_dump(const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  for (const auto& name : kVariables) {
    for (const auto& [n, v] : values) {
      if (n == name) {
        out += n + "=" + v + '\0';
      }
    }
  }
  return out;
}

class ExportsInShells : public ::testing::TestWithParam<std::string> {};

TEST_P(ExportsInShells, HostileValuesArriveByteForByteAndRunNothing) {
  const std::string shell = GetParam();
  const auto path = testing::find_shell(shell);
  if (!path) {
    // A shell that is not installed skips the case instead of failing it.
    GTEST_SKIP() << shell << " is not installed (scripts/packages.txt lists it)";
  }
  testing::TestEnv env;
  // trap.run and trap.tick are spliced into the values below, and sprung() is asked after each
  // case whether a shell executed one of them.
  const testing::ShellTrap trap(env.root());

  // Every field that reaches an export carries quotes, backslashes, a newline, "!", "$HOME" or the
  // trap strings. The id, display name and region all end up in the lines.
  Context aws{"aws",
              "1/Role=x,\"y\"" + trap.run + "\nline2\\",
              "Team " + trap.tick + " (EU)",
              {},
              {},
              {},
              "eu-" + trap.run + trap.tick + "'\\!$HOME = \"x\"\n\n"};
  // The expected project comes from the metadata's project_id, so the id is never exported. That
  // project_id holds a backslash, a double quote, the trap, "!" and a single quote.
  Context gcp{"gcp", "ignored", "p", {}, {}, {{"project_id", "p\\\"" + trap.run + "!'"}}, ""};
  // The existing gcp token has "$", a backtick and a backslash in it. The gcp case expects
  // "gcp:p:blue:1 x:y": that token is replaced in place and the order of the list is kept. The aws
  // case appends its token at the end.
  const std::string segments = "gcp:a$b`c`\\:blue:0 x:y";
  struct Case {
    std::string what;
    Context context;
    std::vector<std::pair<std::string, std::string>> values;
  };
  const std::vector<Case> cases{
      {"aws",
       aws,
       {{"VORN_VANTOR_SEGMENTS",
         segments + " " + format_segment_token(segment_token(aws, "green", Override::Yes))},
        {"AWS_REGION", aws.region},
        {"AWS_DEFAULT_REGION", aws.region},
        {"AWS_CONTAINER_CREDENTIALS_FULL_URI",
         "http://localhost:9911/credentials/" + util::percent_encode_path(aws.id)},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer tok=1"}}},
      {"gcp",
       gcp,
       {{"VORN_VANTOR_SEGMENTS", "gcp:p:blue:1 x:y"},
        {"GOOGLE_CLOUD_PROJECT", gcp.metadata.at("project_id")},
        {"CLOUDSDK_CORE_PROJECT", gcp.metadata.at("project_id")}}},
  };

  {
    for (const auto& c : cases) {
      const ExportInputs inputs =
          c.context.provider_id == "aws"
              ? ExportInputs{segments, "green",
                             providers::aws::aws_context_env(c.context, "tok=1", 9911)}
              : ExportInputs{segments, "blue", providers::gcp::gcp_context_env(c.context)};
      // The same bytes go into the file for fish and to standard input for bash and zsh, so the
      // three shells apply identical text.
      const std::string output = use_export_lines(c.context, inputs, Override::Yes);
      const fs::path file = env.write_file("output-" + shell + "-" + c.what, output);
      util::ProcessSpec spec;
      spec.argv = {path->string()};
      // "-f" for zsh and "--no-config" for fish stop the user's startup files from changing
      // variables or the exit status.
      if (shell == "zsh") {
        spec.argv.push_back("-f");
      }
      if (shell == "fish") {
        spec.argv.push_back("--no-config");
      }
      spec.argv.push_back("-c");
      spec.argv.push_back(apply_script(shell, file));
      spec.env = env.envp();
      spec.stdin_mode = util::Input::Text;
      spec.stdin_text = output;
      // Bounds a shell that hangs, for example on input it cannot parse.
      spec.timeout = std::chrono::seconds(20);
      const auto result = util::run_process(spec);
      // Stops this case if the process could not be run at all, since result would then hold no
      // exit code or output.
      ASSERT_TRUE(result.ok()) << shell;
      EXPECT_EQ(result->exit_code, 0) << shell << " " << c.what << ": " << result->err;
      EXPECT_EQ(result->out, expected_dump(c.values)) << shell << " " << c.what;
      EXPECT_FALSE(trap.sprung()) << shell << " ran a command from " << c.what;
    }
  }
}

// Uses the shell name as the suffix of each test's name.
INSTANTIATE_TEST_SUITE_P(Shells, ExportsInShells, ::testing::Values("bash", "zsh", "fish"),
                         [](const auto& param_info) { return param_info.param; });

} // namespace
} // namespace vantor::core
