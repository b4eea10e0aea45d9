// The `exec` command: runs a program with the credentials of one or more contexts in its
// environment and passes on its exit status.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_context.hpp"
#include "plugin/mod.hpp"
#include "plugin/registry.hpp"
#include "util/process.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantor::cli {

// What the child's environment gets, built context by context.
struct ExecEnvPlan {
  // Applied in order; a later pair replaces an earlier one of the same name.
  std::vector<std::pair<std::string, std::string>> set;
  // Removed from the child's environment after the pairs are applied.
  std::vector<std::string> remove;
  // "{provider} as {context id}", one per context.
  std::vector<std::string> labels;
  bool operator==(const ExecEnvPlan&) const = default;
};

// Adds the variables of one context's credentials, as its provider's plug-in names them, and its
// label; what it sets or removes replaces what an earlier context did with the same name. Throws
// when the plug-in cannot read the credential document.
void add_context_env(ExecEnvPlan& plan, const plugin::ProviderPlugin& plugin,
                     const plugin::Context& context, const plugin::ContextCredentials& credentials);

// `base` ("NAME=value" entries) with the plan's pairs applied and its names removed.
std::vector<std::string> child_environment(const ExecEnvPlan& plan,
                                           const std::vector<std::string>& base);

// How long a child that a stop signal reached (through us) has to end before it is killed.
inline constexpr std::chrono::milliseconds kExecStopGrace{10000};

// Runs `command` with `plan` applied to our environment, in the foreground: our standard
// streams, the terminal's interrupt and quit keys left to the child. SIGTERM and SIGHUP sent to
// us are passed to the child, and the caller ends by them once it has written what it must
// (util::StopSignals::pass_on). Throws the system's message when it cannot be started.
util::ProcessResult run_with_plan(const std::vector<std::string>& command, const ExecEnvPlan& plan);

// The exit status for the child's end: its exit code, or 128 + the signal that ended it.
int exec_exit_status(std::optional<int> exit_code, std::optional<int> term_signal);

// Runs the command; returns the child's exit status. Throws on every failure before the child
// runs.
boost::asio::awaitable<int> run_exec(const ExecArgs& args, CommandContext& context);

} // namespace vantor::cli
