#include "core/daemon_control.hpp"

#include "plugin/registry.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/process_table.hpp"
#include "util/unicode.hpp"
#include "util/url_path.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <thread>

namespace vantor::core {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::array<std::string_view, 3> kDaemonNames = {"vorn-vantor", "tvk", "vk-vantor"};
constexpr std::array<std::string_view, 2> kServePatterns = {"vorn-vantor serve", "vk-vantor serve"};
constexpr auto kConnectTimeout = 500ms;
constexpr int kTermRounds = 20;
constexpr auto kTermRound = 100ms;
constexpr auto kAfterSignals = 200ms;
constexpr auto kStartPoll = 100ms;
constexpr auto kLockPoll = 50ms;
constexpr auto kLockSlack = 5s;
constexpr auto kRetryPause = 3s;
// A bound on the helper programs themselves; curl has its own 10 s limit.
constexpr auto kProgramTimeout = 15s;

void pause(const DaemonControlWorld& world, std::chrono::milliseconds duration) {
  if (world.sleep) {
    world.sleep(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

std::ostream& err_stream(const DaemonControlWorld& world) {
  return world.err != nullptr ? *world.err : std::cerr;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::optional<std::string> read_quietly(const fs::path& path) {
  try {
    return util::read_file_if_exists(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The process with this id is the one seen before: not gone, and started at the same time. A
// process id can be reused at any moment. A process whose main thread has ended while its other
// threads still close its descriptors is not gone: it holds its port and its lock until then.
bool same_process(std::int32_t pid, std::uint64_t start_time) {
  const auto info = util::read_process_info(pid);
  return info && !info->gone() && info->start_time == start_time && ::kill(pid, 0) == 0;
}

// Exists and may be signalled, and has not gone. A zombie still answers signal 0, but it has
// ended; where nothing reaps orphans it would otherwise look alive for ever.
bool process_alive(std::int32_t pid) {
  if (::kill(pid, 0) != 0) {
    return false;
  }
  const auto info = util::read_process_info(pid);
  return !info || !info->gone();
}

// What a connection to the daemon's socket tells: whether something accepts connections there,
// and which process listens, as the kernel tells it (SO_PEERCRED: the process that called listen).
struct SocketPeer {
  bool answers = false;
  std::optional<std::int32_t> pid;
};

SocketPeer socket_peer(const fs::path& path) {
  sockaddr_un address{};
  const std::string name = path.string();
  if (name.size() >= sizeof address.sun_path) {
    return {};
  }
  // Non-blocking: a daemon whose backlog is full (killed under load) must not hang the caller.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return {};
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  SocketPeer peer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    peer.answers = true;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
        credentials.pid > 0) {
      peer.pid = credentials.pid;
    }
  } else {
    // A full backlog: someone listens, but it cannot say who.
    peer.answers = errno == EAGAIN;
  }
  ::close(fd);
  return peer;
}

// A file as read at one moment: its content and which file it was. Each write of the daemon's
// files replaces them whole (a new file renamed into place), so the same inode is the same write.
struct FileSnapshot {
  std::string text;
  dev_t device = 0;
  ino_t inode = 0;
};

std::optional<FileSnapshot> snapshot(const fs::path& path) {
  const util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.open()) {
    return std::nullopt;
  }
  FileSnapshot snap;
  struct stat info {};
  bool ok = ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode);
  snap.device = info.st_dev;
  snap.inode = info.st_ino;
  // The daemon's files are a few bytes; anything larger is not one of them anyway.
  std::array<char, 256> buffer{};
  while (ok) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    snap.text.append(buffer.data(), static_cast<std::size_t>(n));
    ok = snap.text.size() <= 4096;
  }
  if (!ok) {
    return std::nullopt;
  }
  return snap;
}

// Removes the file only while it is the one read, so that a file that a new daemon wrote in the
// meantime stays.
void remove_if_unchanged(const fs::path& path, const FileSnapshot& snap) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && info.st_dev == snap.device &&
      info.st_ino == snap.inode) {
    ::unlink(path.c_str());
  }
}

bool runs_serve(std::int32_t pid) {
  const auto cmdline = util::process_command_line(pid);
  return cmdline && std::any_of(kServePatterns.begin(), kServePatterns.end(), [&](auto pattern) {
           return cmdline->find(pattern) != std::string::npos;
         });
}

// The configuration directory the process serves, from the environment it started with, as
// config_location would resolve it there; only a process that runs `serve` serves one.
std::optional<fs::path> served_directory(std::int32_t pid) {
  if (!runs_serve(pid)) {
    return std::nullopt;
  }
  const auto environment = util::process_environment(pid);
  if (!environment) {
    return std::nullopt;
  }
  const EnvLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
    const std::string prefix = name + "=";
    for (const auto& entry : *environment) {
      if (entry.starts_with(prefix)) {
        return entry.substr(prefix.size());
      }
    }
    return std::nullopt;
  };
  fs::path theirs = config_location(lookup).dir;
  if (theirs.is_relative()) {
    const auto cwd = util::process_cwd(pid);
    if (!cwd) {
      return std::nullopt;
    }
    theirs = *cwd / theirs;
  }
  return theirs.lexically_normal();
}

bool same_directory(const fs::path& theirs, const fs::path& dir) {
  std::error_code ec;
  return fs::equivalent(theirs, dir, ec) || theirs == fs::absolute(dir, ec).lexically_normal();
}

bool serves_directory(std::int32_t pid, const fs::path& dir) {
  const auto theirs = served_directory(pid);
  return theirs && same_directory(*theirs, dir);
}

std::optional<fs::path> own_executable(const DaemonControlWorld& world) {
  if (!world.executable) {
    return util::running_executable();
  }
  std::error_code ec;
  fs::path path = fs::canonical(*world.executable, ec);
  if (ec) {
    return std::nullopt;
  }
  return path;
}

util::Spawned<pid_t> spawn_in_background(const fs::path& executable,
                                         const DaemonControlWorld& world) {
  util::DetachedSpec spec;
  spec.argv = {executable.string(), "serve", "--foreground"};
  spec.env = world.env;
  // Its own session: a Ctrl+C in the terminal of the command that started it must not end it.
  spec.session = util::Session::New;
  return util::spawn_detached(spec);
}

bool tcp_connects(std::uint16_t port, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd pending{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&pending, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    connected =
        ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  ::close(fd);
  return connected;
}

// Its credential port (when it serves one) or its RPC socket takes a connection.
bool daemon_answers(const DaemonControlWorld& world) {
  return (world.credential_port && tcp_connects(*world.credential_port, kConnectTimeout)) ||
         socket_peer(socket_path(world.dir)).answers;
}

enum class Presence {
  Absent,   // no daemon of ours for this directory
  Running,  // alive and answering
  Starting, // alive, found by its process only: it binds its listeners before it writes its pid
  Going,    // ours, but on its way out, or neither its port nor its socket answers
};

// Ours to manage: run by us under one of our names, and neither init nor this process.
bool own_daemon_process(std::int32_t pid, const util::ProcessInfo& info) {
  // 0 and negative ids address process groups, 1 is init; none of them is a daemon of ours.
  if (pid <= 1 || pid == ::getpid() || info.effective_uid != ::geteuid()) {
    return false;
  }
  std::string_view name = util::trim_ascii(info.name);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  return std::find(kDaemonNames.begin(), kDaemonNames.end(), name) != kDaemonNames.end();
}

// How sure a daemon must be shown to serve this directory: a process found by its command line
// must show it; one that the pid file or the socket names must not show another (a process that
// does not run `serve` shows none).
enum class DirectoryProof { Required, UnlessOther };

// A live daemon process of ours that serves this directory, as far as its environment tells.
std::optional<util::ProcessInfo> daemon_here(std::int32_t pid, const DaemonControlWorld& world,
                                             DirectoryProof proof) {
  if (pid <= 0 || ::kill(pid, 0) != 0) {
    return std::nullopt;
  }
  auto info = util::read_process_info(pid);
  if (!info || !own_daemon_process(pid, *info) || info->gone()) {
    return std::nullopt;
  }
  const auto theirs = served_directory(pid);
  if (theirs ? !same_directory(*theirs, world.dir) : proof == DirectoryProof::Required) {
    return std::nullopt;
  }
  return info;
}

// Processes of ours, other than this one, whose command line holds one of the serve patterns:
// one pass over the process table for both (they share their end).
std::vector<std::int32_t> serve_processes() {
  std::vector<std::int32_t> found;
  for (const auto pid : util::find_processes("-vantor serve", ::geteuid())) {
    if (pid != ::getpid() && runs_serve(pid)) {
      found.push_back(pid);
    }
  }
  return found;
}

// Daemon processes of ours serving this directory, found by their command lines.
std::vector<std::int32_t> daemons_by_command_line(const DaemonControlWorld& world) {
  std::vector<std::int32_t> found = serve_processes();
  std::erase_if(found, [&](std::int32_t pid) { return !serves_directory(pid, world.dir); });
  return found;
}

// The daemon of this directory: the one daemon.pid names; else the one that listens on its
// socket (a pid file removed or damaged); else one that is still starting (or on its way out)
// and has written nothing yet. A daemon killed while it holds many connections still has its
// /proc entry, its pid file and for a moment its sockets; it is going, not running.
Presence find_daemon(const DaemonControlWorld& world, std::int32_t& pid) {
  if (const auto read = read_pid_file(world.dir)) {
    if (const auto info = daemon_here(*read, world, DirectoryProof::UnlessOther)) {
      pid = *read;
      return info->exiting() || !daemon_answers(world) ? Presence::Going : Presence::Running;
    }
  }
  const SocketPeer peer = socket_peer(socket_path(world.dir));
  if (peer.pid) {
    if (const auto info = daemon_here(*peer.pid, world, DirectoryProof::UnlessOther)) {
      pid = *peer.pid;
      return info->exiting() ? Presence::Going : Presence::Running;
    }
  }
  for (const auto found : daemons_by_command_line(world)) {
    if (const auto info = daemon_here(found, world, DirectoryProof::Required)) {
      pid = found;
      return info->exiting() ? Presence::Going : Presence::Starting;
    }
  }
  return Presence::Absent;
}

// The new daemon serves once it has written its own pid (it does so after binding its
// endpoints); a port that answers before that may still be the old daemon's. Gives up early when
// it has ended, for example because another daemon holds the port.
void wait_until_serving(pid_t pid, const DaemonControlWorld& world) {
  const auto rounds = std::max<std::int64_t>(1, world.start_timeout / kStartPoll);
  for (std::int64_t round = 0; round < rounds; ++round) {
    if (read_pid_file(world.dir) == pid) {
      util::log::debug(kDaemonLogTarget, "Daemon started");
      return;
    }
    if (!process_alive(pid)) {
      util::log::debug(kDaemonLogTarget, "Daemon {} ended during start-up", pid);
      return;
    }
    pause(world, kStartPoll);
  }
  util::log::debug(kDaemonLogTarget, "Daemon {} not serving after {} ms", pid,
                   world.start_timeout.count());
}

// A daemon process of ours as found, so that a reused process id is never signalled.
struct Candidate {
  std::int32_t pid;
  std::uint64_t start_time;
};

std::optional<Candidate> daemon_candidate(std::int32_t pid, const DaemonControlWorld& world,
                                          DirectoryProof proof) {
  // The start time is read before the checks and confirmed after them, so that all of them
  // concern one process.
  const auto info = daemon_here(pid, world, proof);
  if (!info || !same_process(pid, info->start_time)) {
    return std::nullopt;
  }
  return Candidate{pid, info->start_time};
}

// Asked again right before each signal.
bool may_signal(const Candidate& candidate, const DaemonControlWorld& world) {
  return same_process(candidate.pid, candidate.start_time) &&
         is_own_daemon_process(candidate.pid, world);
}

// A daemon of this directory that serves or is about to, other than the stopped ones.
bool successor(std::int32_t pid, const std::vector<Candidate>& stopped,
               const DaemonControlWorld& world) {
  if (std::any_of(stopped.begin(), stopped.end(),
                  [&](const Candidate& c) { return c.pid == pid; })) {
    return false;
  }
  const auto info = daemon_here(pid, world, DirectoryProof::UnlessOther);
  return info && !info->exiting();
}

// After a stop, the files go that name a stopped daemon or none that lives; those of a daemon
// started in the meantime stay.
void clear_daemon_files(const DaemonControlWorld& world, const std::vector<Candidate>& stopped) {
  bool successor_found = false;
  const fs::path pid_path = daemon_pid_path(world.dir);
  if (const auto pid_file = snapshot(pid_path)) {
    const auto pid = parse_pid(pid_file->text);
    if (pid && successor(*pid, stopped, world)) {
      successor_found = true;
    } else {
      remove_if_unchanged(pid_path, *pid_file);
    }
  } else {
    remove_pid_file(world.dir); // not a regular file, or unreadable
  }
  const SocketPeer peer = socket_peer(socket_path(world.dir));
  const bool peer_stopped =
      peer.pid && std::any_of(stopped.begin(), stopped.end(),
                              [&](const Candidate& c) { return c.pid == *peer.pid; });
  if (peer.answers && !peer_stopped) {
    // Somebody else listens there now; whoever it is, the socket is not the stopped daemon's.
    successor_found = successor_found || !peer.pid || successor(*peer.pid, stopped, world);
  } else {
    remove_socket_file(world.dir);
  }
  if (!successor_found) {
    for (const auto pid : daemons_by_command_line(world)) {
      if (successor(pid, stopped, world)) {
        successor_found = true;
        break;
      }
    }
  }
  if (!successor_found) {
    remove_version_file(world.dir);
  }
}

void stop_found_daemons(const DaemonControlWorld& world) {
  std::vector<Candidate> candidates;
  const auto add = [&](std::int32_t pid, DirectoryProof proof) {
    const bool known = std::any_of(candidates.begin(), candidates.end(),
                                   [&](const Candidate& c) { return c.pid == pid; });
    if (known) {
      return;
    }
    if (auto candidate = daemon_candidate(pid, world, proof)) {
      candidates.push_back(*candidate);
    } else {
      util::log::debug(kDaemonLogTarget, "Not signalling {}: no daemon of ours for {}", pid,
                       world.dir.string());
    }
  };
  if (auto pid = read_pid_file(world.dir)) {
    add(*pid, DirectoryProof::UnlessOther);
  }
  // A daemon whose pid file is gone or names another process: the one on its socket, and those
  // whose command line says so. Only those of this configuration directory, so that two set-ups
  // of one user never stop each other.
  if (const SocketPeer peer = socket_peer(socket_path(world.dir)); peer.pid) {
    add(*peer.pid, DirectoryProof::UnlessOther);
  }
  for (const auto pid : daemons_by_command_line(world)) {
    add(pid, DirectoryProof::Required);
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.pid < b.pid; });

  std::vector<Candidate> signalled;
  for (const auto& candidate : candidates) {
    if (may_signal(candidate, world)) {
      ::kill(candidate.pid, SIGTERM);
      signalled.push_back(candidate);
    }
  }
  if (!signalled.empty()) {
    for (int round = 0; round < kTermRounds && !signalled.empty(); ++round) {
      pause(world, kTermRound);
      std::erase_if(signalled,
                    [](const Candidate& c) { return !same_process(c.pid, c.start_time); });
    }
    for (const auto& candidate : signalled) {
      if (may_signal(candidate, world)) {
        util::log::warn(kDaemonLogTarget, "daemon {} ignored SIGTERM after 2s — sending SIGKILL",
                        candidate.pid);
        ::kill(candidate.pid, SIGKILL);
      }
    }
    pause(world, kAfterSignals);
  }
  clear_daemon_files(world, candidates);
}

void start_and_wait(const DaemonControlWorld& world) {
  const auto executable = own_executable(world);
  if (!executable) {
    util::log::debug(kDaemonLogTarget, "Cannot resolve binary path for daemon auto-start");
    return;
  }
  util::log::debug(kDaemonLogTarget, "Starting daemon in background");
  const auto started = spawn_in_background(*executable, world);
  if (!started) {
    util::log::warn(kDaemonLogTarget, "Failed to start daemon: {}", started.error().message());
    return;
  }
  wait_until_serving(started.value(), world);
}

void spawn_without_waiting(const DaemonControlWorld& world) {
  const auto executable = own_executable(world);
  if (!executable) {
    util::log::debug(kDaemonLogTarget, "Cannot resolve binary path for daemon auto-start");
    return;
  }
  const auto started = spawn_in_background(*executable, world);
  if (!started) {
    util::log::debug(kDaemonLogTarget, "Failed to spawn daemon: {}", started.error().message());
    return;
  }
  util::log::debug(kDaemonLogTarget, "Daemon spawn initiated (no wait)");
}

// Held by the command that stops, starts or replaces the daemon: daemon.lock beside daemon.pid.
// Another command that wants to replace the daemon waits (bounded) for the outcome and then
// decides again on what it finds, so that a daemon is never replaced twice, nor a new one's
// files taken for the old one's. The daemon itself never holds it (close-on-exec).
class ReplaceLock {
public:
  explicit ReplaceLock(const DaemonControlWorld& world)
      // Without the directory there is no daemon either; the daemon makes it.
      : fd_(::open((world.dir / "daemon.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                   0600)) {
    if (!fd_.open()) {
      return;
    }
    // Longer than a replacement takes: a stop (2.2 s of pauses) and a start that waits.
    const auto rounds = (world.start_timeout + kLockSlack) / kLockPoll;
    for (std::int64_t round = 0; round < rounds; ++round) {
      if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) {
        break;
      }
      if (round == 0) {
        util::log::debug(kDaemonLogTarget, "Waiting for another command that replaces the daemon");
      }
      pause(world, kLockPoll);
    }
    util::log::debug(kDaemonLogTarget, "daemon.lock not taken; going on without it");
  }

private:
  util::Fd fd_; // closing it drops the lock
};

enum class Step { EnsureCurrent, StartOrCycle };

// What the step does about what it finds; `log` says why (the first decision of a command, not
// the second one it makes under the lock).
DaemonAction decide(Step step, const DaemonControlWorld& world, bool& running, bool log) {
  running = false;
  std::int32_t pid = 0;
  const Presence presence = find_daemon(world, pid);
  if (presence == Presence::Starting) {
    if (log) {
      util::log::debug(kDaemonLogTarget, "Daemon {} is starting — leaving it to come up", pid);
    }
    return step == Step::EnsureCurrent ? DaemonAction::WaitForStart : DaemonAction::None;
  }
  if (step == Step::StartOrCycle && presence == Presence::Going) {
    // Stopping waits for it to be gone, so that the new daemon finds its port and lock free.
    if (log) {
      util::log::debug(kDaemonLogTarget, "Daemon {} is going — replacing it", pid);
    }
    return DaemonAction::StopAndSpawn;
  }
  // Before `agent` and `use` its credential port must answer too; without a credential endpoint
  // a free port says nothing about the daemon.
  const bool serving =
      presence == Presence::Running &&
      (step == Step::StartOrCycle || !world.credential_port || credential_port_in_use(world));
  if (serving) {
    if (!daemon_version_differs(world)) {
      running = true;
      return DaemonAction::None;
    }
    if (step == Step::StartOrCycle) {
      if (log) {
        util::log::info(kDaemonLogTarget,
                        "Daemon version differs from CLI — cycling in background");
      }
      return DaemonAction::StopAndSpawn;
    }
    if (log) {
      util::log::info(kDaemonLogTarget,
                      "Daemon version differs from CLI — restarting onto current build");
    }
    return DaemonAction::Restart;
  }
  if (step == Step::EnsureCurrent) {
    return DaemonAction::Restart;
  }
  if (credential_port_in_use(world)) {
    if (log) {
      util::log::debug(kDaemonLogTarget,
                       "Credential port already served — not spawning a duplicate daemon");
    }
    return DaemonAction::None;
  }
  if (log) {
    util::log::debug(kDaemonLogTarget, "Daemon not running — spawning in background");
  }
  return DaemonAction::Spawn;
}

} // namespace

DaemonControlWorld daemon_control_world(const fs::path& config_dir,
                                        const plugin::PluginRegistry& registry) {
  DaemonControlWorld world;
  world.dir = config_dir;
  for (const auto& [id, provider] : registry.sorted_providers()) {
    if (provider->has_credential_endpoint()) {
      world.credential_port = provider->endpoint_spec().port;
      break;
    }
  }
  return world;
}

fs::path daemon_pid_path(const fs::path& config_dir) { return config_dir / "daemon.pid"; }
fs::path daemon_version_path(const fs::path& config_dir) { return config_dir / "daemon.version"; }
fs::path socket_path(const fs::path& config_dir) { return config_dir / "daemon.sock"; }

void remove_pid_file(const fs::path& config_dir) { remove_quietly(daemon_pid_path(config_dir)); }
void remove_socket_file(const fs::path& config_dir) { remove_quietly(socket_path(config_dir)); }
void remove_version_file(const fs::path& config_dir) {
  remove_quietly(daemon_version_path(config_dir));
}

std::optional<std::int32_t> parse_pid(std::string_view text) {
  text = util::trim_ascii(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  // Digits into a wider type; at most 10 of them can fit 32 bits.
  if (text.size() > 10) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  if (negative) {
    value = -value;
  }
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

std::optional<std::int32_t> read_pid_file(const fs::path& config_dir) {
  const auto text = read_quietly(daemon_pid_path(config_dir));
  return text ? parse_pid(*text) : std::nullopt;
}

std::optional<std::string> read_daemon_version(const fs::path& config_dir) {
  const auto text = read_quietly(daemon_version_path(config_dir));
  if (!text) {
    return std::nullopt;
  }
  std::string version(util::trim_ascii(*text));
  if (version.empty()) {
    return std::nullopt;
  }
  return version;
}

bool is_own_daemon_process(std::int32_t pid, const DaemonControlWorld& /*world*/) {
  const auto info = util::read_process_info(pid);
  return info && own_daemon_process(pid, *info);
}

bool is_daemon_running(const DaemonControlWorld& world) {
  std::int32_t pid = 0;
  return find_daemon(world, pid) == Presence::Running;
}

void remove_pid_file_naming(const fs::path& config_dir, std::int32_t pid) {
  const fs::path path = daemon_pid_path(config_dir);
  if (const auto pid_file = snapshot(path); pid_file && parse_pid(pid_file->text) == pid) {
    remove_if_unchanged(path, *pid_file);
  }
}

bool credential_port_in_use(const DaemonControlWorld& world) {
  return world.credential_port && tcp_connects(*world.credential_port, kConnectTimeout);
}

bool daemon_version_differs(const DaemonControlWorld& world) {
  const auto version = read_daemon_version(world.dir);
  return !version || *version != VANTOR_VERSION;
}

std::vector<fs::path> other_daemon_directories(const DaemonControlWorld& world) {
  std::vector<fs::path> dirs;
  for (const auto pid : serve_processes()) {
    if (!is_own_daemon_process(pid, world)) {
      continue;
    }
    const auto theirs = served_directory(pid);
    if (theirs && !same_directory(*theirs, world.dir) &&
        std::find(dirs.begin(), dirs.end(), *theirs) == dirs.end()) {
      dirs.push_back(*theirs);
    }
  }
  return dirs;
}

void stop_daemon(const DaemonControlWorld& world) {
  const ReplaceLock lock(world);
  stop_found_daemons(world);
}

void start_daemon(const DaemonControlWorld& world) {
  const ReplaceLock lock(world);
  start_and_wait(world);
}

void spawn_daemon(const DaemonControlWorld& world) {
  const ReplaceLock lock(world);
  spawn_without_waiting(world);
}

void restart_daemon(const DaemonControlWorld& world) {
  const ReplaceLock lock(world);
  stop_found_daemons(world);
  start_and_wait(world);
}

DaemonAction ensure_current_action(const DaemonControlWorld& world, bool& running) {
  return decide(Step::EnsureCurrent, world, running, true);
}

DaemonAction start_or_cycle_action(const DaemonControlWorld& world, bool& running) {
  return decide(Step::StartOrCycle, world, running, true);
}

bool action_waits(DaemonAction action) { return action != DaemonAction::None; }

void carry_out(DaemonAction action, const DaemonControlWorld& world) {
  if (action == DaemonAction::None) {
    return;
  }
  const Step step = action == DaemonAction::Restart || action == DaemonAction::WaitForStart
                        ? Step::EnsureCurrent
                        : Step::StartOrCycle;
  const ReplaceLock lock(world);
  // Another command may have replaced or started the daemon while this one waited for the lock:
  // what it left is used, not replaced again.
  bool running = false;
  DaemonAction now = decide(step, world, running, false);
  if (now == DaemonAction::WaitForStart) {
    std::int32_t pid = 0;
    if (find_daemon(world, pid) == Presence::Starting) {
      wait_until_serving(pid, world);
    }
    now = decide(step, world, running, false);
    if (now == DaemonAction::WaitForStart) {
      now = DaemonAction::None; // still not serving: not replaced, all the same
    }
  }
  if (now != action) {
    util::log::debug(kDaemonLogTarget, "Daemon changed meanwhile; {}",
                     now == DaemonAction::None ? "using it" : "acting on what is there now");
  }
  switch (now) {
  case DaemonAction::None:
  case DaemonAction::WaitForStart:
    break;
  case DaemonAction::Restart:
    stop_found_daemons(world);
    start_and_wait(world);
    break;
  case DaemonAction::StopAndSpawn:
    stop_found_daemons(world);
    spawn_without_waiting(world);
    break;
  case DaemonAction::Spawn:
    spawn_without_waiting(world);
    break;
  }
}

void ensure_daemon_current(const DaemonControlWorld& world) {
  bool running = false;
  carry_out(ensure_current_action(world, running), world);
}

void start_or_cycle_daemon(const DaemonControlWorld& world) {
  bool running = false;
  carry_out(start_or_cycle_action(world, running), world);
}

ProbeResult EndpointAnswer::result() const {
  if (!status) {
    return ProbeResult::NotResponding;
  }
  return *status == 200 ? ProbeResult::Healthy : ProbeResult::Unhealthy;
}

EndpointAnswer probe_credential_endpoint_answer(std::uint16_t port, std::string_view context_id,
                                                std::string_view token,
                                                const DaemonControlWorld& world) {
  const std::string url = fmt::format("http://localhost:{}/credentials/{}", port,
                                      util::percent_encode_path(context_id));
  const std::string bearer = fmt::format("Bearer {}", token);
  EndpointAnswer first = ask_credential_endpoint(url, bearer, world);
  if (first.status || first.timed_out) {
    return first;
  }
  std::ostream& err = err_stream(world);
  err << "Credential endpoint not responding, restarting daemon...\n";
  err.flush();
  restart_daemon(world);
  pause(world, kRetryPause);
  EndpointAnswer second = ask_credential_endpoint(url, bearer, world);
  if (!second.status) {
    err << "Warning: credential endpoint still not responding after daemon restart\n";
    err.flush();
  }
  return second;
}

ProbeResult probe_credential_endpoint(std::uint16_t port, std::string_view context_id,
                                      std::string_view token, const DaemonControlWorld& world) {
  return probe_credential_endpoint_answer(port, context_id, token, world).result();
}

EndpointAnswer ask_credential_endpoint(std::string_view url, std::string_view bearer,
                                       const DaemonControlWorld& world) {
  util::ProcessSpec spec;
  // "-H @-" reads the header from standard input, so the token never shows in the process list.
  // The body comes first on standard output, then a line feed and the status.
  spec.argv = {"curl",          "-s", "--max-time", "10", "-H", "@-", "-w", "\n%{http_code}",
               std::string(url)};
  spec.env = world.env;
  spec.stdin_mode = util::Input::Text;
  spec.stdin_text = fmt::format("Authorization: {}\n", bearer);
  spec.stdout_mode = util::Output::Capture;
  spec.stderr_mode = util::Output::Null;
  spec.timeout = kProgramTimeout;
  const auto run = util::run_process(spec);
  if (!run) {
    return {};
  }
  // curl's status for a transfer that ran out of time.
  constexpr int kCurlTimedOut = 28;
  if (run->exit_code == kCurlTimedOut) {
    EndpointAnswer late;
    late.timed_out = true;
    return late;
  }
  const std::string text = util::utf8_lossy(run->out);
  const std::string_view trimmed = util::trim_ascii(text);
  const std::size_t split = trimmed.rfind('\n');
  const std::string_view code =
      util::trim_ascii(split == std::string_view::npos ? trimmed : trimmed.substr(split + 1));
  if (code == "000" || code.empty()) {
    return {};
  }
  EndpointAnswer answer;
  // Something answered; a status that does not read as one counts as 0, not as 200.
  const bool digits = code.size() == 3 && std::all_of(code.begin(), code.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
  answer.status = digits ? static_cast<unsigned>(std::stoul(std::string(code))) : 0U;
  if (*answer.status != 200 && split != std::string_view::npos) {
    answer.body = std::string(util::trim_ascii(trimmed.substr(0, split)));
  }
  return answer;
}

ProbeResult curl_credential_endpoint(std::string_view url, std::string_view bearer,
                                     const DaemonControlWorld& world) {
  return ask_credential_endpoint(url, bearer, world).result();
}

fs::path install_bin_dir() {
  if (auto home = home_dir()) {
    return *home / ".local" / "bin";
  }
  return fs::path(".local") / "bin";
}

} // namespace vantor::core
