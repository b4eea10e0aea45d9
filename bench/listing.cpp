// The listing of an organisation's contexts over a distant network: `tvk credential-process`
// with a pattern (which lists live, then fetches one context's credentials) and `tvk sync aws`,
// against the fake SSO service answering every request --delay-ms late and serving --accounts
// accounts, --page-size a page, one role each. Each figure stands beside the round trips of that
// delay it amounts to, and beside the requests and connections the fake saw for one run. Then
// `tvk credential-process` with an exact id, which needs no listing, in that organisation and in
// one of --large-accounts accounts behind the throttling portal described below.
//
// The world is private (signed_in_world.hpp), with a running daemon, as a user has one. Prints
// the figures; they never make it fail.
//
// Then `tvk sync aws` in a large organisation behind a portal that throttles as the real one
// does (tests/fakes/portal_service.hpp): --throttled-accounts accounts, every answer --delay-ms
// late, a token bucket of --quota ListAccountRoles calls a second past a burst of as many,
// answering 429 past it. Every context must be listed; the figure is the time against the
// quota's own pace, (accounts - burst) / quota.

#include "fakes/portal_service.hpp"
#include "signed_in_world.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sso = vantor::testing::sso;
using namespace vantor;
using namespace std::chrono_literals;
using bench::median;
using bench::run;
using bench::World;

struct Options {
  fs::path tvk;
  unsigned delay_ms = 40;
  unsigned accounts = 33;
  unsigned page_size = 20;
  unsigned runs = 10;
  // The goal, in round trips of the delay, for every command.
  double goal_round_trips = 8;
  // The large organisation of the exact-id rows.
  unsigned large_accounts = 668;
  // Their goal: one request, answered within this many round trips.
  double exact_id_goal_round_trips = 2;
  unsigned throttled_accounts = 668;
  unsigned quota = 20;
  unsigned throttled_runs = 3;
  // The goal: at most this many times the quota's pace.
  double goal_pace_ratio = 1.25;
};

std::string account_id(unsigned i) { return fmt::format("2{:011}", i); }

// Every account of the organisation, in pages; one role each.
void serve_organisation(testing::FakeSso& fake, const Options& options) {
  fake.on(sso::kAccounts, [options](const testing::FakeRequest& request) {
    const auto token = request.params.find("next_token");
    const unsigned first = token == request.params.end() ? 0 : std::stoul(token->second);
    const unsigned end = std::min(options.accounts, first + options.page_size);
    std::vector<nlohmann::json> page;
    for (unsigned i = first; i < end; ++i) {
      page.push_back(sso::account(account_id(i), fmt::format("team-{}", i), ""));
    }
    return sso::accounts_page(page, end < options.accounts ? std::optional(std::to_string(end))
                                                           : std::nullopt);
  });
  fake.on(sso::kRoles, [](const testing::FakeRequest& request) {
    return sso::roles_page({sso::role(bench::kRole, request.params.at("account_id"))},
                           std::nullopt);
  });
}

struct Measured {
  double median_ms = 0;
  std::size_t requests = 0;
  std::size_t connections = 0;
};

Measured measure(World& world, const std::vector<std::string>& argv, unsigned runs) {
  Measured measured;
  std::vector<double> times;
  for (unsigned i = 0; i < runs; ++i) {
    const std::size_t requests_before = world.sso.requests().size();
    const std::size_t connections_before = world.sso.connections();
    const auto start = std::chrono::steady_clock::now();
    const auto result = run(world, argv);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!result.succeeded()) {
      throw std::runtime_error(fmt::format("{} failed: {}", argv[1], result.err));
    }
    times.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
    // The last run's counts (the daemon asks nothing of the fake meanwhile).
    measured.requests = world.sso.requests().size() - requests_before;
    measured.connections = world.sso.connections() - connections_before;
  }
  measured.median_ms = median(times);
  return measured;
}

int run_bench(const Options& options) {
  World world;
  serve_organisation(world.sso, options);
  world.start_daemon(options.tvk);
  const std::string tvk = options.tvk.string();
  // The last account's name: a pattern, so the whole organisation is listed.
  const std::string context = fmt::format("team-{}", options.accounts - 1);
  struct Command {
    std::string name;
    std::vector<std::string> argv;
  };
  const std::vector<Command> commands = {
      {"tvk credential-process", {tvk, "credential-process", "--context", context}},
      {"tvk sync aws", {tvk, "sync", "aws"}},
  };

  // Without delay first: what the command costs here besides the network.
  std::vector<Measured> local;
  for (const auto& command : commands) {
    local.push_back(measure(world, command.argv, options.runs));
  }
  world.sso.set_delay(std::chrono::milliseconds(options.delay_ms));
  std::vector<Measured> remote;
  for (const auto& command : commands) {
    remote.push_back(measure(world, command.argv, options.runs));
  }

  fmt::print("Listing {} accounts, {} a page, one role each; every request answered {} ms late; "
             "median of {} runs\n\n",
             options.accounts, options.page_size, options.delay_ms, options.runs);
  fmt::print("{:<24} {:>10} {:>12} {:>9} {:>12} {:>12}   {}\n", "command", "median", "round trips",
             "requests", "connections", "no delay", "goal");
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const double round_trips = remote[i].median_ms / options.delay_ms;
    fmt::print(
        "{:<24} {:>7.0f} ms {:>12.1f} {:>9} {:>12} {:>9.0f} ms   <= {:.0f} round trips: {}\n",
        commands[i].name, remote[i].median_ms, round_trips, remote[i].requests,
        remote[i].connections, local[i].median_ms, options.goal_round_trips,
        round_trips <= options.goal_round_trips ? "met" : "missed");
  }
  fmt::print("\nround trips: the median divided by the delay (the time without delay included).\n");
  return 0;
}

// `tvk credential-process --context <account id>/<role>` (what an SDK runs at every process
// start) for the organisation's last account: in the organisation of `options.accounts` above,
// unthrottled, and in one of `options.large_accounts` accounts behind the throttling portal; each
// a world of its own with a running daemon.
int run_exact_id_bench(const Options& options) {
  struct Row {
    std::string name;
    Measured local;
    Measured remote;
  };
  std::vector<Row> rows;
  const auto measure_world = [&](World& world, const std::string& id, const std::string& name) {
    world.start_daemon(options.tvk);
    const std::vector<std::string> argv = {options.tvk.string(), "credential-process",
                                           "--context", id};
    Row row{name, measure(world, argv, options.runs), {}};
    world.sso.set_delay(std::chrono::milliseconds(options.delay_ms));
    row.remote = measure(world, argv, options.runs);
    rows.push_back(row);
  };
  {
    World world;
    serve_organisation(world.sso, options);
    measure_world(world, fmt::format("{}/{}", account_id(options.accounts - 1), bench::kRole),
                  fmt::format("{}", options.accounts));
  }
  {
    World world;
    testing::PortalOrganisation organisation;
    organisation.accounts = options.large_accounts;
    organisation.page_size = options.page_size;
    organisation.roles = {bench::kRole};
    // The fake's own delay is the one measured against, as in the other rows.
    organisation.delay = std::chrono::milliseconds(0);
    organisation.roles_per_second = options.quota;
    organisation.burst = options.quota;
    testing::PortalService portal(world.sso, organisation);
    measure_world(world, portal.context_ids().back(),
                  fmt::format("{}, throttled", options.large_accounts));
  }

  fmt::print("\ntvk credential-process --context <account id>/{}: the organisation's last account, "
             "one role each; every request answered {} ms late; median of {} runs\n\n",
             bench::kRole, options.delay_ms, options.runs);
  fmt::print("{:<24} {:>10} {:>12} {:>9} {:>12} {:>12}   {}\n", "accounts", "median", "round trips",
             "requests", "connections", "no delay", "goal");
  for (const Row& row : rows) {
    const double round_trips = row.remote.median_ms / options.delay_ms;
    const bool met = row.remote.requests == 1 && round_trips <= options.exact_id_goal_round_trips;
    fmt::print("{:<24} {:>7.0f} ms {:>12.1f} {:>9} {:>12} {:>9.0f} ms   1 request, <= {:.0f} "
               "round trips: {}\n",
               row.name, row.remote.median_ms, round_trips, row.remote.requests,
               row.remote.connections, row.local.median_ms, options.exact_id_goal_round_trips,
               met ? "met" : "missed");
  }
  return 0;
}

int run_throttled_bench(const Options& options) {
  World world;
  testing::PortalOrganisation organisation;
  organisation.accounts = options.throttled_accounts;
  organisation.page_size = options.page_size;
  organisation.roles = {bench::kRole};
  organisation.delay = std::chrono::milliseconds(options.delay_ms);
  organisation.roles_per_second = options.quota;
  organisation.burst = options.quota;
  organisation.access_tokens = {"sso-access"};
  testing::PortalService portal(world.sso, organisation);
  const std::vector<std::string> argv = {options.tvk.string(), "sync", "aws"};
  const std::string listed = fmt::format("{} context(s) discovered", options.throttled_accounts);

  std::vector<double> times;
  std::size_t throttled = 0;
  std::size_t requests = 0;
  for (unsigned i = 0; i < options.throttled_runs; ++i) {
    // A full bucket at the start of each run, as after a quiet minute.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto before = portal.counts();
    const auto start = std::chrono::steady_clock::now();
    const auto result = run(world, argv);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!result.succeeded() || result.err.find(listed) == std::string::npos) {
      throw std::runtime_error(
          fmt::format("sync aws did not list every context: {}", result.err.substr(0, 2000)));
    }
    times.push_back(std::chrono::duration<double>(elapsed).count());
    const auto after = portal.counts();
    throttled = after.throttled - before.throttled;
    requests = (after.list_accounts + after.list_account_roles) -
               (before.list_accounts + before.list_account_roles);
  }
  const double pace = static_cast<double>(options.throttled_accounts -
                                          std::min(options.throttled_accounts, options.quota)) /
                      options.quota;
  const double took = median(times);
  const double ratio = took / pace;
  fmt::print("\nA throttling portal: {} accounts, {} a page, one role each; every request "
             "answered {} ms late; {} ListAccountRoles calls a second past a burst of {}, 429 past "
             "it; median of {} runs\n\n",
             options.throttled_accounts, options.page_size, options.delay_ms, options.quota,
             options.quota, options.throttled_runs);
  fmt::print("{:<24} {:>10} {:>12} {:>8} {:>9} {:>6}   {}\n", "command", "median", "quota pace",
             "ratio", "requests", "429s", "goal");
  fmt::print("{:<24} {:>8.1f} s {:>10.1f} s {:>7.2f}x {:>9} {:>6}   <= {:.2f}x: {}\n",
             "tvk sync aws", took, pace, ratio, requests, throttled, options.goal_pace_ratio,
             ratio <= options.goal_pace_ratio ? "met" : "missed");
  fmt::print("\nquota pace: the calls past the burst at the quota's rate, ({} - {}) / {} a "
             "second; every context listed in each run. requests and 429s: the last run's.\n",
             options.throttled_accounts, std::min(options.throttled_accounts, options.quota),
             options.quota);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"The listing of an organisation's contexts against a slow fake sign-in service."};
  app.add_option("--delay-ms", options.delay_ms, "How late the fake answers each request")
      ->check(CLI::PositiveNumber);
  app.add_option("--accounts", options.accounts, "Accounts of the organisation")
      ->check(CLI::PositiveNumber);
  app.add_option("--page-size", options.page_size, "Accounts per ListAccounts page")
      ->check(CLI::PositiveNumber);
  app.add_option("--runs", options.runs, "Runs of each command")->check(CLI::PositiveNumber);
  app.add_option("--large-accounts", options.large_accounts,
                 "Accounts of the large organisation of the exact-id rows")
      ->check(CLI::PositiveNumber);
  app.add_option("--throttled-accounts", options.throttled_accounts,
                 "Accounts of the organisation behind the throttling portal")
      ->check(CLI::PositiveNumber);
  app.add_option("--quota", options.quota, "ListAccountRoles calls a second the portal allows")
      ->check(CLI::PositiveNumber);
  app.add_option("--throttled-runs", options.throttled_runs,
                 "Runs of `sync aws` against the throttling portal")
      ->check(CLI::PositiveNumber);
  app.add_option("--tvk", options.tvk, "The program to measure")->required();
  CLI11_PARSE(app, argc, argv);
  return bench::report_errors([&] {
    options.tvk = fs::canonical(options.tvk);
    int status = run_bench(options);
    if (status == 0) {
      status = run_exact_id_bench(options);
    }
    return status != 0 ? status : run_throttled_bench(options);
  });
}
