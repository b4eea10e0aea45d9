#include "core/daemon.hpp"

#include "core/audit.hpp"
#include "core/credential_listeners.hpp"
#include "core/credential_server.hpp"
#include "core/daemon_control.hpp"
#include "core/endpoint_threads.hpp"
#include "core/notify.hpp"
#include "core/session.hpp"
#include "core/state_files.hpp"
#include "core/stored_contexts.hpp"
#include "core/vault.hpp"
#include "util/descriptors.hpp"
#include "util/error_report.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/name_lock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <exception>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vantor::core {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using plugin::Context;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

} // namespace

// ---------------------------------------------------------------------------------------------
// Start

std::map<std::string, ProviderState> load_provider_states(const fs::path& config_dir,
                                                          const std::vector<std::string>& ids,
                                                          plugin::Timestamp now) {
  std::map<std::string, ProviderState> states;
  const Vault vault(config_dir);
  for (const auto& id : ids) {
    ProviderState provider;
    try {
      if (auto tokens = vault.load_tokens(id)) {
        if (session_health(&*tokens, now) != SessionHealth::NeedsLogin) {
          provider.tokens = std::move(*tokens);
          provider.status = SessionStatus::active();
        } else {
          util::log::info(kDaemonLogTarget, "Refresh token expired for {}, needs re-login", id);
        }
      }
    } catch (...) {
      util::log::warn(kDaemonLogTarget, "Failed to load tokens for {}: {}", id,
                      util::error_text(std::current_exception()));
    }
    if (auto contexts = read_context_cache(config_dir, id)) {
      util::log::info(kDaemonLogTarget, "Loaded {} cached contexts for {}", contexts->size(), id);
      provider.contexts = PackedContexts(*contexts);
    }
    provider.active_context = load_default_context(config_dir, id);
    states.emplace(id, std::move(provider));
  }
  // The lists as read are gone, packed; their memory goes back to the system instead of staying
  // with the daemon for its lifetime.
  ::malloc_trim(0);
  return states;
}

namespace {

// The long-lived tasks, each on its own strand with its own cancellation signal, so that the stop
// can end them (the signal is emitted on the task's strand).
class LongLivedTasks {
public:
  explicit LongLivedTasks(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  void start(std::string name, asio::awaitable<void> task) {
    Slot slot{asio::make_strand(executor_), std::make_shared<asio::cancellation_signal>()};
    asio::co_spawn(slot.strand, std::move(task),
                   asio::bind_cancellation_slot(
                       // The handler holds the signal, so the slot it is bound to outlives the
                       // task even when the daemon's coroutine has already returned.
                       slot.signal->slot(),
                       [name = std::move(name), keep = slot.signal](std::exception_ptr failure) {
                         (void)keep;
                         if (failure) {
                           util::log::debug(kDaemonLogTarget, "{} ended: {}", name,
                                            util::error_text(failure));
                         }
                       }));
    slots_.push_back(std::move(slot));
  }

  void cancel_all() {
    for (auto& slot : slots_) {
      asio::dispatch(slot.strand,
                     [signal = slot.signal] { signal->emit(asio::cancellation_type::terminal); });
    }
  }

private:
  struct Slot {
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  asio::any_io_executor executor_;
  std::vector<Slot> slots_;
};

struct DaemonInputs {
  Config config;
  plugin::PluginRegistry registry;
  DaemonWorld world;
};

// Held while the daemon serves its configuration directory (named by its device and inode, so
// that two spellings of one directory are one): a second daemon of the directory, started by a
// command beside a daemon that has not written its pid yet, finds it taken and ends at once.
// -1 when another process holds it; without a name to hold the daemon goes on unguarded.
int hold_directory(const fs::path& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) {
    return -2;
  }
  const int fd = util::hold_abstract_name(
      fmt::format("vorn-vantor/daemon/{}:{}", static_cast<unsigned long long>(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino)));
  if (fd < 0 && errno == EADDRINUSE) {
    return -1;
  }
  return fd < 0 ? -2 : fd;
}

// daemon.pid and daemon.version as this daemon writes them, at start and whenever they no longer
// name it; nothing is written once the stop has begun removing them.
class DaemonFiles {
public:
  explicit DaemonFiles(fs::path dir) : dir_(std::move(dir)) {}

  // Best effort: the version only decides whether a running daemon gets replaced. Written before
  // daemon.pid, so that a command that finds the pid file never finds the version missing.
  void write_version_file() {
    const std::lock_guard lock(mutex_);
    write_version();
  }
  // Throws when daemon.pid cannot be written.
  void write_pid_file() {
    const std::lock_guard lock(mutex_);
    write_pid();
  }

  // Writes again what no longer names this daemon. Returns whether daemon.pid was written.
  bool restore() {
    const std::lock_guard lock(mutex_);
    if (stopping_) {
      return false;
    }
    const bool pid_lost = read_pid_file(dir_) != ::getpid();
    try {
      if (pid_lost) {
        write_pid();
      }
    } catch (...) {
      util::log::debug(kDaemonLogTarget, "Could not write daemon.pid again: {}",
                       util::error_text(std::current_exception()));
      return false;
    }
    if (read_daemon_version(dir_) != std::string_view(VANTOR_VERSION)) {
      write_version();
    }
    return pid_lost;
  }

  // The stop: daemon.pid only while it names this daemon.
  void remove() {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    remove_pid_file_naming(dir_, ::getpid());
    remove_socket_file(dir_);
    remove_version_file(dir_);
  }

private:
  void write_pid() {
    const fs::path pid_path = daemon_pid_path(dir_);
    try {
      util::write_file_atomic(pid_path, std::to_string(::getpid()), util::FileMode::Private);
    } catch (...) {
      std::throw_with_nested(
          std::runtime_error(fmt::format("Failed to write PID file: {}", pid_path.string())));
    }
  }
  void write_version() {
    try {
      util::write_file_atomic(daemon_version_path(dir_), VANTOR_VERSION, util::FileMode::Private);
    } catch (...) {
      // The version only decides whether a running daemon gets replaced.
    }
  }

  fs::path dir_;
  std::mutex mutex_;
  bool stopping_ = false;
};

asio::awaitable<void> keep_daemon_files(std::shared_ptr<DaemonFiles> files,
                                        std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) {
      co_return;
    }
    if (files->restore()) {
      util::log::info(kDaemonLogTarget, "daemon.pid did not name this daemon; written again");
    }
  }
}

void audit(const fs::path& dir, AuditEvent event, std::string_view detail) {
  append_audit(dir, event, "daemon", detail);
}

// A writer killed between writing a file and renaming it into place (a vault write under
// `kill -9`) leaves its temporary file behind; nothing else would ever remove it.
void remove_stale_temporaries_in(const fs::path& dir) {
  std::vector<fs::path> dirs{dir};
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
      dirs.push_back(it->path());
    }
  }
  for (const fs::path& each : dirs) {
    for (const fs::path& removed : util::remove_stale_temporaries(each)) {
      util::log::debug(kDaemonLogTarget, "Removed stale temporary file {}", removed.string());
    }
  }
}

asio::awaitable<void> run_daemon_task(std::shared_ptr<DaemonInputs> inputs) {
  const DaemonWorld& world = inputs->world;
  std::ostream& err = world.err != nullptr ? *world.err : std::cerr;
  const fs::path dir = world.config_dir;

  ensure_config_dir(dir);
  err << "Starting vorn-vantor daemon...\n" << std::flush;
  set_desktop_notifications(inputs->config.daemon.notification);
  const auto budget = std::make_shared<ConnectionBudget>(
      ConnectionBudget::for_descriptor_limit(util::raise_descriptor_limit()));
  const std::size_t endpoint_threads = world.endpoint_threads != 0
                                           ? world.endpoint_threads
                                           : std::max(1U, std::thread::hardware_concurrency());

  const plugin::Timestamp start = world.clock ? world.clock() : plugin::now_utc();
  // Each provider's files are watched from before they are read, so that no change is missed.
  std::map<std::string, std::shared_ptr<StoredContexts>> stored_contexts;
  for (const std::string& id : inputs->registry.sorted_provider_ids()) {
    stored_contexts.emplace(id, std::make_shared<StoredContexts>(dir, id));
  }
  auto provider_states = load_provider_states(dir, inputs->registry.sorted_provider_ids(), start);

  auto executor = co_await asio::this_coro::executor;
  auto state =
      DaemonState::create(executor,
                          DaemonStateInit{std::move(inputs->config), std::move(inputs->registry),
                                          std::move(provider_states), dir, world.limits,
                                          world.clock, std::move(stored_contexts)},
                          world.reauth);

  std::vector<BoundEndpoint> bound;
  for (const auto& [id, plugin] : state->registry().sorted_providers()) {
    if (!plugin->has_credential_endpoint()) {
      continue;
    }
    const plugin::EndpointSpec spec = plugin->endpoint_spec();
    std::optional<CredentialListeners> listeners;
    try {
      listeners.emplace(bind_credential_listeners(spec.port, endpoint_threads));
    } catch (const boost::system::system_error& e) {
      bound.clear();
      if (e.code() == asio::error::address_in_use) {
        util::log::warn(kDaemonLogTarget,
                        "Credential port {} for {} already in use — another daemon owns it",
                        spec.port, id);
        err << "Another vorn-vantor daemon already owns the credential port; exiting 0.\n"
            << std::flush;
        co_return;
      }
      std::throw_with_nested(
          std::runtime_error(fmt::format("Failed to bind 127.0.0.1:{}", spec.port)));
    }
    util::log::info(kDaemonLogTarget, "Credential endpoint for {} bound on port {}", id,
                    listeners->port());
    bound.push_back(BoundEndpoint{std::move(*listeners),
                                  std::make_shared<const CredentialEndpoint>(CredentialEndpoint{
                                      id, spec.path, spec.auth, std::make_shared<AgentGate>(dir),
                                      state->stored_contexts(id)})});
  }

  // Released when this coroutine returns, and with the process however it ends.
  const util::Fd directory_lock(hold_directory(dir));
  if (directory_lock.get() == -1) {
    util::log::warn(kDaemonLogTarget, "Another daemon already serves {}", dir.string());
    err << "Another vorn-vantor daemon already serves this configuration directory; exiting 0.\n"
        << std::flush;
    co_return;
  }

  // In place before any file exists, so a signal never leaves the files behind.
  asio::signal_set signals(executor);
  signals.add(SIGINT);
  signals.add(SIGTERM);

  ensure_config_dir(dir);
  remove_stale_temporaries_in(dir);
  const auto files = std::make_shared<DaemonFiles>(dir);
  files->write_version_file();
  // Every listener, the socket included, is bound before daemon.pid names this daemon: a command
  // that finds the pid file finds the daemon answering, and one that comes earlier finds the
  // daemon by its socket or its process, never a daemon to replace.
  std::function<asio::awaitable<void>()> rpc_task;
  if (world.rpc_server) {
    rpc_task = world.rpc_server(state);
  }
  files->write_pid_file();
  audit(dir, AuditEvent::DaemonStart, "started");

  // Held until this coroutine returns, which ends the endpoints and joins their threads.
  std::shared_ptr<void> endpoints;
  if (world.credential_endpoints) {
    endpoints = world.credential_endpoints(
        EndpointServing{std::move(bound), state, endpoint_threads, budget});
  }
  LongLivedTasks tasks(executor);
  err << "Credential endpoints started\n" << std::flush;
  if (world.rpc_server) {
    if (rpc_task) {
      tasks.start("RPC server", rpc_task());
    }
    err << fmt::format("RPC listener started on {}\n", socket_path(dir).string()) << std::flush;
  }
  if (world.refresh_loop) {
    tasks.start("refresh loop", world.refresh_loop(state));
  }
  tasks.start("daemon files", keep_daemon_files(files, world.pid_check_interval));
  err << "Daemon ready. Press Ctrl+C to stop.\n" << std::flush;
  if (world.on_ready) {
    world.on_ready(state);
  }

  auto [signal_ec, signal_number] = co_await signals.async_wait(kTuple);
  (void)signal_ec;
  (void)signal_number;

  err << "\nShutting down...\n" << std::flush;
  // The next daemon starts from the vault: a session renewed in memory only must be there.
  auto storing = state->store_held_sessions();
  co_await std::move(storing);
  audit(dir, AuditEvent::DaemonStop, "stopped");
  files->remove();
  tasks.cancel_all();
}

} // namespace

asio::awaitable<void> run_daemon(Config config, plugin::PluginRegistry registry,
                                 DaemonWorld world) {
  return run_daemon_task(std::make_shared<DaemonInputs>(
      DaemonInputs{std::move(config), std::move(registry), std::move(world)}));
}

} // namespace vantor::core
