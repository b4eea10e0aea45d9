// Runs the built program on a pseudo-terminal, as a user at a terminal would: its standard
// streams are the terminal, keys are written to it and the screen is read back.
#pragma once

#include "support/test_env.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::testing {

class PtyRun {
public:
  // args are the words after the program name ("tvk").
  PtyRun(const TestEnv& env, const std::vector<std::string>& args);
  // Runs another program (a path, such as a shell) the same way; args as above.
  PtyRun(const TestEnv& env, const std::filesystem::path& program,
         const std::vector<std::string>& args);
  ~PtyRun();
  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;

  // Reads until `needle` appears in what arrived since the last call that found its needle;
  // false at the time limit or when the program closed the terminal.
  bool expect(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(20));
  void send(std::string_view keys);
  // The exit status (128 + signal after one), -1 when it did not end in time (it is killed).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Everything read so far.
  const std::string& screen() const { return all_; }

private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string all_;
  std::size_t mark_ = 0;
};

} // namespace vantor::testing
