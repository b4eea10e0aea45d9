// `tvk agent mcp` driven by the official MCP client (TypeScript SDK, from scripts/test-setup.sh),
// with the daemon that start-up runs serving the agent token on a free port. Skipped without
// node or the SDK modules.
#include "core/agent_allowlist.hpp"
#include "core/state_files.hpp"
#include "support/daemon_reaper.hpp"
#include "support/exec_world.hpp"
#include "support/process_probe.hpp"
#include "util/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <fstream>
#include <thread>

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The folder beside the test sources that holds client.mjs and its node_modules.
fs::path mcp_dir() { return fs::path(VANTOR_TEST_SOURCE_DIR) / "e2e" / "mcp"; }

// Gives the reason the test cannot run, or nullopt when node runs and the SDK's package.json is in
// place.
std::optional<std::string> mcp_client_unavailable() {
  util::ProcessSpec probe;
  probe.argv = {"node", "--version"};
  probe.timeout = 10s;
  const util::RunResult run = util::run_process(probe);
  // Covers both a node that cannot be started and one that exits with an error.
  if (!run || !run->succeeded()) {
    return "node is not installed";
  }
  if (!fs::exists(mcp_dir() / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json")) {
    return "the MCP SDK modules are not installed (run scripts/test-setup.sh)";
  }
  return std::nullopt;
}

TEST(McpSdk, OfficialClientUsesEveryTool) {
  if (const auto why = mcp_client_unavailable()) {
    GTEST_SKIP() << "MCP end-to-end test skipped: " << *why;
  }
  CredentialWorld w;
  w.hand_port_to_daemon();
  // Two cached contexts, while only kAdminId is put on the agent allowlist, so calls for ReadOnly
  // must be refused.
  core::write_context_cache(
      w.env.config_dir(), "aws",
      {CredentialWorld::aws_context("Admin"), CredentialWorld::aws_context("ReadOnly", "")});
  core::save_agent_allowlist(w.env.config_dir(), {kAdminId});
  DaemonReaper reaper(w.env);

  const fs::path pid_file = w.env.root() / "sleeper.pid";
  const fs::path cancelled_pid_file = w.env.root() / "cancelled.pid";
  // Both answers of the endpoint to the agent token: the approved context, then another.
  const std::string fetch =
      "for c in Admin ReadOnly; do curl -s -o /dev/null -w '%{http_code} ' --retry 20 "
      "--retry-connrefused --retry-delay 1 -H \"Authorization: "
      "$AWS_CONTAINER_AUTHORIZATION_TOKEN\" "
      "\"${AWS_CONTAINER_CREDENTIALS_FULL_URI%/*}/$c\"; done";
  // The results are checked by position, so the index used in each expectation below follows this
  // order.
  const json calls = json::array({
      {{"name", "list_contexts"}},
      {{"name", "check_session"}},
      {{"name", "run_with_credentials"}, {"arguments", {{"command", fetch}, {"context", "admin"}}}},
      {{"name", "run_with_credentials"},
       {"arguments", {{"command", "true"}, {"context", "readonly"}}}},
      {{"name", "run_with_credentials"},
       {"arguments",
        {{"command", "sleep 60 & echo $! > " + pid_file.string() + "; wait"},
         {"context", "admin"},
         {"timeout_ms", 1000}}}},
      {{"name", "run_with_credentials"},
       {"arguments",
        {{"command", "head -c 1200000 /dev/zero | tr '\\0' a"}, {"context", "admin"}}}},
      {{"name", "run_with_credentials"},
       {"arguments", {{"command", "sleep 8 & echo started"}, {"context", "admin"}}}},
      // Pinged while it runs, then cancelled through its AbortSignal; the next call is served.
      {{"name", "run_with_credentials"},
       {"arguments",
        {{"command", "sleep 30 & echo $! > " + cancelled_pid_file.string() + "; wait"},
         {"context", "admin"}}},
       {"cancel_when", cancelled_pid_file.string()}},
      {{"name", "run_with_credentials"},
       {"arguments", {{"command", "echo after the cancel"}, {"context", "admin"}}}},
  });
  // The client reads the binary to start and the calls to make from this file.
  const fs::path plan = w.env.write_file(
      w.env.root() / "plan.json", json{{"binary", VANTOR_TEST_BINARY}, {"calls", calls}}.dump());

  util::ProcessSpec spec;
  spec.argv = {"node", (mcp_dir() / "client.mjs").string(), plan.string()};
  spec.env = w.env.envp();
  spec.cwd = w.env.root();
  spec.timeout = 150s;
  const util::RunResult run = util::run_process(spec);
  // When the process could not run at all, the error's message is shown instead of its standard
  // error.
  ASSERT_TRUE(run && run->succeeded()) << (run ? run->err : run.error().message());
  const json report = json::parse(run->out);

  EXPECT_EQ(report["server"], (json{{"name", "tvk"}, {"version", "0.16.2"}}));
  EXPECT_EQ(report["tools"],
            json::array({"run_with_credentials", "check_session", "list_contexts"}));
  EXPECT_EQ(report["pinged"], true);
  const json& results = report["calls"];
  ASSERT_EQ(results.size(), calls.size()) << report.dump();

  EXPECT_THAT(results[0]["result"]["content"][0]["text"].get<std::string>(),
              HasSubstr("\"id\": \"111111111111/Admin\""));
  EXPECT_EQ(results[1]["result"]["valid"], true);

  // "200 403 ": Admin's credentials were served, and ReadOnly's were refused with the same token.
  EXPECT_EQ(results[2]["result"]["content"][0]["text"], "200 403 ") << results[2].dump();
  // -32602 is JSON-RPC's invalid-params code.
  EXPECT_EQ(results[3]["error"]["code"], -32602);
  EXPECT_THAT(results[3]["error"]["message"].get<std::string>(),
              HasSubstr("Context 'prod / ReadOnly' is not approved for agent access."));

  EXPECT_EQ(results[4]["result"]["timed_out"], true) << results[4].dump();
  EXPECT_EQ(results[4]["result"]["isError"], true);
  // The sleep ran in the background of the timed-out shell; its pid shows whether the time-out
  // ended the whole process group.
  std::ifstream pid_in(pid_file);
  pid_t sleeper = 0;
  ASSERT_TRUE(pid_in >> sleeper);
  EXPECT_TRUE(process_ended(sleeper)) << "the time-out left the group's sleep running";

  const std::string big = results[5]["result"]["content"][0]["text"];
  // 1,200,000 bytes of 'a' are cut to 1 MiB, 1,048,576 bytes, followed by the marker line.
  EXPECT_EQ(big, std::string(1024 * 1024, 'a') + "\n[stdout cut off at 1 MiB]");

  EXPECT_EQ(results[6]["result"]["content"][0]["text"], "started\n");
  // The call returns once the shell exits, even though the background sleep keeps its standard
  // output open for 8 seconds.
  EXPECT_LT(results[6]["elapsed_ms"].get<int>(), 6000);

  const json& cancelled = results[7];
  EXPECT_EQ(cancelled["pinged_while_running"], true) << cancelled.dump();
  EXPECT_EQ(cancelled["process_alive_at_ping"], true) << cancelled.dump();
  // A cancelled call gets an error and no result, and its background sleep must be ended as well.
  EXPECT_FALSE(cancelled.contains("result")) << cancelled.dump();
  EXPECT_TRUE(cancelled.contains("error")) << cancelled.dump();
  std::ifstream cancelled_in(cancelled_pid_file);
  pid_t cancelled_sleep = 0;
  ASSERT_TRUE(cancelled_in >> cancelled_sleep);
  EXPECT_TRUE(process_ended(cancelled_sleep)) << "the cancel left the command's sleep running";
  EXPECT_EQ(results[8]["result"]["content"][0]["text"], "after the cancel\n") << results[8].dump();
  // No answer came for the cancelled call, nor anything else the client could not place.
  EXPECT_EQ(report["errors"], json::array()) << report.dump();

  const auto audit = w.audit_lines();
  // The audit log records the fetch of the timed-out call along with the start of its command.
  EXPECT_THAT(audit, ::testing::Contains(HasSubstr("CRED_FETCH\taws\tmcp run_with_credentials: "
                                                   "sleep 60")));
}

} // namespace
} // namespace vantor::testing
