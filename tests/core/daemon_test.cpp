/*
 * Tests the daemon's start: what `load_provider_states` makes of stored tokens, caches and
 * defaults, and whole `run_daemon` runs inside this process. Each run gets a `DaemonWorld` with a
 * private configuration directory, a string stream for its error output and, where endpoints must
 * serve, a factory that hands them to `serve_bound_endpoints`. `run_until_signal` drives the
 * daemon coroutine on a local io_context with `test::drive`. Its `on_ready` hook reads the
 * daemon's files, then a detached thread runs an optional check against the live daemon and raises
 * the stop signal. The tests then compare the error text, audit log, log lines and files left
 * behind.
 */
#include "core/daemon.hpp"

#include "core/credential_listeners.hpp"
#include "core/credential_server.hpp"
#include "core/daemon_support.hpp"
#include "core/endpoint_threads.hpp"
#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "support/file_modes.hpp"
#include "support/loopback.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

namespace vantor::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::test_time;
using testing::audit_lines;
using testing::fake_context;
using testing::fake_tokens;
using testing::FakePlugin;
using testing::FakePluginOptions;
using testing::free_port;

// ---------------------------------------------------------------------------------------------
// What is loaded at start

struct LoadCase {
  // Case label, also used as the gtest parameter name.
  const char* name;
  // Refresh expiry relative to now, or none for no stored tokens.
  std::optional<std::chrono::seconds> refresh_in;
  // Access-session expiry relative to now; the cases show it never decides the status.
  std::chrono::seconds session_in;
  // Status expected after loading.
  SessionStatus status;
  // Whether the loaded state still holds the tokens.
  bool tokens_kept;
  // Whether the expired-refresh line is logged exactly once rather than not at all.
  bool expired_line;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadTokensTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadTokensTest, StatusFromTheRefreshExpiry) {
  const auto& c = GetParam();
  testing::TestEnv env;
  const auto now = test_time();
  // Without `refresh_in`, the tokens are built with refresh at now but never stored, so the load
  // sees an empty vault.
  const auto tokens = fake_tokens("a", now + c.session_in, now + c.refresh_in.value_or(0s));
  if (c.refresh_in) {
    Vault(env.config_dir()).store_tokens("aws", tokens);
  }
  // Made before loading so its sink catches the lines that loading logs.
  test::LogLines log;
  const auto states = load_provider_states(env.config_dir(), {"aws"}, now);
  const ProviderState& aws = states.at("aws");
  EXPECT_EQ(aws.status, c.status);
  EXPECT_EQ(aws.tokens.has_value(), c.tokens_kept);
  EXPECT_EQ(log.matching("Refresh token expired for aws, needs re-login").size(),
            c.expired_line ? 1u : 0u);
}

// Status follows the refresh expiry alone. `session_lapsed_refresh_ahead` has a session 60s past
// but a refresh 10s ahead and stays active. A refresh expiring exactly now (0s) already counts as
// expired: the tokens are dropped and the line is logged.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadTokensTest,
    ::testing::Values(
        LoadCase{"none_stored", std::nullopt, 0s, SessionStatus::needs_login(), false, false},
        LoadCase{"refresh_ahead", 10s, 3600s, SessionStatus::active(), true, false},
        LoadCase{"session_lapsed_refresh_ahead", 10s, -60s, SessionStatus::active(), true, false},
        LoadCase{"refresh_expires_now", 0s, -60s, SessionStatus::needs_login(), false, true},
        LoadCase{"refresh_passed", -1s, -60s, SessionStatus::needs_login(), false, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(LoadProviderStates, UnreadableVaultContextCacheAndDefault) {
  testing::TestEnv env;
  const Vault vault(env.config_dir());
  vault.store_tokens("aws", fake_tokens("a", test_time() + 1h, test_time() + 2h));
  // Another key makes the stored session undecryptable.
  fs::remove(vault.key_path());
  // An empty cache still counts as read, so gcp gets a "Loaded 0" line, while aws has no cache and
  // gets no line at all.
  write_context_cache(env.config_dir(), "gcp", {});
  const auto ctx = fake_context("p1", "gcp");
  write_context_cache(env.config_dir(), "other", {ctx});
  // The default names a context of "other", and it becomes that provider's active context after
  // loading.
  write_default_context(env.config_dir(), fake_context("p1", "other"));

  test::LogLines log;
  const auto states = load_provider_states(env.config_dir(), {"aws", "gcp", "other"}, test_time());
  EXPECT_EQ(states.at("aws").status, SessionStatus::needs_login());
  EXPECT_EQ(log.matching("Failed to load tokens for aws: ").size(), 1u);
  EXPECT_TRUE(states.at("aws").contexts->empty());
  EXPECT_TRUE(log.matching("cached contexts for aws").empty());
  EXPECT_EQ(log.matching("Loaded 0 cached contexts for gcp").size(), 1u);
  EXPECT_EQ(log.matching("Loaded 1 cached contexts for other").size(), 1u);
  EXPECT_EQ(*states.at("other").contexts, std::vector<plugin::Context>{ctx});
  EXPECT_EQ(states.at("other").active_context, fake_context("p1", "other"));
  EXPECT_FALSE(states.at("gcp").active_context);
}

// ---------------------------------------------------------------------------------------------
// Start and stop in this process

struct DaemonRun {
  // Everything the daemon wrote to its error stream, read once the daemon has stopped.
  std::string err;
  // These three are read in `on_ready`, so they show the files while the daemon was up, before
  // shutdown removes them.
  bool pid_seen = false;
  std::string pid_text, version_text;
};

// Runs the daemon with `registry` until `signal_number` (sent once it is ready).
DaemonRun run_until_signal(const testing::TestEnv& env, plugin::PluginRegistry registry,
                           int signal_number,
                           std::function<void(const std::shared_ptr<DaemonState>&)> while_up = {}) {
  std::ostringstream err;
  DaemonRun run;
  DaemonWorld test_world;
  test_world.config_dir = env.config_dir();
  test_world.err = &err;
  // Only runs that set this factory serve their endpoints; the other tests leave it unset.
  test_world.credential_endpoints = [](EndpointServing serving) -> std::shared_ptr<void> {
    return serve_bound_endpoints(std::move(serving));
  };
  test_world.on_ready = [&](const std::shared_ptr<DaemonState>& state) {
    run.pid_seen = fs::exists(env.config_dir() / "daemon.pid");
    run.pid_text = testing::read_file(env.config_dir() / "daemon.pid");
    run.version_text = testing::read_file(env.config_dir() / "daemon.version");
    // Off the daemon's thread: the hook may talk to the daemon.
    std::thread([state, while_up, signal_number] {
      // Runs before the signal, so the daemon is still serving while the check talks to it.
      if (while_up) {
        while_up(state);
      }
      // Raised on this thread, which takes it before pthread_kill returns. Sent to the whole
      // process, it may reach the daemon's thread during that thread's first wait, while
      // ThreadSanitizer's runtime sets up the thread's signal state, and that runtime loses a
      // signal arriving then. Signals from outside go to the built program in the serve tests.
      ::pthread_kill(::pthread_self(), signal_number);
    }).detach();
  };
  boost::asio::io_context io;
  // The coroutine takes its inputs as parameters, not lambda captures: parameters are moved into
  // the coroutine frame, while captures would die with the temporary lambda. `drive` rethrows a
  // failure of the daemon, or throws if it runs past ten seconds.
  test::drive(io,
              [](Config config, plugin::PluginRegistry r,
                 DaemonWorld world) -> boost::asio::awaitable<int> {
                auto daemon = run_daemon(std::move(config), std::move(r), std::move(world));
                co_await std::move(daemon);
                co_return 0;
              }(Config{}, std::move(registry), std::move(test_world)));
  run.err = err.str();
  return run;
}

// The parameter is the stop signal; SIGTERM and SIGINT must end the daemon the same way.
class DaemonStopTest : public ::testing::TestWithParam<int> {};

TEST_P(DaemonStopTest, WithoutProvidersWritesThenRemovesItsFiles) {
  testing::TestEnv env;
  // A socket file left by the RPC server goes too.
  env.write_file(env.config_dir() / "daemon.sock", "");
  const DaemonRun run = run_until_signal(env, {}, GetParam());
  EXPECT_TRUE(run.pid_seen);
  // The daemon runs in this process, so its pid file holds the test's own pid.
  EXPECT_EQ(run.pid_text, std::to_string(::getpid()));
  EXPECT_EQ(run.version_text, "0.16.2");
  EXPECT_EQ(run.err, "Starting vorn-vantor daemon...\n"
                     "Credential endpoints started\n"
                     "Daemon ready. Press Ctrl+C to stop.\n"
                     "\nShutting down...\n");
  // One start line and one stop line, in that order, with tab-separated fields.
  EXPECT_EQ(
      audit_lines(env.config_dir()),
      (std::vector<std::string>{"DAEMON_START\tdaemon\tstarted", "DAEMON_STOP\tdaemon\tstopped"}));
  // After a stop none of the daemon's files are left, including the socket file written before the
  // run.
  for (const char* name : {"daemon.pid", "daemon.version", "daemon.sock"}) {
    EXPECT_FALSE(fs::exists(env.config_dir() / name)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonStopTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& param_info) {
                           return std::string(param_info.param == SIGTERM ? "sigterm" : "sigint");
                         });

// One fake plug-in for each (id, port) pair, registered in the order given.
plugin::PluginRegistry registry_of(std::vector<std::pair<std::string, std::uint16_t>> endpoints) {
  plugin::PluginRegistry registry;
  for (const auto& [id, port] : endpoints) {
    FakePluginOptions options;
    options.id = id;
    options.endpoint.port = port;
    registry.register_provider(std::make_shared<FakePlugin>(options));
  }
  return registry;
}

// bbb is registered before aaa, yet the log shows aaa bound first, so binding follows id order and
// not registration order.
TEST(DaemonStart, EndpointsAreBoundInIdOrderAndServe) {
  testing::TestEnv env;
  const auto port_a = free_port();
  const auto port_b = free_port();
  test::LogLines log;
  std::string answer;
  // The hook reads until the server closes. `Connection: close` makes it close after one answer,
  // and `read_some` with an error code returns 0 at end of stream, which ends the loop.
  run_until_signal(env, registry_of({{"bbb", port_b}, {"aaa", port_a}}), SIGTERM,
                   [&](const std::shared_ptr<DaemonState>&) {
                     boost::asio::io_context client;
                     boost::asio::ip::tcp::socket socket(client);
                     socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_b});
                     const std::string request = "GET /credentials HTTP/1.1\r\nHost: x\r\n"
                                                 "Connection: close\r\n\r\n";
                     boost::asio::write(socket, boost::asio::buffer(request));
                     boost::system::error_code ec;
                     char buffer[512];
                     std::size_t n;
                     while ((n = socket.read_some(boost::asio::buffer(buffer), ec)) > 0) {
                       answer.append(buffer, n);
                     }
                   });
  // A request without a bearer token gets 401 with the 12-byte body "Unauthorized".
  EXPECT_EQ(answer, "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 12\r\n\r\n"
                    "Unauthorized");
  const auto bound = log.matching("Credential endpoint for ");
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_NE(bound[0].find(fmt::format("Credential endpoint for aaa bound on port {}", port_a)),
            std::string::npos);
  EXPECT_NE(bound[1].find(fmt::format("Credential endpoint for bbb bound on port {}", port_b)),
            std::string::npos);
}

TEST(DaemonStart, TakenPortExitsQuietlyAndClosesEarlierListeners) {
  testing::TestEnv env;
  const auto port_a = free_port();
  boost::asio::io_context holder;
  // Binding port 0 makes the system pick a free port, which `holder` keeps busy so that bbb cannot
  // bind it.
  auto taken = bind_credential_listener(holder.get_executor(), 0);
  const auto port_b = taken.local_endpoint().port();

  std::ostringstream err;
  DaemonWorld test_world;
  test_world.config_dir = env.config_dir();
  test_world.err = &err;
  test::LogLines log;
  boost::asio::io_context io;
  // No throw is expected: a taken port ends the run normally, after aaa's listener was already
  // bound.
  test::drive(io, [](plugin::PluginRegistry r, DaemonWorld world) -> boost::asio::awaitable<int> {
    auto daemon = run_daemon(Config{}, std::move(r), std::move(world));
    co_await std::move(daemon);
    co_return 0;
  }(registry_of({{"aaa", port_a}, {"bbb", port_b}}), std::move(test_world)));

  EXPECT_EQ(err.str(), "Starting vorn-vantor daemon...\n"
                       "Another vorn-vantor daemon already owns the credential port; exiting 0.\n");
  EXPECT_EQ(
      log.matching(fmt::format("Credential port {} for bbb already in use — another daemon owns it",
                               port_b))
          .size(),
      1u);
  // The exit comes before any pid, version or audit file is written.
  EXPECT_FALSE(fs::exists(env.config_dir() / "daemon.pid"));
  EXPECT_FALSE(fs::exists(env.config_dir() / "daemon.version"));
  EXPECT_TRUE(audit_lines(env.config_dir()).empty());
  // The first port is free again.
  EXPECT_NO_THROW(bind_credential_listener(holder.get_executor(), port_a));
}

TEST(DaemonStart, ItsFilesArePrivateWhateverTheUmask) {
  testing::TestEnv env;
  std::vector<std::string> while_up;
  {
    // Umask 0 would leave new files open to everyone; the scope restores the old umask afterwards.
    testing::ScopedUmask open_mask(0);
    run_until_signal(env, {}, SIGTERM, [&](const std::shared_ptr<DaemonState>&) {
      // Modes are collected while the daemon is up, since its files are gone after the stop.
      while_up = testing::modes_below(env.config_home());
    });
  }
  EXPECT_EQ(while_up, (std::vector<std::string>{"vorn-vantor/ 0700", "vorn-vantor/audit.log 0600",
                                                "vorn-vantor/daemon.pid 0600",
                                                "vorn-vantor/daemon.version 0600"}));
}

TEST(DaemonStart, RemovesTemporaryFilesOfWritersThatAreGone) {
  testing::TestEnv env;
  const fs::path dir = env.config_dir();
  // The child exits at once and is reaped, so its pid names a writer that no longer runs.
  const pid_t gone = ::fork();
  if (gone == 0) {
    ::_exit(0);
  }
  ::waitpid(gone, nullptr, 0);
  // Builds names such as `.aws.enc.tmp.<pid>.` followed by 16 hex digits.
  auto temporary = [](const std::string& name, pid_t writer) {
    return "." + name + ".tmp." + std::to_string(writer) + ".0123456789abcdef";
  };
  // Left by a vault write and a cache write under kill -9.
  env.write_file(dir / "vault" / temporary("aws.enc", gone), "sealed");
  env.write_file(dir / "cache" / temporary("aws-contexts.json", gone), "[]");
  // A writer that still runs (this process), and names that are not temporary files of ours.
  const std::vector<std::string> kept{"vault/" + temporary("aws.enc", ::getpid()),
                                      "vault/.aws.enc.tmp.x.0123456789abcdef",
                                      "vault/aws.enc.tmp.1.0123456789abcdef",
                                      "defaults/." + temporary("aws.json", gone).substr(1) + "0"};
  for (const auto& name : kept) {
    env.write_file(dir / name, "keep");
  }
  // `run_until_signal` returns only after a full start and stop, so the sweep has run by the time
  // the checks below look at the files.
  run_until_signal(env, {}, SIGTERM);
  EXPECT_FALSE(fs::exists(dir / "vault" / temporary("aws.enc", gone)));
  EXPECT_FALSE(fs::exists(dir / "cache" / temporary("aws-contexts.json", gone)));
  for (const auto& name : kept) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
}

TEST(DaemonStart, UnwritablePidFileFailsTheStart) {
  testing::TestEnv env;
  // A non-empty directory at the pid file path makes the pid write fail.
  fs::create_directories(env.config_dir() / "daemon.pid" / "in-the-way");
  std::ostringstream err;
  DaemonWorld test_world;
  test_world.config_dir = env.config_dir();
  test_world.err = &err;
  boost::asio::io_context io;
  try {
    test::drive(io, [](DaemonWorld world) -> boost::asio::awaitable<int> {
      auto daemon = run_daemon(Config{}, {}, std::move(world));
      co_await std::move(daemon);
      co_return 0;
    }(std::move(test_world)));
    // Reached only if `drive` returned, that is, the daemon started despite the blocked pid file.
    FAIL() << "the daemon started";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to write PID file: " + (env.config_dir() / "daemon.pid").string());
  }
  // No DAEMON_START line is written, so the failed start leaves no trace in the audit log.
  EXPECT_TRUE(audit_lines(env.config_dir()).empty());
}

} // namespace
} // namespace vantor::core
