// A scriptable `gcloud` for tests: a shell script in the test's bin folder that records every
// call (its arguments and where its standard streams point) and answers as the test says.
#pragma once

#include "support/test_env.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantor::testing {

struct GcloudReply {
  std::string out = {}; // bytes written to standard output (need not be UTF-8)
  std::string err = {}; // bytes written to standard error
  int exit_code = 0;
  // Set: the script kills itself with this signal name (e.g. "TERM") after writing.
  std::optional<std::string> signal = std::nullopt;
  // The script writes, then sleeps for minutes (until it is killed).
  bool hang = false;
};

struct GcloudCall {
  int pid = 0;                   // of the script (a hanging one keeps it)
  std::vector<std::string> args; // after "gcloud"
  std::string stdin_target;      // readlink of the script's fd 0, e.g. "/dev/null"
  std::string stdout_target;     // ... of fd 1
};

class FakeGcloud {
public:
  // Writes `gcloud` into env.bin_dir(); by default every call exits 0 and prints nothing.
  explicit FakeGcloud(const TestEnv& env);

  // The reply to the call with exactly these arguments (replacing an earlier one).
  void on(const std::vector<std::string>& args, const GcloudReply& reply);
  // The reply to every call no rule matches.
  void otherwise(const GcloudReply& reply);

  std::vector<GcloudCall> calls() const;
  const std::filesystem::path& path() const { return path_; }

private:
  void write_reply(const std::filesystem::path& stem, const GcloudReply& reply) const;

  const TestEnv& env_;
  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::map<std::vector<std::string>, std::filesystem::path> rules_;
};

// Sets PATH to the given folders for the life of the guard (gcloud is always looked up on our
// own PATH), then puts the old value back.
class ScopedPath {
public:
  explicit ScopedPath(const std::string& path);
  ~ScopedPath();
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

private:
  std::optional<std::string> previous_;
};

// The test's bin folder first, then the system folders the fake scripts need.
std::string fake_path(const TestEnv& env);

} // namespace vantor::testing
