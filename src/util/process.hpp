// The one way this program starts child processes: a blocking run with captured output and an
// optional deadline, and a detached start for the daemon. The awaitable form lives in
// util/blocking.hpp (run_process_async), so that this header stays free of Asio.
#pragma once

#include "util/expected.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantor::util {

enum class Input {
  Null,    // the null device
  Inherit, // our own standard input (an interactive child)
  Text,    // ProcessSpec::stdin_text, then end of file
};

enum class Output {
  Capture, // into ProcessResult
  Inherit, // our own stream
  Null,    // the null device
  Stderr,  // our standard error (for stdout: interactive children of commands whose
           // standard output the shell wrapper evaluates)
};

enum class ProcessGroup {
  Inherit, // ours
  // Its own: a time-out or cancel kills the whole group, and so does our end, however we end
  // (a guard of ours leads the group and outlives us just long enough to kill it).
  New,
};

struct ProcessSpec {
  // argv[0] is the program: a bare name is looked up on PATH (the child's PATH when `env`
  // replaces the environment), a name with a "/" is used as it is.
  std::vector<std::string> argv = {};
  // The child's whole environment as "NAME=value" entries; unset means ours.
  std::optional<std::vector<std::string>> env = {};
  std::optional<std::filesystem::path> cwd = {};
  Input stdin_mode = Input::Null;
  std::string stdin_text = {};
  Output stdout_mode = Output::Capture;
  Output stderr_mode = Output::Capture;
  // After this long the child is ended (see stop_grace) and reaped; unset means no limit.
  std::optional<std::chrono::milliseconds> timeout = {};
  ProcessGroup group = ProcessGroup::Inherit;
  // How a time-out or a cancel ends the child (its whole group with ProcessGroup::New): unset,
  // SIGKILL at once; else SIGTERM, and SIGKILL for whatever is left once the child has exited
  // or this long has passed, so that it can clean up.
  std::optional<std::chrono::milliseconds> stop_grace = {};
  // Each captured stream keeps at most this many bytes; the rest is read and dropped.
  std::optional<std::size_t> capture_limit = {};
  // Once the child has exited, its captured streams are read for at most this long more, so
  // that work it left running in the background cannot hold the run; unset: to end of file.
  // The deadline no longer applies once the child has exited: the run is then not a time-out.
  // With ProcessGroup::New, a group whose members still hold the streams when this has passed
  // is ended as a time-out would end it: what they write can reach no one any more.
  std::optional<std::chrono::milliseconds> drain_after_exit = {};
  // A descriptor of ours watched while the run lasts (our standard input, say): when its peer
  // hangs up, the run ends as a cancel ends it (ProcessResult::cancelled), for the one who
  // asked for it has gone. -1: none.
  int end_on_hangup = -1;
};

struct ProcessResult {
  // Set when the child exited; term_signal when a signal ended it.
  std::optional<int> exit_code;
  std::optional<int> term_signal;
  bool timed_out = false;
  // Ended because the work that ran it was abandoned (see ProcessCancel), or because the peer
  // of ProcessSpec::end_on_hangup hung up.
  bool cancelled = false;
  // Raw bytes; see util/utf8.hpp to decode them.
  std::string out;
  std::string err;
  // Bytes were dropped at ProcessSpec::capture_limit.
  bool out_truncated = false;
  bool err_truncated = false;

  bool succeeded() const { return exit_code == 0; }
  // The exit code, or -1 after a signal.
  int code_or_minus_one() const { return exit_code.value_or(-1); }
};

// Why a child could not be run.
struct SpawnError {
  enum class Kind {
    NotFound,    // no such program (on PATH)
    StartFailed, // any other failure to start it
    WaitFailed,  // started, but waiting for it failed
  };
  Kind kind;
  int error_number; // errno
  // The operating system's text for error_number.
  std::string message() const;
  bool not_found() const { return kind == Kind::NotFound; }
};

// A value from a child process, or why it could not be run.
template <class T> using Spawned = Expected<T, SpawnError>;

using RunResult = Spawned<ProcessResult>;

// Starts the child and waits for it. Captured streams are read concurrently, so a child that
// writes much to both cannot block; they are read to end of file, so a grandchild that keeps
// them open keeps the run going (up to the deadline, when there is one). The child gets back the
// signal dispositions this process was started with (what we ignore ourselves is reset, what we
// inherited as ignored stays ignored), an empty signal mask and no descriptors beyond 0-2.
RunResult run_process(const ProcessSpec& spec);

// Ends the children of abandoned work. While a CancelScope is active on a thread, every
// run_process on that thread watches the token: cancel() kills a running child (SIGKILL, then
// reaped) and makes later runs return at once without starting anything. The blocking pool
// installs one for each piece of work (util/blocking.hpp). cancel() is async-signal-safe, so a
// signal handler may call it.
class ProcessCancel {
public:
  ProcessCancel();
  ~ProcessCancel();
  ProcessCancel(const ProcessCancel&) = delete;
  ProcessCancel& operator=(const ProcessCancel&) = delete;

  // Safe from any thread, any number of times.
  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  // Readable once cancelled; for poll().
  int fd() const { return fd_; }

private:
  std::atomic<bool> cancelled_{false};
  int fd_ = -1;
};

class CancelScope {
public:
  explicit CancelScope(std::shared_ptr<ProcessCancel> token);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

private:
  std::shared_ptr<ProcessCancel> previous_;
};

enum class Session {
  Inherit, // stays in our session and process group
  New,     // setsid(): no controlling terminal, not hit by the terminal's signals
};

struct DetachedSpec {
  std::vector<std::string> argv = {}; // as in ProcessSpec
  std::optional<std::vector<std::string>> env = {};
  Session session = Session::Inherit;
};

// Starts a program that outlives us: standard streams on the null device, not waited for and
// never our zombie (it is a grandchild, handed to init at once). Returns its process id once
// it has executed the program; a failure to execute it comes back as the error.
Spawned<pid_t> spawn_detached(const DetachedSpec& spec);

} // namespace vantor::util
