// `tvk agent mcp` from the built program, with a shell as its client: when the server is told to
// go (SIGTERM), is killed outright (SIGKILL) or its client hangs up while a command runs, the
// command's group does not outlive it.
// Start-up restarts the daemon for `agent`; the held credential port makes the one it starts
// give way at once.
#include "cli/exec_world.hpp"
#include "core/agent_allowlist.hpp"
#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "fakes/fake_notifier.hpp"
#include "support/run_binary.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// True once no process of the group is alive (zombies waiting for a parent do not count);
// waits up to 5 s.
bool group_ended(pid_t group) {
  for (int i = 0; i < 500; ++i) {
    bool alive = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) {
        continue;
      }
      const auto close = line.rfind(')');
      if (close == std::string::npos) {
        continue;
      }
      // After the name: state, parent, group.
      std::istringstream fields(line.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      pid_t pgrp = 0;
      if (fields >> state >> parent >> pgrp && pgrp == group && state != 'Z') {
        alive = true;
        break;
      }
    }
    if (!alive) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct StopCase {
  std::string name;
  // What the client does once the command runs.
  std::string client_action;
  // The server's exit status as its shell reports it.
  int server_status;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class McpStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(McpStopTest, RunningCommandsGroupEndsBeforeTheServer) {
  CredentialWorld w;
  core::write_context_cache(w.env.config_dir(), "aws", {CredentialWorld::aws_context("Admin")});
  core::save_agent_allowlist(w.env.config_dir(), {kAdminId});

  const fs::path group_file = w.env.root() / "group";
  // The command writes its group's id; the trailing ":" keeps the shell from becoming the sleep.
  const nlohmann::json request{
      {"id", 1},
      {"jsonrpc", "2.0"},
      {"method", "tools/call"},
      {"params",
       {{"name", "run_with_credentials"},
        {"arguments",
         {{"command", "cut -d' ' -f5 /proc/$$/stat > " + group_file.string() + "; sleep 300; :"},
          {"context", "admin"}}}}}};
  const std::string client = R"(
in="$ROOT/in"; mkfifo "$in"
"$TVK" agent mcp < "$in" > "$ROOT/out" 2> "$ROOT/err" &
server=$!
exec 3> "$in"
printf '%s\n' "$REQUEST" >&3
i=0
while [ ! -s "$GROUP_FILE" ] && [ $i -lt 600 ]; do i=$((i+1)); sleep 0.05; done
)" + GetParam().client_action +
                             R"(
wait $server
echo "server=$?"
)";
  util::ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", client};
  spec.env = w.env.envp();
  spec.env->push_back("ROOT=" + w.env.root().string());
  spec.env->push_back(std::string("TVK=") + VANTOR_TEST_BINARY);
  spec.env->push_back("REQUEST=" + request.dump());
  spec.env->push_back("GROUP_FILE=" + group_file.string());
  spec.timeout = 60s;
  const util::RunResult run = util::run_process(spec);
  ASSERT_TRUE(run && run->succeeded()) << (run ? run->err : run.error().message());
  EXPECT_EQ(run->out, "server=" + std::to_string(GetParam().server_status) + "\n")
      << read_file(w.env.root() / "err");

  pid_t group = 0;
  std::ifstream(group_file) >> group;
  ASSERT_GT(group, 0);
  EXPECT_TRUE(group_ended(group)) << "the command's group outlived the server";
  // Nobody waits for the answer of a call the server gave up.
  EXPECT_EQ(read_file(w.env.root() / "out"), "");
}

INSTANTIATE_TEST_SUITE_P(Server, McpStopTest,
                         ::testing::Values(StopCase{"Terminated", "kill -TERM $server",
                                                    128 + SIGTERM},
                                           StopCase{"InputClosed", "exec 3>&-", 0},
                                           // No chance to end anything itself.
                                           StopCase{"Killed", "kill -KILL $server", 128 + SIGKILL}),
                         [](const auto& param_info) { return param_info.param.name; });

// A stale session met by six tool calls: the notification service (a stand-in on a private
// bus) is told once; with `daemon.notification = false`, never.
class McpNoticeTest : public ::testing::TestWithParam<bool> {};

TEST_P(McpNoticeTest, OneSessionExpiredNoticePerStaleSpell) {
  const bool on = GetParam();
  CredentialWorld w;
  core::write_context_cache(w.env.config_dir(), "aws", {CredentialWorld::aws_context("Admin")});
  core::save_agent_allowlist(w.env.config_dir(), {kAdminId});
  const auto now = plugin::now_utc();
  core::Vault(w.env.config_dir())
      .store_tokens("aws", plugin::AuthTokens{"aws",
                                              {{"access_token", "a"}, {"refresh_token", "r"}},
                                              now - std::chrono::hours(2),
                                              now - std::chrono::hours(1)});
  if (!on) {
    w.env.write_file(w.env.config_dir() / "config.toml",
                     "[providers.aws]\nport = " + std::to_string(w.credential_port.port()) +
                         "\n\n[daemon]\nnotification = false\n");
  }
  PrivateBus bus(w.env.root() / "dbus");
  FakeNotificationService service(bus.address());
  w.env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());

  std::string input;
  for (int id = 1; id <= 6; ++id) {
    input += nlohmann::json{{"id", id},
                            {"jsonrpc", "2.0"},
                            {"method", "tools/call"},
                            {"params",
                             {{"name", "run_with_credentials"},
                              {"arguments", {{"command", "true"}, {"context", "admin"}}}}}}
                 .dump() +
             "\n";
  }
  const BinaryRun run = run_binary(w.env, {"agent", "mcp"}, RunOptions{input});
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream replies(run.out);
  int stale = 0;
  for (std::string line; std::getline(replies, line);) {
    stale += nlohmann::json::parse(line)["result"]["session_stale"] == true ? 1 : 0;
  }
  EXPECT_EQ(stale, 6) << run.out;
  // The server has ended: whatever it sent has arrived.
  const auto calls = service.calls();
  ASSERT_EQ(calls.size(), on ? 1U : 0U);
  if (on) {
    EXPECT_EQ(calls[0].summary, "vorn-vantor: Session Expired");
    EXPECT_EQ(calls[0].body, "aws session expired. Run: tvk login aws");
  }
}

INSTANTIATE_TEST_SUITE_P(Setting, McpNoticeTest, ::testing::Values(true, false),
                         [](const auto& param_info) {
                           return std::string(param_info.param ? "On" : "Off");
                         });

} // namespace
} // namespace vantor::testing
