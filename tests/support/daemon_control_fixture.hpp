// A private world for the daemon lifecycle helpers: its own configuration directory, fake
// programs first on PATH, stand-in daemons that the process table names like real ones, a
// recording sleeper, captured log lines and standard error, and processes started by the test
// that are stopped by their pid afterwards.
#pragma once

#include "core/daemon_control.hpp"
#include "support/loopback.hpp"
#include "support/test_env.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vantor::core::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Listener = testing::LoopbackListener;
using testing::free_port;

// A listening Unix-domain socket at `path` (the daemon's RPC socket), removed with it.
class UnixListener {
public:
  explicit UnixListener(fs::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    std::error_code ec;
    fs::remove(path_, ec);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
  }
  ~UnixListener() {
    ::close(fd_);
    std::error_code ec;
    fs::remove(path_, ec);
  }
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

private:
  fs::path path_;
  int fd_ = -1;
};

class DaemonControlTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(env.config_dir());
    // Orphans of the detached starts come back to us, so that they are reaped here; for this
    // test only (tests elsewhere check that a detached start is nobody's child).
    ::prctl(PR_GET_CHILD_SUBREAPER, &was_subreaper);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    env.set("REC", env.root().string());
    namespace log = util::log;
    log::init(*log::Filter::parse("debug"), log::Color::Off, [this](std::string_view line) {
      std::lock_guard lock(log_mutex);
      log_lines.emplace_back(line);
    });
  }

  void TearDown() override {
    util::log::reset();
    for (const pid_t pid : children) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    // Fake daemons came back to us as orphans; only a child of ours that still runs is killed.
    for (const pid_t pid : recorded_pids()) {
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, was_subreaper);
  }

  DaemonControlWorld control() {
    DaemonControlWorld c;
    c.dir = env.config_dir();
    c.credential_port = port;
    c.env = env.envp();
    c.sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      if (real_sleep) {
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(d, 20ms));
      }
    };
    c.err = &err;
    c.executable = executable;
    return c;
  }

  // Starts a child of the test (stopped and reaped after the test).
  pid_t start_child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) {
      args.push_back(a.data());
    }
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    children.push_back(pid);
    return pid;
  }

  // Waits (bounded) until the process exec'd a program whose ps name is `name`.
  static bool wait_for_comm(pid_t pid, const std::string& name) {
    for (int i = 0; i < 500; ++i) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
      std::string comm;
      if (std::getline(in, comm) && comm == name) {
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Waits (bounded) until the file exists and is not empty.
  static std::string wait_for_file(const fs::path& path) {
    for (int i = 0; i < 1000; ++i) {
      std::error_code ec;
      if (fs::file_size(path, ec) > 0 && !ec) {
        return testing::read_file(path);
      }
      std::this_thread::sleep_for(5ms);
    }
    return {};
  }

  static bool alive(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
  }

  std::string recorded(const std::string& name) const {
    const fs::path path = env.root() / name;
    return fs::exists(path) ? testing::read_file(path) : std::string();
  }

  // Pids written by fake daemons into the file "pids".
  std::vector<pid_t> recorded_pids() const {
    std::vector<pid_t> pids;
    std::istringstream in(recorded("pids"));
    for (pid_t pid; in >> pid;) {
      pids.push_back(pid);
    }
    return pids;
  }

  std::vector<std::string> logs() {
    std::lock_guard lock(log_mutex);
    std::vector<std::string> messages;
    for (const auto& line : log_lines) {
      // "<time> LEVEL target: message\n" without the time.
      messages.push_back(line.substr(line.find(' ') + 1, line.size() - line.find(' ') - 2));
    }
    return messages;
  }

  void write_pid_file(const std::string& content) const {
    env.write_file(daemon_pid_path(env.config_dir()), content);
  }
  void write_version_file(const std::string& content) const {
    env.write_file(daemon_version_path(env.config_dir()), content);
  }

  // A child of the test whose process-table name is `name` (at most 15 bytes); it waits for its
  // end. With `uid`, it runs as that user.
  pid_t start_named_process(const std::string& name, std::optional<uid_t> uid = std::nullopt) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (uid && ::setresuid(*uid, *uid, *uid) != 0) {
        ::_exit(126);
      }
      ::prctl(PR_SET_NAME, name.c_str());
      for (;;) {
        ::pause();
      }
    }
    children.push_back(pid);
    EXPECT_TRUE(wait_for_comm(pid, name)) << name;
    return pid;
  }

  // A child of the test named `name` whose main thread has ended while another thread runs on:
  // how a daemon killed with many connections open looks while the kernel closes them.
  pid_t start_going_process(const std::string& name) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_NAME, name.c_str());
      pthread_t thread;
      ::pthread_create(
          &thread, nullptr,
          +[](void*) -> void* {
            for (;;) {
              ::pause();
            }
          },
          nullptr);
      // Ends this thread only (not the process, and without unwinding the test's frames).
      ::syscall(SYS_exit, 0);
    }
    children.push_back(pid);
    for (int i = 0; i < 500; ++i) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(in, line);
      if (line.find(") Z ") != std::string::npos) {
        return pid;
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the main thread of " << pid << " did not end";
    return pid;
  }

  // A stand-in daemon: a script named `name` (in its own folder), run as
  // "<name> serve --foreground" with the environment `envp` (by default the test's, whose
  // configuration directory is env.config_dir()). It keeps running for a while; `on_term` is its
  // SIGTERM trap: empty to ignore the signal, nothing to die of it.
  pid_t start_stand_in(const std::string& name,
                       std::optional<std::vector<std::string>> envp = std::nullopt,
                       const std::optional<std::string>& on_term = std::nullopt) {
    const fs::path dir = env.root() / ("stand-in-" + std::to_string(stand_ins++));
    fs::create_directories(dir);
    const fs::path path = dir / name;
    std::string body = "#!/bin/sh\n";
    if (on_term) {
      body += "trap '" + *on_term + "' TERM\n";
    }
    body += "i=0\nwhile [ $i -lt 300 ]; do sleep 0.05; i=$((i+1)); done\n";
    env.write_file(path, body);
    fs::permissions(path, fs::perms::owner_all);
    std::vector<std::string> argv = {path.string(), "serve", "--foreground"};
    std::vector<std::string> environment = envp ? *envp : env.envp();
    std::vector<char*> args;
    for (auto& a : argv) {
      args.push_back(a.data());
    }
    args.push_back(nullptr);
    std::vector<char*> vars;
    for (auto& v : environment) {
      vars.push_back(v.data());
    }
    vars.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execve(args[0], args.data(), vars.data());
      ::_exit(127);
    }
    children.push_back(pid);
    EXPECT_TRUE(wait_for_comm(pid, name.substr(0, 15)));
    return pid;
  }

  // A program to start as the daemon: records its arguments and pid, writes daemon.pid when
  // `writes_pid`, then stays up for a while under its own name (the process table must name it
  // like a daemon of ours).
  fs::path fake_daemon(bool writes_pid, const std::string& extra = "") {
    const fs::path dir = env.root() / "daemon-bin";
    fs::create_directories(dir);
    const fs::path path = dir / "vorn-vantor";
    std::string body = "#!/bin/sh\necho \"$@\" >> \"$REC/daemon-args\"\necho $$ >> \"$REC/pids\"\n";
    body += extra;
    if (writes_pid) {
      body += "printf %s $$ > '" + daemon_pid_path(env.config_dir()).string() + "'\n";
    }
    body += "i=0\nwhile [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n";
    env.write_file(path, body);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  testing::TestEnv env;
  std::uint16_t port = free_port();
  std::optional<fs::path> executable;
  std::vector<std::chrono::milliseconds> sleeps;
  bool real_sleep = true;
  std::ostringstream err;
  std::vector<pid_t> children;
  int stand_ins = 0;
  std::mutex log_mutex;
  std::vector<std::string> log_lines;
  int was_subreaper = 0;
};

} // namespace vantor::core::test
