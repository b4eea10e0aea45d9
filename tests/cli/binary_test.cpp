// The built program, run with its own HOME and configuration directory.
#include "support/run_binary.hpp"

#include <gtest/gtest.h>

namespace vantor::testing {
namespace {

constexpr std::string_view kNotice =
    "\x1b[2m[vorn-vantor] migrate to the npm package: npm i -g @vorn-dev/vantor\x1b[0m\n";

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

TEST(Binary, NoCommandPrintsRootHelpOnStderr) {
  TestEnv env;
  BinaryRun run = run_binary(env, {});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Unified credential vantor manager")) << run.err;
  EXPECT_TRUE(run.err.ends_with("# Active context, narrowed to AWS")) << run.err;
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

} // namespace
} // namespace vantor::testing
