// Runs the built program as a user would: with a TestEnv's environment, some standard input,
// and a time limit.
#pragma once

#include "support/test_env.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace vantor::testing {

struct BinaryRun {
  // The exit status; 128 + the signal number when a signal ended the program, -1 when it
  // could not be run or timed out (the test is then marked failed).
  int status = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string stdin_text = {};
  // The file name the program is invoked under: "tvk" or "vorn-vantor" beside the built one, or
  // an absolute path.
  std::string program = "tvk";
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

// args are the words after the program name.
BinaryRun run_binary(const TestEnv& env, const std::vector<std::string>& args,
                     const RunOptions& options = {});

// Runs `script` with a real shell (found with find_shell) without its start-up files, in the
// TestEnv's environment and HOME, bounded in time.
BinaryRun run_shell(const std::filesystem::path& shell, const std::string& script,
                    const TestEnv& env);

} // namespace vantor::testing
