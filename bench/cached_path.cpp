// Micro-benchmarks of one request's work on the credential endpoint without sockets: routing
// and authentication, and the whole answer from a warm credential cache.

#include "core/credential_server.hpp"
#include "core/daemon.hpp"
#include "fakes/fake_plugin.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace vantor;

const std::string kToken = "bench-session-token-0123456789abcdef";
const std::string kContextId = "123456789012/BenchRole";
const std::string kTarget = "/credentials/123456789012/BenchRole";

core::CredentialEndpoint bench_endpoint() {
  return core::CredentialEndpoint{"aws", "/credentials", plugin::BearerToken{kToken}};
}

void BM_RouteRequest(benchmark::State& bench) {
  const core::CredentialEndpoint endpoint = bench_endpoint();
  const core::EndpointRequest request{kTarget, "Bearer " + kToken};
  for (auto _ : bench) {
    auto routed = core::route_request(endpoint, request);
    benchmark::DoNotOptimize(routed);
  }
}
BENCHMARK(BM_RouteRequest);

asio::awaitable<void> answer_requests(benchmark::State* bench,
                                      std::shared_ptr<core::DaemonState> state,
                                      std::shared_ptr<const core::CredentialEndpoint> endpoint) {
  for (auto _ : *bench) {
    auto handling = core::handle_credential_request(
        state, endpoint, core::EndpointRequest{kTarget, "Bearer " + kToken});
    auto answer = co_await std::move(handling);
    if (answer.status != 200) {
      bench->SkipWithError("not served from the cache");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
}

void BM_CachedRequest(benchmark::State& bench) {
  asio::io_context io;
  const plugin::Timestamp now = plugin::now_utc();
  auto fake = std::make_shared<testing::FakePlugin>();
  core::ProviderState provider;
  provider.contexts = std::make_shared<const std::vector<plugin::Context>>(
      std::vector<plugin::Context>{testing::fake_context(kContextId)});
  provider.tokens =
      testing::fake_tokens("access", now + std::chrono::hours(8), now + std::chrono::hours(24));
  provider.status = core::SessionStatus::active();
  provider.credential_cache.emplace(
      kContextId, std::make_shared<const plugin::ContextCredentials>(testing::fake_credentials(
                      kContextId, std::string(1200, 'x'), now + std::chrono::hours(12))));
  plugin::PluginRegistry registry;
  registry.register_provider(fake);
  std::map<std::string, core::ProviderState> states;
  states.emplace("aws", std::move(provider));
  auto state = core::DaemonState::create(
      io.get_executor(),
      core::DaemonStateInit{core::Config{}, std::move(registry), std::move(states),
                            std::filesystem::temp_directory_path(), core::DaemonLimits{},
                            core::UtcClock{}});
  auto endpoint = std::make_shared<const core::CredentialEndpoint>(bench_endpoint());
  asio::co_spawn(io, answer_requests(&bench, state, endpoint), asio::detached);
  io.run();
}
BENCHMARK(BM_CachedRequest);

} // namespace

BENCHMARK_MAIN();
