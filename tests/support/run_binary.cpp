/*
 * Runs the built program, or a shell, through util::run_process with the TestEnv's environment and
 * home as working directory. The result becomes a BinaryRun status, and a run that cannot start or
 * times out is recorded as a test failure.
 */
#include "support/run_binary.hpp"

#include "util/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace vantor::testing {

BinaryRun run_binary(const TestEnv& env, const std::vector<std::string>& args,
                     const RunOptions& options) {
  // The build puts the short-name link next to the binary.
  std::filesystem::path program =
      std::filesystem::path(VANTOR_TEST_BINARY).parent_path() / options.program;

  util::ProcessSpec spec;
  spec.argv.push_back(program.string());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = env.envp();
  spec.cwd = env.home();
  // Standard input is always stdin_text, including when it is empty.
  spec.stdin_mode = util::Input::Text;
  spec.stdin_text = options.stdin_text;
  spec.timeout = options.timeout;

  BinaryRun run;
  util::RunResult result = util::run_process(spec);
  if (!result) {
    ADD_FAILURE() << "cannot run " << program << ": " << result.error().message();
    return run;
  }
  run.out = std::move(result->out);
  run.err = std::move(result->err);
  // On a timeout status stays -1. An exit code takes precedence over a signal; a signal gives 128
  // plus its number, so SIGTERM (15) yields 143.
  if (result->timed_out) {
    ADD_FAILURE() << program << " did not finish within " << options.timeout.count() << " ms";
  } else if (result->exit_code) {
    run.status = *result->exit_code;
  } else if (result->term_signal) {
    run.status = 128 + *result->term_signal;
  }
  return run;
}

BinaryRun run_shell(const std::filesystem::path& shell, const std::string& script,
                    const TestEnv& env) {
  util::ProcessSpec spec;
  const std::string name = shell.filename().string();
  // Each shell gets its own flag to skip its start-up files: fish takes --no-config, zsh takes -f,
  // and any other name takes --norc.
  spec.argv = {shell.string(), name == "fish" ? "--no-config" : name == "zsh" ? "-f" : "--norc",
               "-c", script};
  spec.env = env.envp();
  spec.cwd = env.home();
  spec.timeout = std::chrono::seconds(60);
  BinaryRun run;
  util::RunResult result = util::run_process(spec);
  if (!result) {
    ADD_FAILURE() << "cannot run " << shell << ": " << result.error().message();
    return run;
  }
  // Unlike run_binary, a signal or a timeout just gives -1 here and does not fail the test.
  run.status = result->exit_code.value_or(-1);
  run.out = std::move(result->out);
  run.err = std::move(result->err);
  return run;
}

} // namespace vantor::testing
