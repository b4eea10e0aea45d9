// `tvk agent mcp` from the built program, with a shell as its client: when the server is told to
// go (SIGTERM) or its client hangs up while a command runs, the command's group goes first.
// Start-up restarts the daemon for `agent`; the held credential port makes the one it starts
// give way at once.
#include "cli/exec_world.hpp"
#include "core/agent_allowlist.hpp"
#include "core/state_files.hpp"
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
  // The shell leads the command's group; the trailing ":" keeps it from becoming the sleep.
  const nlohmann::json request{
      {"id", 1},
      {"jsonrpc", "2.0"},
      {"method", "tools/call"},
      {"params",
       {{"name", "run_with_credentials"},
        {"arguments",
         {{"command", "echo $$ > " + group_file.string() + "; sleep 300; :"},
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
                                           StopCase{"InputClosed", "exec 3>&-", 0}),
                         [](const auto& param_info) { return param_info.param.name; });

} // namespace
} // namespace vantor::testing
