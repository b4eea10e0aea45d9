#include "core/daemon_control.hpp"

#include "plugin/registry.hpp"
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
#include <sys/socket.h>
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

bool unix_connects(const fs::path& path) {
  sockaddr_un address{};
  const std::string name = path.string();
  if (name.size() >= sizeof address.sun_path) {
    return false;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The configuration directory the process serves, from the environment it started with, as
// config_location would resolve it there.
std::optional<fs::path> served_directory(std::int32_t pid) {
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
  std::error_code ec;
  fs::path path = world.executable ? *world.executable : fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::nullopt;
  }
  path = fs::canonical(path, ec);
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
         unix_connects(socket_path(world.dir));
}
enum class Presence {
  Absent,  // no daemon of ours in daemon.pid
  Running, // alive and answering
  Going,   // ours, but on its way out, or neither its port nor its socket answers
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

// What daemon.pid names. A daemon killed while it holds many connections still has its /proc
// entry, its pid file and for a moment its sockets; it is going, not running.
Presence pid_file_presence(const DaemonControlWorld& world, std::int32_t& pid) {
  const auto read = read_pid_file(world.dir);
  if (!read || ::kill(*read, 0) != 0) {
    return Presence::Absent;
  }
  const auto info = util::read_process_info(*read);
  if (!info || !own_daemon_process(*read, *info) || info->gone()) {
    return Presence::Absent;
  }
  pid = *read;
  if (info->exiting() || !daemon_answers(world)) {
    return Presence::Going;
  }
  return Presence::Running;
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

std::optional<Candidate> daemon_candidate(std::int32_t pid, const DaemonControlWorld& world) {
  const auto info = util::read_process_info(pid);
  // The start time is read before the checks and confirmed after them, so that all of them
  // concern one process.
  if (!info || !is_own_daemon_process(pid, world) || !same_process(pid, info->start_time)) {
    return std::nullopt;
  }
  return Candidate{pid, info->start_time};
}

// Asked again right before each signal.
bool may_signal(const Candidate& candidate, const DaemonControlWorld& world) {
  return same_process(candidate.pid, candidate.start_time) &&
         is_own_daemon_process(candidate.pid, world);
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
  return pid_file_presence(world, pid) == Presence::Running;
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
  for (const auto pattern : kServePatterns) {
    for (const auto pid : util::find_processes(pattern, ::geteuid())) {
      if (pid == ::getpid() || !is_own_daemon_process(pid, world)) {
        continue;
      }
      const auto theirs = served_directory(pid);
      if (theirs && !same_directory(*theirs, world.dir) &&
          std::find(dirs.begin(), dirs.end(), *theirs) == dirs.end()) {
        dirs.push_back(*theirs);
      }
    }
  }
  return dirs;
}

void stop_daemon(const DaemonControlWorld& world) {
  const pid_t self = ::getpid();
  std::vector<Candidate> candidates;
  const auto add = [&](std::int32_t pid) {
    const bool known = std::any_of(candidates.begin(), candidates.end(),
                                   [&](const Candidate& c) { return c.pid == pid; });
    if (known) {
      return;
    }
    if (auto candidate = daemon_candidate(pid, world)) {
      candidates.push_back(*candidate);
    } else {
      util::log::debug(kDaemonLogTarget, "Not signalling {}: no daemon process of ours", pid);
    }
  };
  if (auto pid = read_pid_file(world.dir)) {
    add(*pid);
  }
  // Daemons whose pid file is gone; only those of this configuration directory, so that two
  // set-ups of one user never stop each other.
  for (const auto pattern : kServePatterns) {
    for (const auto pid : util::find_processes(pattern, ::geteuid())) {
      if (pid == self) {
        continue;
      }
      if (serves_directory(pid, world.dir)) {
        add(pid);
      } else {
        util::log::debug(kDaemonLogTarget, "Not signalling {}: another configuration directory",
                         pid);
      }
    }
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
  remove_pid_file(world.dir);
  remove_socket_file(world.dir);
  remove_version_file(world.dir);
}

void start_daemon(const DaemonControlWorld& world) {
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

void spawn_daemon(const DaemonControlWorld& world) {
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

void restart_daemon(const DaemonControlWorld& world) {
  stop_daemon(world);
  start_daemon(world);
}

DaemonAction ensure_current_action(const DaemonControlWorld& world, bool& running) {
  running = false;
  // Without a credential endpoint a free port says nothing about the daemon.
  if (!is_daemon_running(world) || (world.credential_port && !credential_port_in_use(world))) {
    return DaemonAction::Restart;
  }
  if (daemon_version_differs(world)) {
    util::log::info(kDaemonLogTarget,
                    "Daemon version differs from CLI — restarting onto current build");
    return DaemonAction::Restart;
  }
  running = true;
  return DaemonAction::None;
}

DaemonAction start_or_cycle_action(const DaemonControlWorld& world, bool& running) {
  running = false;
  std::int32_t pid = 0;
  const Presence presence = pid_file_presence(world, pid);
  if (presence == Presence::Going) {
    // Stopping waits for it to be gone, so that the new daemon finds its port and lock free.
    util::log::debug(kDaemonLogTarget, "Daemon {} is going — replacing it", pid);
    return DaemonAction::StopAndSpawn;
  }
  if (presence == Presence::Running) {
    if (daemon_version_differs(world)) {
      util::log::info(kDaemonLogTarget, "Daemon version differs from CLI — cycling in background");
      return DaemonAction::StopAndSpawn;
    }
    running = true;
    return DaemonAction::None;
  }
  if (credential_port_in_use(world)) {
    util::log::debug(kDaemonLogTarget,
                     "Credential port already served — not spawning a duplicate daemon");
    return DaemonAction::None;
  }
  util::log::debug(kDaemonLogTarget, "Daemon not running — spawning in background");
  return DaemonAction::Spawn;
}

bool action_waits(DaemonAction action) {
  return action == DaemonAction::Restart || action == DaemonAction::StopAndSpawn;
}

void carry_out(DaemonAction action, const DaemonControlWorld& world) {
  switch (action) {
  case DaemonAction::None:
    break;
  case DaemonAction::Restart:
    restart_daemon(world);
    break;
  case DaemonAction::StopAndSpawn:
    stop_daemon(world);
    spawn_daemon(world);
    break;
  case DaemonAction::Spawn:
    spawn_daemon(world);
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

ProbeResult probe_credential_endpoint(std::uint16_t port, std::string_view context_id,
                                      std::string_view token, const DaemonControlWorld& world) {
  const std::string url = fmt::format("http://localhost:{}/credentials/{}", port,
                                      util::percent_encode_path(context_id));
  const std::string bearer = fmt::format("Bearer {}", token);
  const ProbeResult first = curl_credential_endpoint(url, bearer, world);
  if (first != ProbeResult::NotResponding) {
    return first;
  }
  std::ostream& err = err_stream(world);
  err << "Credential endpoint not responding, restarting daemon...\n";
  err.flush();
  restart_daemon(world);
  pause(world, kRetryPause);
  const ProbeResult second = curl_credential_endpoint(url, bearer, world);
  if (second == ProbeResult::NotResponding) {
    err << "Warning: credential endpoint still not responding after daemon restart\n";
    err.flush();
  }
  return second;
}

ProbeResult curl_credential_endpoint(std::string_view url, std::string_view bearer,
                                     const DaemonControlWorld& world) {
  util::ProcessSpec spec;
  // "-H @-" reads the header from standard input, so the token never shows in the process list.
  spec.argv = {"curl", "-s",           "--max-time",    "10", "-H", "@-", "-o", "/dev/null",
               "-w",   "%{http_code}", std::string(url)};
  spec.env = world.env;
  spec.stdin_mode = util::Input::Text;
  spec.stdin_text = fmt::format("Authorization: {}\n", bearer);
  spec.stdout_mode = util::Output::Capture;
  spec.stderr_mode = util::Output::Null;
  spec.timeout = kProgramTimeout;
  const auto run = util::run_process(spec);
  if (!run) {
    return ProbeResult::NotResponding;
  }
  const std::string text = util::utf8_lossy(run->out);
  const std::string_view status = util::trim_ascii(text);
  if (status == "200") {
    return ProbeResult::Healthy;
  }
  if (status == "000" || status.empty()) {
    return ProbeResult::NotResponding;
  }
  return ProbeResult::Unhealthy;
}

fs::path install_bin_dir() {
  if (auto home = home_dir()) {
    return *home / ".local" / "bin";
  }
  return fs::path(".local") / "bin";
}

} // namespace vantor::core
