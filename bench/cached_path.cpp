// Micro-benchmarks of one request's work on the credential endpoint without sockets: routing
// and authentication, the whole answer from a warm credential cache, and what the agent token
// adds to it (the allow-list as it is on disk, checked at every request).

#include "core/agent_allowlist.hpp"
#include "core/credential_request.hpp"
#include "core/daemon.hpp"
#include "core/state_files.hpp"
#include "fakes/fake_plugin.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using namespace vantor;

// The endpoint built by bench_endpoint accepts this token, sent as "Bearer " followed by it; the
// session-token case of cached_request sends it too.
const std::string kToken = "bench-session-token-0123456789abcdef";
const std::string kContextId = "123456789012/BenchRole";
// The endpoint's "/credentials" path followed by kContextId, so routing should pick out that
// context.
const std::string kTarget = "/credentials/123456789012/BenchRole";

core::CredentialEndpoint bench_endpoint() {
  return core::CredentialEndpoint{"aws", "/credentials", plugin::BearerToken{kToken}};
}

// Only route_request is timed. The endpoint and the request are built once, outside the loop, so
// string building and copies stay out of the figure. DoNotOptimize keeps the routed result from
// being thrown away.
void BM_RouteRequest(benchmark::State& bench) {
  const core::CredentialEndpoint endpoint = bench_endpoint();
  const core::EndpointRequest request{kTarget, "Bearer " + kToken};
  for (auto _ : bench) {
    auto routed = core::route_request(endpoint, request);
    benchmark::DoNotOptimize(routed);
  }
}
BENCHMARK(BM_RouteRequest);

// A configuration directory with an agent token and an allow-list that approves kContextId;
// removed when the benchmark ends.
struct AgentFiles {
  AgentFiles() {
    std::string templ = (std::filesystem::temp_directory_path() / "vantor-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside templ's own buffer, so afterwards templ names the
    // directory it created. Without that directory no benchmark can run, so failure aborts.
    if (::mkdtemp(templ.data()) == nullptr) {
      std::abort();
    }
    dir = templ;
    // The agent case of cached_request sends this token, and the AgentGate built on the same dir
    // checks it.
    token = core::load_or_create_agent_token(dir);
    // kContextId is on the list, so every allows(kContextId) call in these benchmarks should
    // answer true.
    core::save_agent_allowlist(dir, {kContextId, "210987654321/Other"});
  }
  ~AgentFiles() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::string token;
};

void BM_AgentGateAllows(benchmark::State& bench) {
  AgentFiles files;
  // The gate is built once, outside the loop, so only the allows call is timed.
  core::AgentGate gate(files.dir);
  for (auto _ : bench) {
    bool allowed = gate.allows(kContextId);
    benchmark::DoNotOptimize(allowed);
  }
}
BENCHMARK(BM_AgentGateAllows);

// The whole timing loop runs inside this one coroutine, and each request is awaited before the
// next one starts. bench is a pointer because cached_request's io.run() keeps that frame, and with
// it the State, alive until the coroutine ends.
asio::awaitable<void> answer_requests(benchmark::State* bench,
                                      std::shared_ptr<core::DaemonState> state,
                                      std::shared_ptr<const core::CredentialEndpoint> endpoint,
                                      std::string token) {
  for (auto _ : *bench) {
    auto handling = core::handle_credential_request(
        state, endpoint, core::EndpointRequest{kTarget, "Bearer " + token});
    auto answer = co_await std::move(handling);
    // Any answer other than 200 marks the benchmark failed and stops the loop, so a rejected token
    // or a cache miss is never timed as a success.
    if (answer.status != 200) {
      bench->SkipWithError("not served from the cache");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
}

// The whole answer from a warm cache, with the session token or, when `agent`, the agent's.
void cached_request(benchmark::State& bench, bool agent) {
  asio::io_context io;
  AgentFiles files;
  const plugin::Timestamp now = plugin::now_utc();
  auto fake = std::make_shared<testing::FakePlugin>();
  core::ProviderState provider;
  provider.contexts = std::make_shared<const std::vector<plugin::Context>>(
      std::vector<plugin::Context>{testing::fake_context(kContextId)});
  provider.tokens =
      testing::fake_tokens("access", now + std::chrono::hours(8), now + std::chrono::hours(24));
  provider.status = core::SessionStatus::active();
  // The cache entry for kContextId is filled in ahead of time with a 1200-byte body that expires
  // 12 hours from now. That expiry falls inside the tokens' 8 and 24 hours, so requests should be
  // answered from this entry.
  provider.credential_cache.emplace(
      kContextId, std::make_shared<const plugin::ContextCredentials>(testing::fake_credentials(
                      kContextId, std::string(1200, 'x'), now + std::chrono::hours(12))));
  plugin::PluginRegistry registry;
  registry.register_provider(fake);
  std::map<std::string, core::ProviderState> states;
  states.emplace("aws", std::move(provider));
  auto state = core::DaemonState::create(
      io.get_executor(),
      core::DaemonStateInit{core::Config{}, std::move(registry), std::move(states), files.dir,
                            core::DaemonLimits{}, core::UtcClock{}});
  core::CredentialEndpoint endpoint = bench_endpoint();
  // Both variants get the gate; only the token that answer_requests sends differs.
  endpoint.agent_gate = std::make_shared<core::AgentGate>(files.dir);
  asio::co_spawn(io,
                 answer_requests(&bench, state,
                                 std::make_shared<const core::CredentialEndpoint>(endpoint),
                                 agent ? files.token : kToken),
                 asio::detached);
  // run() returns once the detached coroutine has finished its loop, so files, state and endpoint
  // all outlive it.
  io.run();
}

void BM_CachedRequest(benchmark::State& bench) { cached_request(bench, false); }
BENCHMARK(BM_CachedRequest);

void BM_CachedRequestAgent(benchmark::State& bench) { cached_request(bench, true); }
BENCHMARK(BM_CachedRequestAgent);

} // namespace

BENCHMARK_MAIN();
