// Checking, starting, stopping, restarting and probing the daemon from outside: through its
// files in the configuration directory, the process table (read from /proc), `curl`, and a TCP
// connection to the credential port. Everything here blocks the calling thread and reports no
// error to its caller: a failure is logged or read as the negative answer. The checks start no
// program, so that a command that finds its daemon current pays only a few file reads.
#pragma once

#include "core/config.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::plugin {
class PluginRegistry;
}

namespace vantor::core {

inline constexpr std::string_view kDaemonLogTarget = "vantor::core::daemon";

// The outcome of one request to the credential endpoint.
enum class ProbeResult {
  Healthy,       // HTTP 200
  NotResponding, // no HTTP answer at all
  Unhealthy,     // an HTTP answer with another status
};

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// How the helpers reach the world. The defaults are the real ones; tests replace them.
struct DaemonControlWorld {
  // The configuration directory holding daemon.pid, daemon.version and daemon.sock.
  std::filesystem::path dir;
  // The port the daemon's credential endpoint listens on (127.0.0.1); none when the daemon
  // serves no credential endpoint, so that a free port says nothing about it.
  std::optional<std::uint16_t> credential_port = std::nullopt;
  // Environment of the programs run here (curl, the daemon); unset: ours.
  std::optional<std::vector<std::string>> env = {};
  // The program started as daemon; unset: the running executable.
  std::optional<std::filesystem::path> executable = {};
  // Unset: really sleep.
  Sleeper sleep = {};
  // Where the probe's two messages go; unset: standard error.
  std::ostream* err = nullptr;
  // How long start_daemon waits for a new daemon to serve.
  std::chrono::milliseconds start_timeout = std::chrono::seconds(5);
};

// The real world in `config_dir`, with the credential port of the first registered provider (in
// order of id) that has a credential endpoint, and none when no registered provider has one.
DaemonControlWorld daemon_control_world(const std::filesystem::path& config_dir,
                                        const plugin::PluginRegistry& registry);

// Paths of the daemon's files; they never touch the file system.
std::filesystem::path daemon_pid_path(const std::filesystem::path& config_dir);
std::filesystem::path daemon_version_path(const std::filesystem::path& config_dir);
std::filesystem::path socket_path(const std::filesystem::path& config_dir);

// Delete the file; every error, a missing file included, is ignored.
void remove_pid_file(const std::filesystem::path& config_dir);
void remove_socket_file(const std::filesystem::path& config_dir);
void remove_version_file(const std::filesystem::path& config_dir);
// Deletes daemon.pid only while it names `pid` (the daemon's own stop).
void remove_pid_file_naming(const std::filesystem::path& config_dir, std::int32_t pid);

// A signed 32-bit decimal number after stripping white space: an optional sign, then digits.
std::optional<std::int32_t> parse_pid(std::string_view text);
// daemon.pid as a process id; none when missing or unreadable.
std::optional<std::int32_t> read_pid_file(const std::filesystem::path& config_dir);
// The stripped content of daemon.version; none when missing, unreadable or empty.
std::optional<std::string> read_daemon_version(const std::filesystem::path& config_dir);

// Whether the process table names the process like a daemon of this system ("vorn-vantor",
// "tvk", "vk-vantor"; the part after the last "/"). Never for process ids up to 1, for the
// calling process itself or for a process of another (effective) user.
bool is_own_daemon_process(std::int32_t pid, const DaemonControlWorld& world);
// A daemon of this configuration directory serves: a live process that is_own_daemon_process
// confirms and whose environment names no other directory, not on its way out (killed, exiting,
// or ended while its threads close its descriptors), named by daemon.pid with its credential port
// or RPC socket taking a connection, or, when daemon.pid is missing or names something else, the
// process that listens on daemon.sock (as the kernel tells).
bool is_daemon_running(const DaemonControlWorld& world);
// Something accepts TCP connections on 127.0.0.1 at the credential port (500 ms to connect).
bool credential_port_in_use(const DaemonControlWorld& world);
// daemon.version is missing or names another version than ours.
bool daemon_version_differs(const DaemonControlWorld& world);

// The configuration directories that running daemons of ours (of this user) serve, other than
// this one, as the environment each started with names them.
std::vector<std::filesystem::path> other_daemon_directories(const DaemonControlWorld& world);

// Ends the daemon of daemon.pid, the one listening on daemon.sock (both unless their environment
// names another directory) and every daemon process of ours whose command line holds
// "vorn-vantor serve" or "vk-vantor serve" and whose configuration directory (from the
// environment it started with) is this one: SIGTERM, up to 2 s for them to be gone (their
// descriptors closed, not only their main thread ended), then SIGKILL. A process is signalled
// only while it is the one found (same start time). Then removes daemon.pid, daemon.sock and
// daemon.version unless they belong to a daemon that started meanwhile (a pid file naming it, a
// socket that answers).
//
// These four hold daemon.lock in the configuration directory while they work, so that one
// command at a time stops or starts the daemon.
void stop_daemon(const DaemonControlWorld& world);
// Starts the daemon in the background and waits (bounded) until it serves.
void start_daemon(const DaemonControlWorld& world);
// Starts the daemon in the background without waiting for it.
void spawn_daemon(const DaemonControlWorld& world);
void restart_daemon(const DaemonControlWorld& world);
// Restarts the daemon when none runs, its credential port (when it serves one) does not answer
// or it runs another version; waits for the new one (before `agent` and `use`). A daemon that is
// starting is waited for (bounded), not replaced.
void ensure_daemon_current(const DaemonControlWorld& world);
// The background cycle before `status`, `exec`, `shell-init` and `credential-process`: replaces
// a daemon of another version or one that is going (killed, or answering on neither its port nor
// its socket; stopping it waits until it has gone) and starts one when none runs, none is
// starting and the port is free, never waiting for the new daemon.
void start_or_cycle_daemon(const DaemonControlWorld& world);

// The two steps above as a decision and its execution, so that a caller can keep what sleeps
// off a thread that serves other work. Deciding reads files and /proc and tries the credential
// port; it logs why a daemon is replaced or not started.
enum class DaemonAction {
  None,
  Restart,      // stop_daemon, then start_daemon (waits for the new daemon)
  StopAndSpawn, // stop_daemon, then spawn_daemon
  Spawn,        // spawn_daemon
  WaitForStart, // a daemon is starting: wait (bounded) until it serves
};
// `running` is set to whether the decision found a daemon of this directory running and
// answering that it leaves as it is, so that the caller need not ask again (each asking connects
// to the daemon).
DaemonAction ensure_current_action(const DaemonControlWorld& world, bool& running);
DaemonAction start_or_cycle_action(const DaemonControlWorld& world, bool& running);
// Whether carrying the action out may sleep: every action takes daemon.lock, which another
// command may hold while it replaces the daemon; stopping waits up to 2.2 s for a daemon to end,
// and a restart for the new one to serve.
bool action_waits(DaemonAction action);
// Takes daemon.lock (waiting, bounded, for a command that holds it), decides again on what it
// finds then, so that what another command started meanwhile is used instead of replaced, and
// does that.
void carry_out(DaemonAction action, const DaemonControlWorld& world);

// What the credential endpoint answered to one request.
struct EndpointAnswer {
  // The HTTP status; none when nothing answered.
  std::optional<unsigned> status;
  // The body of an answer other than 200 (the endpoint's reason); a 200's credentials are not
  // kept.
  std::string body;
  // No answer came within curl's time limit, though something took the connection: a daemon
  // that is busy (a slow service) as much as one that hangs.
  bool timed_out = false;
  ProbeResult result() const;
  bool operator==(const EndpointAnswer&) const = default;
};

// GET http://localhost:{port}/credentials/{context id, percent-encoded} with the session token;
// when nothing takes the connection, restarts the daemon and asks once more (an answer that
// timed out is the caller's to judge).
EndpointAnswer probe_credential_endpoint_answer(std::uint16_t port, std::string_view context_id,
                                                std::string_view token,
                                                const DaemonControlWorld& world);
ProbeResult probe_credential_endpoint(std::uint16_t port, std::string_view context_id,
                                      std::string_view token, const DaemonControlWorld& world);
// One request through `curl`; the bearer value reaches it on standard input only.
EndpointAnswer ask_credential_endpoint(std::string_view url, std::string_view bearer,
                                       const DaemonControlWorld& world);
ProbeResult curl_credential_endpoint(std::string_view url, std::string_view bearer,
                                     const DaemonControlWorld& world);

// ".local/bin" in the home directory (relative to the current directory without one).
std::filesystem::path install_bin_dir();

} // namespace vantor::core
