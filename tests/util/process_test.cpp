#include "util/process.hpp"

#include "support/process_probe.hpp"
#include "support/test_env.hpp"
#include "util/blocking.hpp"
#include "util/descriptors.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

namespace vantor::util {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vantor::testing::read_file;
using vantor::testing::TestEnv;

ProcessSpec sh(const std::string& script) { return ProcessSpec{.argv = {"/bin/sh", "-c", script}}; }

RunResult run_sh(const std::string& script) { return run_process(sh(script)); }

// Waits (bounded) until a child that wrote its pid into a file has done so.
pid_t read_pid_file(const std::filesystem::path& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) {
      return pid;
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

TEST(RunProcess, ExitCodesAndOutput) {
  struct Case {
    std::string script;
    int code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"printf hello", 0, "hello", ""},
      {"printf 'a\\nb\\n'; printf oops >&2; exit 3", 3, "a\nb\n", "oops"},
      {"exit 255", 255, "", ""},
  };
  for (const auto& c : cases) {
    auto r = run_sh(c.script);
    ASSERT_TRUE(r.ok()) << c.script;
    EXPECT_EQ(r->exit_code, c.code) << c.script;
    EXPECT_FALSE(r->term_signal);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->err, c.err) << c.script;
    EXPECT_EQ(r->succeeded(), c.code == 0);
  }
}

TEST(RunProcess, SignalDeath) {
  auto r = run_sh("kill -s TERM $$");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->exit_code);
  EXPECT_EQ(r->term_signal, SIGTERM);
  EXPECT_EQ(r->code_or_minus_one(), -1);
  EXPECT_FALSE(r->succeeded());
}

TEST(RunProcess, OurSignalChangesAreUndoneInheritedOnesKept) {
  // SIGINT ignored here stands for what `exec` does while its child runs; SIGHUP ignored stands
  // for `nohup` in front of us, which the child must keep. Our blocked mask never reaches it.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_int {};
  struct sigaction old_hup {};
  ::sigaction(SIGINT, &ignore, &old_int);
  ::sigaction(SIGHUP, &ignore, &old_hup);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  const std::string script = "grep -E '^(SigIgn|SigBlk)' /proc/self/status";
  auto run = run_sh(script);
  TestEnv env;
  const auto report = env.root() / "report";
  auto detached = spawn_detached({.argv = {"/bin/sh", "-c",
                                           script + " > " + report.string() + ".tmp; mv " +
                                               report.string() + ".tmp " + report.string()}});
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(detached.ok());
  for (int i = 0; i < 500 && !std::filesystem::exists(report); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // A test run started in the background has SIGINT ignored from the start: then it stays so.
  const unsigned long long int_bit = old_int.sa_handler == SIG_IGN ? 1ULL << (SIGINT - 1) : 0ULL;
  const unsigned long long hup_bit = 1ULL << (SIGHUP - 1);
  for (const std::string& out : {run->out, read_file(report)}) {
    unsigned long long blocked = 0;
    unsigned long long ignored = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
        << out;
    EXPECT_EQ(blocked, 0U);
    EXPECT_EQ(ignored & ((1ULL << (SIGINT - 1)) | hup_bit), int_bit | hup_bit) << out;
  }
}

TEST(RunProcess, StdinText) {
  ProcessSpec spec{.argv = {"cat"}, .stdin_mode = Input::Text, .stdin_text = "line one\nline two"};
  auto r = run_process(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "line one\nline two");
}

TEST(RunProcess, ChildThatIgnoresLargeStdinDoesNotHurtUs) {
  ProcessSpec spec = sh("exit 0");
  spec.stdin_mode = Input::Text;
  spec.stdin_text = std::string(4 << 20, 'x');
  auto r = run_process(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 0);
}

TEST(RunProcess, BothStreamsLargeAtOnce) {
  // stderr first, then stdout: a runner that reads stdout to its end before looking at stderr
  // deadlocks once the stderr pipe is full.
  auto r = run_sh("head -c 1048576 /dev/zero | tr '\\0' e >&2; "
                  "head -c 1048576 /dev/zero | tr '\\0' o");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, std::string(1 << 20, 'o'));
  EXPECT_EQ(r->err, std::string(1 << 20, 'e'));
}

TEST(RunProcess, DeadlineKillsAndReaps) {
  TestEnv env;
  const auto pid_file = env.root() / "pid";
  ProcessSpec spec = sh("echo $$ > " + pid_file.string() + "; printf early; exec sleep 30");
  spec.timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = run_process(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->term_signal, SIGKILL);
  EXPECT_EQ(r->out, "early");
  const pid_t pid = read_pid_file(pid_file);
  ASSERT_GT(pid, 0);
  // Reaped: not even a zombie is left.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(RunProcess, DeadlineKillsTheWholeGroup) {
  TestEnv env;
  const auto pid_file = env.root() / "pid";
  // The grandchild is what a `sh -c` time-out would otherwise leave behind.
  ProcessSpec spec = sh("sleep 30 & echo $! > " + pid_file.string() + "; wait");
  spec.timeout = 300ms;
  spec.group = ProcessGroup::New;
  auto r = run_process(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  const pid_t grandchild = read_pid_file(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(vantor::testing::process_ended(grandchild));
}

TEST(RunProcess, CaptureLimitKeepsTheStartAndReadsOn) {
  ProcessSpec spec = sh("head -c 300000 /dev/zero | tr '\\0' a; head -c 10 /dev/zero >&2");
  spec.capture_limit = 100000;
  auto r = run_process(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->succeeded());
  EXPECT_EQ(r->out, std::string(100000, 'a'));
  EXPECT_TRUE(r->out_truncated);
  EXPECT_EQ(r->err.size(), 10u);
  EXPECT_FALSE(r->err_truncated);
}

TEST(RunProcess, AfterExitTheDrainDecidesWhatBackgroundWorkKeeps) {
  struct Case {
    std::string name;
    std::string background; // started with `&` before "started" is printed
    bool left_running;
  };
  const Case cases[] = {
      // Its output goes elsewhere: the streams end with the shell, and it runs on.
      {"redirected", "sleep 30 >/dev/null 2>&1", true},
      // It holds our streams: once the drain has passed, its group is ended.
      {"holding the streams", "sleep 30", false},
  };
  for (const auto& c : cases) {
    TestEnv env;
    const auto pid_file = env.root() / "pid";
    ProcessSpec spec = sh(c.background + " & echo $! > " + pid_file.string() + "; echo started");
    // Shorter than the drain: the shell exited in time, so this is no time-out.
    spec.timeout = 200ms;
    spec.group = ProcessGroup::New;
    spec.drain_after_exit = 300ms;
    spec.stop_grace = 5s;
    auto r = run_process(spec);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_FALSE(r->timed_out) << c.name;
    EXPECT_EQ(r->exit_code, 0) << c.name;
    EXPECT_EQ(r->out, "started\n") << c.name;
    const pid_t background = read_pid_file(pid_file);
    ASSERT_GT(background, 0) << c.name;
    if (c.left_running) {
      EXPECT_EQ(::kill(background, 0), 0) << c.name;
      ::kill(background, SIGKILL);
    } else {
      EXPECT_TRUE(vantor::testing::process_ended(background)) << c.name;
    }
  }
}

TEST(RunProcess, StopGraceAsksWithTermThenKills) {
  struct Case {
    std::string name;
    std::string script;
    std::string out;
    std::optional<int> exit_code;
    std::optional<int> term_signal;
  };
  const Case cases[] = {
      {"cleans up", "trap 'echo cleaned; exit 5' TERM; while :; do sleep 0.05; done", "cleaned\n",
       5, std::nullopt},
      // Ignored by the shell and, inherited, by its sleeps.
      {"ignores it", "trap '' TERM; while :; do sleep 0.05; done", "", std::nullopt, SIGKILL},
  };
  for (const auto& c : cases) {
    ProcessSpec spec = sh(c.script);
    spec.timeout = 200ms;
    spec.group = ProcessGroup::New;
    spec.stop_grace = 300ms;
    auto r = run_process(spec);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_TRUE(r->timed_out) << c.name;
    EXPECT_EQ(r->out, c.out) << c.name;
    EXPECT_EQ(r->exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r->term_signal, c.term_signal) << c.name;
  }
}

TEST(RunProcess, HangUpOfTheWatchedDescriptorEndsTheGroup) {
  TestEnv env;
  const auto pid_file = env.root() / "pid";
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Input waiting to be read is no hang-up.
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  ProcessSpec spec = sh("sleep 30 & echo $! > " + pid_file.string() + "; wait");
  spec.group = ProcessGroup::New;
  spec.stop_grace = 1s;
  spec.end_on_hangup = fds[0];
  std::thread peer([&] {
    read_pid_file(pid_file);
    ::close(fds[1]);
  });
  auto r = run_process(spec);
  peer.join();
  ::close(fds[0]);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->timed_out);
  const pid_t grandchild = read_pid_file(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(vantor::testing::process_ended(grandchild));
}

// Lists the descriptors that the guard at the head of a run's own group holds.
RunResult list_guard_descriptors() {
  // Without close-on-exec, as a careless library would leave one: the guard runs no program,
  // so it must close even those that would close at exec.
  const int leaked = ::dup(1);
  ProcessSpec spec = sh("ls /proc/$(cut -d' ' -f5 /proc/$$/stat)/fd");
  spec.group = ProcessGroup::New;
  // A guard that kept the capture pipes would hold the run until here.
  spec.timeout = 30s;
  auto r = run_process(spec);
  ::close(leaked);
  return r;
}

// The guard holds nothing of ours but the pipe it watches, also where close_range is missing
// or refused: a guard that kept a run's capture pipes would keep the run from ending.
TEST(RunProcess, TheGroupGuardHoldsOnlyItsPipe) {
  struct Case {
    const char* name;
    int close_range_error;
  };
  for (const Case& c : {Case{"close_range", 0}, Case{"close_range missing", ENOSYS},
                        Case{"close_range refused", EPERM}}) {
    fail_close_range_for_tests(c.close_range_error);
    auto r = list_guard_descriptors();
    fail_close_range_for_tests(0);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_FALSE(r->timed_out) << c.name;
    EXPECT_EQ(r->exit_code, 0) << c.name << ": " << r->err;
    EXPECT_EQ(r->out, "0\n") << c.name;
  }
}

// The same under a real seccomp filter that refuses close_range, in a child of our own (a
// filter cannot be taken off again).
TEST(RunProcess, TheGroupGuardHoldsOnlyItsPipeUnderAFilterThatRefusesCloseRange) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(77);
    }
    if (::syscall(SYS_close_range, 1000U, 1000U, 0U) == 0 || errno != EPERM) {
      ::_exit(78);
    }
    auto r = list_guard_descriptors();
    const bool held_only_its_pipe = r.ok() && !r->timed_out && r->exit_code == 0 && r->out == "0\n";
    if (!held_only_its_pipe && r.ok()) {
      std::fprintf(stderr, "guard held: %s%s\n", r->out.c_str(), r->err.c_str());
    }
    ::_exit(held_only_its_pipe ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "seccomp filters cannot be installed here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RunProcess, FinishesBeforeDeadline) {
  ProcessSpec spec = sh("printf quick");
  spec.timeout = 10s;
  auto r = run_process(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "quick");
}

TEST(RunProcess, MissingProgramIsNotFound) {
  TestEnv env;
  struct Case {
    ProcessSpec spec;
    SpawnError::Kind kind;
  };
  env.write_file("bin/plain-file", "not executable");
  const Case cases[] = {
      {ProcessSpec{.argv = {"vantor-no-such-program"}}, SpawnError::Kind::NotFound},
      {ProcessSpec{.argv = {"/nonexistent/dir/prog"}}, SpawnError::Kind::NotFound},
      {ProcessSpec{.argv = {"plain-file"}, .env = env.envp()}, SpawnError::Kind::StartFailed},
  };
  for (const auto& c : cases) {
    auto r = run_process(c.spec);
    ASSERT_FALSE(r.ok()) << c.spec.argv[0];
    EXPECT_EQ(r.error().kind, c.kind) << c.spec.argv[0];
  }
  EXPECT_EQ(run_process(cases[0].spec).error().message(), "No such file or directory");
}

TEST(RunProcess, EnvironmentReplacedAndPathFromIt) {
  TestEnv env;
  env.write_script("vantor-fake-tool", "#!/bin/sh\nprintf 'tool %s' \"$1\"\n");
  ProcessSpec spec{.argv = {"vantor-fake-tool", "x"}, .env = env.envp()};
  auto r = run_process(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "tool x");

  ProcessSpec listing{.argv = {"/usr/bin/env"}, .env = std::vector<std::string>{"ONLY=1"}};
  r = run_process(listing);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "ONLY=1\n");
}

TEST(RunProcess, WorkingDirectory) {
  TestEnv env;
  ProcessSpec spec{.argv = {"pwd"}, .cwd = env.home()};
  auto r = run_process(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, std::filesystem::canonical(env.home()).string() + "\n");
}

TEST(RunProcess, NoDescriptorsBeyondStandardStreams) {
  // A descriptor without close-on-exec, as a careless library would leave one.
  const int leaked = ::dup(1);
  ASSERT_GE(leaked, 3);
  auto r = run_sh("ls /proc/$$/fd");
  ::close(leaked);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "0\n1\n2\n");
}

TEST(RunProcess, StreamTargets) {
  ProcessSpec spec = sh("readlink /proc/$$/fd/0; readlink /proc/$$/fd/1 >&2");
  spec.stdin_mode = Input::Null;
  auto r = run_process(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "/dev/null\n");
  EXPECT_THAT(r->err, HasSubstr("pipe:"));
}

TEST(RunProcess, StdoutToOurStderr) {
  // Run ourselves through a shell whose stderr we capture: the grandchild's stdout must show
  // up there, not on the captured stdout.
  TestEnv env;
  const auto script = env.write_script("to-stderr", "#!/bin/sh\nprintf 'to the terminal'\n");
  // fd 2 of this test process becomes a pipe for the duration of the run.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int saved_stderr = ::dup(2);
  ::dup2(pipe_fds[1], 2);
  ::close(pipe_fds[1]);
  ProcessSpec spec{.argv = {script.string()}, .stdout_mode = Output::Stderr};
  auto r = run_process(spec);
  ::dup2(saved_stderr, 2);
  ::close(saved_stderr);
  char buffer[64] = {};
  const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer - 1);
  ::close(pipe_fds[0]);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "to the terminal");
}

namespace asio = boost::asio;

template <class T> T run_coroutine(asio::io_context& io, asio::awaitable<T> coroutine) {
  auto future = asio::co_spawn(io, std::move(coroutine), asio::use_future);
  io.run();
  return future.get();
}

TEST(RunBlocking, ResultExceptionAndCallerThread) {
  asio::io_context io;
  const auto io_thread = std::this_thread::get_id();
  auto value = run_coroutine(io, []() -> asio::awaitable<std::pair<int, bool>> {
    std::thread::id worker;
    int v = co_await run_blocking([&worker] {
      worker = std::this_thread::get_id();
      return 42;
    });
    co_return std::pair{v, worker != std::this_thread::get_id()};
  }());
  EXPECT_EQ(value.first, 42);
  EXPECT_TRUE(value.second);
  EXPECT_EQ(std::this_thread::get_id(), io_thread);

  io.restart();
  EXPECT_THROW(run_coroutine(io,
                             []() -> asio::awaitable<int> {
                               co_return co_await run_blocking(
                                   []() -> int { throw std::runtime_error("boom"); });
                             }()),
               std::runtime_error);
}

TEST(RunProcessAsync, LosingARaceKillsTheChild) {
  using namespace asio::experimental::awaitable_operators;
  TestEnv env;
  const auto pid_file = env.root() / "pid";
  asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  auto winner = run_coroutine(io, [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    auto result =
        co_await (run_process_async(sh("echo $$ > " + pid_file.string() + "; exec sleep 30")) ||
                  timer.async_wait(asio::use_awaitable));
    co_return result.index();
  }());
  EXPECT_EQ(winner, 1U);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const pid_t pid = read_pid_file(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(vantor::testing::process_gone(pid));
}

TEST(RunProcessAsync, CompletesNormally) {
  asio::io_context io;
  // co_spawn needs a default-constructible result.
  auto r = *run_coroutine(io, []() -> asio::awaitable<std::optional<RunResult>> {
    co_return co_await run_process_async(sh("printf async; exit 4"));
  }());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 4);
  EXPECT_EQ(r->out, "async");
}

TEST(SpawnDetached, OwnSessionNullStreamsNotOurChild) {
  // spawn_detached returns once the program runs, so its descriptor table can be read
  // from here (a shell listing its own would see the pipes of its own pipelines).
  auto started = spawn_detached({.argv = {"/bin/sleep", "30"}, .session = Session::New});
  ASSERT_TRUE(started.ok()) << started.error().message();
  const pid_t pid = started.value();
  EXPECT_EQ(::getsid(pid), pid);
  // The program's own start-up (the loader, the locale files) opens and closes
  // descriptors for a moment; an inherited one would stay, so list until the table settles.
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  const std::vector<std::string> expected = {"0 /dev/null", "1 /dev/null", "2 /dev/null"};
  std::vector<std::string> open;
  for (int attempt = 0; attempt < 500 && open != expected; ++attempt) {
    if (attempt > 0) {
      std::this_thread::sleep_for(10ms);
    }
    open.clear();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
      const auto target = std::filesystem::read_symlink(entry.path(), ec);
      if (!ec) {
        open.push_back(entry.path().filename().string() + " " + target.string());
      }
    }
    std::sort(open.begin(), open.end());
  }
  EXPECT_EQ(open, expected);
  // Not our child: waiting for it fails at once.
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  ::kill(pid, SIGKILL);
}

TEST(SpawnDetached, InheritedSessionAndStartFailure) {
  TestEnv env;
  const auto pid_file = env.root() / "pid";
  auto started = spawn_detached(
      {.argv = {"/bin/sh", "-c", "echo $$ > " + pid_file.string() + "; exec sleep 30"}});
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(read_pid_file(pid_file), started.value());
  EXPECT_EQ(::getsid(started.value()), ::getsid(0));
  ::kill(started.value(), SIGKILL);

  auto missing = spawn_detached({.argv = {"vantor-no-such-program"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().not_found());
  // Found but not executable by exec (a directory named like a program).
  auto failed = spawn_detached({.argv = {"/"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, SpawnError::Kind::StartFailed);
}

} // namespace
} // namespace vantor::util
