// `tvk agent mcp` from the built program, with a shell as its client: when the server is told to
// go (SIGTERM), is killed outright (SIGKILL) or its client hangs up while a command runs, the
// command's group does not outlive it. A client on pipes pings and cancels while a command runs.
// Start-up restarts the daemon for `agent`; the held credential port makes the one it starts
// give way at once.
#include "core/agent_allowlist.hpp"
#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "fakes/fake_notifier.hpp"
#include "support/exec_world.hpp"
#include "support/process_probe.hpp"
#include "support/run_binary.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// The cached Admin context, approved for agents.
void approve_admin(const CredentialWorld& w) {
  core::write_context_cache(w.env.config_dir(), "aws", {CredentialWorld::aws_context("Admin")});
  core::save_agent_allowlist(w.env.config_dir(), {kAdminId});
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
  approve_admin(w);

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

// The built server on two pipes, spoken to line by line.
class McpChild {
public:
  explicit McpChild(const TestEnv& env) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const std::string err = (env.root() / "mcp.err").string();
    std::vector<std::string> words = {VANTOR_TEST_BINARY, "agent", "mcp"};
    const std::vector<std::string> vars = env.envp();
    std::vector<char*> argv;
    for (auto& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& var : vars) {
      envp.push_back(const_cast<char*>(var.c_str()));
    }
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err_fd, STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~McpChild() {
    close_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0) {
      ::close(from_);
    }
  }
  McpChild(const McpChild&) = delete;
  McpChild& operator=(const McpChild&) = delete;

  void send(const nlohmann::json& message) {
    const std::string line = message.dump() + "\n";
    EXPECT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The reply with `id`, reading for at most 30 s; every line read is kept in `lines`.
  std::optional<nlohmann::json> reply(const nlohmann::json& id) {
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < deadline;) {
      for (const auto& line : lines) {
        if (line.contains("id") && line["id"] == id) {
          return line;
        }
      }
      pollfd ready{from_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) {
        continue;
      }
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) {
        break;
      }
      pending_.append(chunk, static_cast<std::size_t>(n));
      for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
        lines.push_back(nlohmann::json::parse(pending_.substr(0, end)));
        pending_.erase(0, end + 1);
      }
    }
    return std::nullopt;
  }
  void close_input() {
    if (to_ >= 0) {
      ::close(to_);
      to_ = -1;
    }
  }
  // The exit status once standard input has been closed, reading what is left.
  int finish() {
    close_input();
    reply("never an id");
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::vector<nlohmann::json> lines;

private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
};

nlohmann::json run_request(const nlohmann::json& id, const std::string& command) {
  return {{"id", id},
          {"jsonrpc", "2.0"},
          {"method", "tools/call"},
          {"params",
           {{"name", "run_with_credentials"},
            {"arguments", {{"command", command}, {"context", "admin"}}}}}};
}

pid_t pid_in(const fs::path& file) {
  for (int i = 0; i < 600; ++i) {
    pid_t pid = 0;
    if (std::ifstream in(file); in >> pid && pid > 0) {
      return pid;
    }
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

struct CancelCase {
  std::string name;
  nlohmann::json id;
  // The requestId of the client's notifications/cancelled.
  nlohmann::json cancels;
  // Whether that names the running call.
  bool ends_it;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class McpCancelTest : public ::testing::TestWithParam<CancelCase> {};

// While `sleep 30` runs, a ping is answered, and a cancel that names the call ends the command's
// group and leaves the call without an answer; a cancel naming anything else changes nothing.
// The next call is served either way.
TEST_P(McpCancelTest, PingAndCancelWhileACommandRuns) {
  const CancelCase& c = GetParam();
  CredentialWorld w;
  approve_admin(w);
  const fs::path pid_file = w.env.root() / "sleep.pid";
  McpChild server(w.env);
  server.send(run_request(c.id, "sleep 30 & echo $! > " + pid_file.string() + "; wait $!"));
  const pid_t sleeper = pid_in(pid_file);
  ASSERT_GT(sleeper, 0) << testing::read_file(w.env.root() / "mcp.err");

  server.send({{"id", "ping-1"}, {"jsonrpc", "2.0"}, {"method", "ping"}});
  const auto pong = server.reply("ping-1");
  ASSERT_TRUE(pong) << "no answer to the ping while the command ran";
  EXPECT_EQ((*pong)["result"], nlohmann::json::object());
  EXPECT_EQ(::kill(sleeper, 0), 0) << "the ping waited for the command";

  server.send({{"jsonrpc", "2.0"},
               {"method", "notifications/cancelled"},
               {"params", {{"requestId", c.cancels}, {"reason", "interrupted"}}}});
  // Read after the cancel, so answered once it has been acted on.
  server.send({{"id", "ping-2"}, {"jsonrpc", "2.0"}, {"method", "ping"}});
  ASSERT_TRUE(server.reply("ping-2"));
  if (c.ends_it) {
    EXPECT_TRUE(process_ended(sleeper)) << "the cancelled command's sleep runs on";
  } else {
    EXPECT_EQ(::kill(sleeper, 0), 0) << "a cancel for another call ended this one";
    ::kill(sleeper, SIGTERM);
    const auto ended = server.reply(c.id);
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["result"]["isError"], true) << ended->dump();
  }

  server.send(run_request("next", "echo next"));
  const auto next = server.reply("next");
  ASSERT_TRUE(next) << testing::read_file(w.env.root() / "mcp.err");
  EXPECT_EQ((*next)["result"]["content"][0]["text"], "next\n") << next->dump();
  EXPECT_EQ(server.finish(), 0);
  const auto answers_to_call = std::ranges::count_if(
      server.lines, [&](const nlohmann::json& line) { return line["id"] == c.id; });
  EXPECT_EQ(answers_to_call, c.ends_it ? 0 : 1) << "answers: " << server.lines.size();
}

INSTANTIATE_TEST_SUITE_P(Client, McpCancelTest,
                         ::testing::Values(CancelCase{"TheRunningCall", "run-1", "run-1", true},
                                           CancelCase{"ANumberIdCancelledByNumber", 7, 7, true},
                                           CancelCase{"AnotherCall", "run-1", "run-0", false},
                                           // 7 and "7" are two ids.
                                           CancelCase{"TheSameDigitsAsText", 7, "7", false}),
                         [](const auto& param_info) { return param_info.param.name; });

// More requests than wait in memory arrive while a command runs: the server stops reading them,
// yet still sees its client hang up, and the command's group ends with the server.
TEST(McpBinary, AHangUpBehindAFullQueueStillEndsTheCommand) {
  CredentialWorld w;
  approve_admin(w);
  const fs::path pid_file = w.env.root() / "sleep.pid";
  McpChild server(w.env);
  server.send(run_request(1, "sleep 30 & echo $! > " + pid_file.string() + "; wait $!"));
  const pid_t sleeper = pid_in(pid_file);
  ASSERT_GT(sleeper, 0) << testing::read_file(w.env.root() / "mcp.err");
  for (int id = 2; id < 2 + 2 * 64; ++id) {
    server.send({{"id", id}, {"jsonrpc", "2.0"}, {"method", "tools/list"}});
  }
  EXPECT_EQ(server.finish(), 0);
  EXPECT_TRUE(process_ended(sleeper)) << "the command outlived its client";
  EXPECT_TRUE(server.lines.empty()) << server.lines.size() << " answers";
}

// A stale session met by six tool calls: the notification service (a stand-in on a private
// bus) is told once; with `daemon.notification = false`, never.
class McpNoticeTest : public ::testing::TestWithParam<bool> {};

TEST_P(McpNoticeTest, OneSessionExpiredNoticePerStaleSpell) {
  const bool on = GetParam();
  CredentialWorld w;
  approve_admin(w);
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
