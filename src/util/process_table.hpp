// What the operating system's process table says about a process, read from /proc: no program
// is started to ask, so a check costs a few file reads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::util {

struct ProcessInfo {
  // The command name as the kernel keeps it (at most 15 bytes; a program's file name unless the
  // process renamed itself).
  std::string name;
  // R, S, D, Z (ended, not reaped yet), X, ...
  char state = '?';
  // Clock ticks after boot. A process id can be reused once its process is gone; the id with its
  // start time names one process for good.
  std::uint64_t start_time = 0;
  uid_t effective_uid = 0;
  // The kernel's PF_* flags of the process's main thread.
  std::uint32_t flags = 0;
  // Signals pending for the whole process (a bit per signal, signal n at bit n - 1).
  std::uint64_t shared_pending = 0;
  // Threads not yet gone, the main one included (a main thread that ended counts while the
  // others run on).
  std::uint32_t threads = 1;

  bool ended() const { return state == 'Z' || state == 'X'; }
  // On its way out: killed, exiting, dumping core, or ended. A process killed with many
  // connections open takes a while to close them, and until then it still holds its sockets.
  bool exiting() const;
  // Nothing of it runs any more: it ended and its other threads have gone, so its descriptors
  // are closed (only its entry waits to be reaped).
  bool gone() const { return ended() && threads <= 1; }
};

// The command name, state and start time from the text of /proc/<pid>/stat ("pid (name) S ...",
// where the name may itself hold parentheses and spaces); none when the text is not of that form.
std::optional<ProcessInfo> parse_proc_stat(std::string_view text);
// The effective user id from the "Uid:" line of the text of /proc/<pid>/status.
std::optional<uid_t> parse_effective_uid(std::string_view status);
// The thread count ("Threads:") and the process's pending signals ("ShdPnd:") from the same
// text; a line that is missing leaves the value as it is.
void parse_status_extras(std::string_view status, ProcessInfo& info);

// None when the process does not exist or its entry cannot be read.
std::optional<ProcessInfo> read_process_info(pid_t pid);

// The command line, its arguments joined by single spaces; none for a process without one (a
// kernel thread, an ended one) or one that cannot be read.
std::optional<std::string> process_command_line(pid_t pid);

// Processes (not threads) of the effective user `uid` whose command line, its arguments joined
// by single spaces, contains `pattern`, in ascending order of id. A process without a command
// line (a kernel thread, an ended one) never matches.
std::vector<pid_t> find_processes(std::string_view pattern, uid_t uid);

// The environment the process was started with, as "NAME=value" entries; none when it cannot
// be read (gone, or not ours to read).
std::optional<std::vector<std::string>> process_environment(pid_t pid);
// The process's current directory; none when it cannot be read.
std::optional<std::filesystem::path> process_cwd(pid_t pid);

} // namespace vantor::util
