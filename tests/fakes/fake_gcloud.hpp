// A scriptable `gcloud` for tests: a shell script in the test's bin folder that records every
// call (its arguments and where its standard streams point) and answers as the test says. It can
// also behave as the real one does: slow to start, its documented output formats, notices on
// standard error, and its own failure texts while offline, signed out, asking for a new sign-in,
// hanging or printing garbage.
#pragma once

#include "support/test_env.hpp"

#include <chrono>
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

// How the fake answers every call, whatever its rules say. The calls that work without the
// service (`--version`, `config ...`, `auth list`) keep their rules while offline or asking for
// a new sign-in.
enum class GcloudMode {
  Rules,      // the rules (the default)
  Offline,    // the service cannot be reached: the real text of a failed name resolution
  Reauth,     // the sign-in must be renewed: the real text of a refused reauthentication
  SignedOut,  // no account: `auth list` prints none, the rest the real "no active account" text
  Hang,       // every call sleeps until it is killed
  Garbage,    // every call prints escape sequences, NUL and invalid UTF-8, and exits 0
};

// Texts the real gcloud prints; "{}" stands for its command ("gcloud.projects.list").
namespace gcloud_says {
inline constexpr const char* kOffline =
    "ERROR: ({}) There was a problem refreshing your current auth tokens: "
    "HTTPSConnectionPool(host='oauth2.googleapis.com', port=443): Max retries exceeded with url: "
    "/token (Caused by NameResolutionError(\"<urllib3.connection.HTTPSConnection object at "
    "0x7f3a2c1d5e10>: Failed to resolve 'oauth2.googleapis.com' ([Errno -3] Temporary failure "
    "in name resolution)\"))\nPlease run:\n\n  $ gcloud auth login\n\nto obtain new "
    "credentials.\n\nIf you have already logged in with a different account, run:\n\n  $ "
    "gcloud config set account ACCOUNT\n\nto select an already authenticated account to use.\n";
inline constexpr const char* kReauth =
    "ERROR: ({}) There was a problem refreshing your current auth tokens: Reauthentication "
    "failed. cannot prompt during non-interactive execution.\nPlease run:\n\n  $ gcloud auth "
    "login\n\nto obtain new credentials.\n\nIf you have already logged in with a different "
    "account, run:\n\n  $ gcloud config set account ACCOUNT\n\nto select an already "
    "authenticated account to use.\n";
inline constexpr const char* kSignedOut =
    "ERROR: ({}) You do not currently have an active account selected.\nPlease run:\n\n  $ "
    "gcloud auth login\n\nto obtain new credentials.\n\nIf you have already logged in with a "
    "different account, run:\n\n  $ gcloud config set account ACCOUNT\n\nto select an already "
    "authenticated account to use.\n";
// Written to standard error by successful runs too.
inline constexpr const char* kUpdateNotice =
    "\n\nUpdates are available for some Google Cloud CLI components.  To install them,\nplease "
    "run:\n  $ gcloud components update\n\n";
// What `gcloud auth list` prints in garbage mode (and the tests look for).
inline constexpr const char* kGarbage = "\x1b]0;owned\x07\x1b[2J\xff\xfe";
} // namespace gcloud_says

struct GcloudProject {
  std::string id;
  std::string name;
  std::string number = "123456789012";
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

  // Answers as a signed-in gcloud does, in its documented formats: the version, the account
  // (`auth list`), a token (`print-access-token`), the projects (`projects list`, JSON as gcloud
  // indents it) and the notice of `config set project` for each of them, each successful run
  // with the update notice on standard error.
  void sign_in(const std::string& account, const std::vector<GcloudProject>& projects,
               const std::string& token = "ya29.fake-token");
  void set_mode(GcloudMode mode);
  // Every call first sleeps this long, as the real program takes to start.
  void start_slowly(std::chrono::milliseconds delay);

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
