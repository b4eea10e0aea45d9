#include "cli/app.hpp"

#include <gtest/gtest.h>

namespace vantor::cli {
namespace {

struct PlanCase {
  CliCommand command;
  StartupPlan plan;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << command_path(c.command); }

class StartupPlanTable : public ::testing::TestWithParam<PlanCase> {};

TEST_P(StartupPlanTable, StepsPerCommand) {
  EXPECT_EQ(startup_plan(GetParam().command), GetParam().plan) << command_path(GetParam().command);
}

using enum DaemonStep;

// migration, update check, needs set-up, daemon, stale warning
INSTANTIATE_TEST_SUITE_P(
    Commands, StartupPlanTable,
    ::testing::Values(PlanCase{AgentArgs{McpArgs{}}, {false, true, true, EnsureCurrent, true}},
                      PlanCase{AgentArgs{AllowArgs{}}, {false, true, true, EnsureCurrent, true}},
                      PlanCase{InitArgs{}, {true, true, false, None, false}},
                      PlanCase{LoginArgs{}, {false, true, false, None, false}},
                      PlanCase{UseArgs{}, {false, true, true, EnsureCurrent, true}},
                      PlanCase{StatusArgs{}, {false, true, false, StartOrCycle, false}},
                      PlanCase{ContextsArgs{}, {false, true, true, None, true}},
                      PlanCase{SyncArgs{}, {false, true, true, None, true}},
                      PlanCase{ExecArgs{}, {false, true, true, StartOrCycle, true}},
                      PlanCase{ServeArgs{}, {false, true, true, None, false}},
                      PlanCase{LogoutArgs{}, {false, true, true, None, false}},
                      PlanCase{ShellInitArgs{}, {false, true, false, StartOrCycle, false}},
                      PlanCase{ConfigArgs{ConfigShow{}}, {false, true, false, None, false}},
                      PlanCase{ConsoleArgs{}, {false, true, true, None, true}},
                      PlanCase{CredentialProcessArgs{}, {false, true, true, StartOrCycle, true}},
                      PlanCase{UpgradeArgs{}, {false, false, false, None, false}}));

} // namespace
} // namespace vantor::cli
