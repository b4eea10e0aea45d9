/*
 * Checks that startup_plan returns the expected StartupPlan for each command, comparing the whole
 * struct with ==. Each PlanCase pairs a CliCommand built from default-constructed arguments with
 * its expected plan. The table's column order follows the comment above the instantiation. PrintTo
 * and the streamed command_path name a failing case by its command.
 */
#include "cli/app.hpp"

#include <gtest/gtest.h>

namespace vantor::cli {
namespace {

struct PlanCase {
  CliCommand command;
  StartupPlan plan;
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the same namespace
// as PlanCase.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << command_path(c.command); }

class StartupPlanTable : public ::testing::TestWithParam<PlanCase> {};

TEST_P(StartupPlanTable, StepsPerCommand) {
  EXPECT_EQ(startup_plan(GetParam().command), GetParam().plan) << command_path(GetParam().command);
}

using enum DaemonStep;
// Short aliases for the plan's last field, so that each table row fits on one line.
constexpr ProgressLine Shown = ProgressLine::OnTerminal;
constexpr ProgressLine Hidden = ProgressLine::Hidden;

// migration, update check, needs set-up, daemon, stale warning, the listing's progress line (never
// in the daemon's log)
INSTANTIATE_TEST_SUITE_P(
    Commands, StartupPlanTable,
    ::testing::Values(
        PlanCase{AgentArgs{McpArgs{}}, {false, true, true, EnsureCurrent, true, Hidden}},
        PlanCase{AgentArgs{AllowArgs{}}, {false, true, true, EnsureCurrent, true, Hidden}},
        PlanCase{InitArgs{}, {true, true, false, None, false, Shown}},
        PlanCase{LoginArgs{}, {false, true, false, None, false, Shown}},
        PlanCase{UseArgs{}, {false, true, true, EnsureCurrent, true, Shown}},
        PlanCase{StatusArgs{}, {false, true, false, StartOrCycle, false, Hidden}},
        PlanCase{ContextsArgs{}, {false, true, true, None, true, Shown}},
        PlanCase{SyncArgs{}, {false, true, true, None, true, Shown}},
        PlanCase{ExecArgs{}, {false, true, true, StartOrCycle, true, Shown}},
        PlanCase{ServeArgs{}, {false, true, true, None, false, Hidden}},
        PlanCase{LogoutArgs{}, {false, true, true, None, false, Hidden}},
        PlanCase{ShellInitArgs{}, {false, true, false, StartOrCycle, false, Hidden}},
        PlanCase{ConfigArgs{ConfigShow{}}, {false, true, false, None, false, Hidden}},
        PlanCase{ConsoleArgs{}, {false, true, true, None, true, Shown}},
        PlanCase{CredentialProcessArgs{}, {false, true, true, StartOrCycle, true, Shown}},
        PlanCase{UpgradeArgs{}, {false, false, false, None, false, Hidden}}));

} // namespace
} // namespace vantor::cli
