/*
 * Builds the daemon fixture once and drives the targets' tasks on the calling thread's io_context,
 * one handler at a time. A single lambda makes both daemon states from the same fake plug-in,
 * contexts and cached credentials, so the serving loop's thread never touches the state that `run`
 * uses. The private directory holds the agent token and the RPC socket path, and the credential
 * gate is built on the same directory.
 */
#include "daemon_fixture.hpp"

#include "fakes/fake_plugin.hpp"

#include "core/credential_listeners.hpp"
#include "core/state_files.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace vantor::fuzz {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The path sits in a static so that the exit hook, a captureless lambda convertible to a function
// pointer for atexit, can reach it. It is called once, from the fixture's initializer.
fs::path private_dir() {
  std::string templ = (fs::temp_directory_path() / "vantor-fuzz-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    std::abort();
  }
  static const fs::path dir = templ;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  return dir;
}

// Only the provider, id, name and region are set; every other field keeps its default.
plugin::Context context(std::string id, std::string name) {
  plugin::Context c;
  c.provider_id = "aws";
  c.id = std::move(id);
  c.display_name = std::move(name);
  c.region = "eu-west-1";
  return c;
}

} // namespace

template <class T> T DaemonFixture::run(boost::asio::awaitable<T> task) {
  std::optional<T> result;
  // The handler runs inside run_one on this thread, while `result` is still alive.
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    if (error) {
      std::rethrow_exception(error); // a handler that throws is a finding
    }
    result.emplace(std::move(value));
  });
  // After an earlier call has drained the queue, io is left stopped, and run_one would return 0 at
  // once without a restart.
  io.restart();
  // Until the answer is there; what the task left behind (an abandoned time limit, a spawned
  // re-authentication) runs on in later calls.
  while (!result && io.run_one() > 0) {
  }
  // Runs handlers that are already ready without blocking, so work the answer left queued does not
  // wait for the next input.
  io.poll();
  // run_one returned 0 with no answer: the task waits on something that never arrives on this
  // context.
  if (!result) {
    std::abort();
  }
  return std::move(*result);
}

// The template is defined only in this file, so each result type the targets use is instantiated
// here.
template std::string DaemonFixture::run(boost::asio::awaitable<std::string>);
template core::EndpointResponse DaemonFixture::run(boost::asio::awaitable<core::EndpointResponse>);

DaemonFixture& daemon_fixture() {
  // Allocated and never freed: the detached serving thread holds `w` for the whole process, so it
  // is never destroyed while that thread still uses it.
  static DaemonFixture* fixture = [] {
    auto* w = new DaemonFixture;
    const fs::path dir = private_dir();
    const plugin::Timestamp now = plugin::now_utc();
    auto fake = std::make_shared<testing::FakePlugin>(testing::FakePluginOptions{});
    // Two states alike: one for the targets that run on the calling thread, one for the serving
    // loop, whose calls run on a thread of their own.
    auto make_state = [&](boost::asio::io_context& on) {
      // Each state gets its own registry, and both register the same fake plug-in.
      plugin::PluginRegistry registry;
      registry.register_provider(fake);
      core::ProviderState aws;
      const plugin::Context admin = context("111111111111/Admin", "Prod Admin");
      const plugin::Context dev = context("222222222222/Dev", "Dev");
      aws.contexts = std::make_shared<const std::vector<plugin::Context>>(
          std::vector<plugin::Context>{admin, dev, context("333333333333/Ops", "Ops")});
      aws.active_context = admin;
      aws.tokens = testing::fake_tokens("access", now + 1h, now + 24h);
      aws.status = core::SessionStatus::active();
      // Only Admin and Dev are cached; Ops has no entry, so a request for it cannot be answered
      // from the cache.
      const std::array<std::pair<std::string, std::string>, 2> cached{
          {{admin.id, "{\"k\":1}"}, {dev.id, "{\"k\":2}"}}};
      for (const auto& [id, payload] : cached) {
        aws.credential_cache.emplace(id, std::make_shared<const plugin::ContextCredentials>(
                                             testing::fake_credentials(id, payload, now + 1h)));
      }
      std::map<std::string, core::ProviderState> states;
      states.emplace("aws", std::move(aws));
      core::ReauthWorld reauth;
      reauth.notify = [](std::string, std::string) {};
      reauth.store_tokens = [](const std::string&, const plugin::AuthTokens&) {};
      reauth.clear_needs_login = [](const std::string&) {};
      core::DaemonLimits limits;
      // A plug-in call is cut off after 100 ms, so a stalled call holds up one input for no longer
      // than that.
      limits.plugin_call = 100ms;
      return core::DaemonState::create(
          on.get_executor(),
          core::DaemonStateInit{
              core::Config{}, std::move(registry), std::move(states), dir, limits, {}},
          std::move(reauth));
    };
    // Each state is bound to the executor of the context that runs it.
    w->state = make_state(w->io);
    w->loop_state = make_state(w->loop_io);
    const plugin::EndpointSpec spec = fake->endpoint_spec();
    w->config_dir = dir;
    w->agent_token = core::load_or_create_agent_token(dir);
    w->endpoint = std::make_shared<const core::CredentialEndpoint>(core::CredentialEndpoint{
        "aws", spec.path, spec.auth, std::make_shared<core::AgentGate>(dir)});
    core::RpcOptions rpc;
    rpc.socket = dir / "daemon.sock";
    rpc.shutdown = [] {}; // the real one ends the process
    w->rpc = std::make_shared<const core::RpcOptions>(std::move(rpc));

    // Port 0 lets the system pick a free port, which is read back from the bound listener.
    auto listener = core::bind_credential_listener(w->loop_io.get_executor(), 0);
    w->port = listener.local_endpoint().port();
    // Queued before the thread starts, so the serve coroutine is waiting on loop_io when run
    // begins.
    boost::asio::co_spawn(
        w->loop_io,
        core::serve_credential_endpoint(std::move(listener), w->endpoint, w->loop_state,
                                        std::make_shared<core::ConnectionBudget>(64)),
        boost::asio::detached);
    // Kept for the process, as the fixture is.
    std::thread([w] {
      // Without the guard, run would return whenever no handler is pending.
      auto work = boost::asio::make_work_guard(w->loop_io);
      w->loop_io.run();
    }).detach();
    return w;
  }();
  return *fixture;
}

} // namespace vantor::fuzz
