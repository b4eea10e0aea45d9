// What the shell integration costs at the prompt, in bash, zsh and fish, with and without it,
// in one run: the processes a shell starts for 100 prompts (counted with strace: forks and
// clones that are no threads, and program starts) and the time that 100 prompts take in a
// pseudo-terminal. The integration is the script of `tvk shell-init`, made once and read from a
// file, with a default context stored, so that its segments are drawn. Prints the figures; they
// never make it fail.

#include "pty_session.hpp"
#include "signed_in_world.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vantor;
using namespace std::chrono_literals;
using bench::Clock;
using bench::median;
using bench::ms_between;
using bench::PtySession;
using bench::World;

// Every prompt of the benchmark's shells ends with it.
constexpr std::string_view kPromptMark = "<P>";

struct Options {
  fs::path tvk;
  fs::path strace = "/usr/bin/strace";
  unsigned prompts = 100;
  unsigned runs = 3;
};

struct Counts {
  std::size_t processes = 0;
  std::size_t programs = 0;
};

// Process creations and program starts in a trace of `strace -f`.
Counts count_trace(const fs::path& trace) {
  Counts counts;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const auto call = line.find_first_not_of("0123456789 ");
    if (call == std::string::npos) {
      continue;
    }
    const std::string_view rest = std::string_view(line).substr(call);
    const bool creates = rest.starts_with("clone(") || rest.starts_with("clone3(") ||
                         rest.starts_with("fork(") || rest.starts_with("vfork(");
    if (creates && line.find("CLONE_THREAD") == std::string::npos &&
        line.find("= -1") == std::string::npos) {
      ++counts.processes;
    }
    if (rest.starts_with("execve(") && line.find("= -1") == std::string::npos) {
      ++counts.programs;
    }
  }
  return counts;
}

// The home's start-up file of `shell`: a plain prompt that ends with the mark, then the
// integration when it is given.
void write_startup(const World& world, const std::string& shell,
                   const std::optional<fs::path>& integration) {
  const fs::path home = world.temp.path / "home";
  const std::string mark(kPromptMark);
  if (shell == "fish") {
    std::string text = "function fish_prompt; echo -n '" + mark + " '; end\n";
    if (integration) {
      text += "source '" + integration->string() + "'\n";
    }
    bench::write_text(home / ".config" / "fish" / "config.fish", text);
    return;
  }
  std::string text = (shell == "zsh" ? "PROMPT='" : "PS1='") + mark + " '\n";
  if (integration) {
    text += ". '" + integration->string() + "'\n";
  }
  bench::write_text(home / (shell == "zsh" ? ".zshrc" : ".bashrc"), text);
}

// One interactive session that draws `prompts` prompts after its first one, then exits. Under
// strace when `trace` is given. The time from the Enter keys to the last prompt.
std::optional<double> session(const World& world, const Options& options, const fs::path& shell,
                              unsigned prompts, const std::optional<fs::path>& trace) {
  std::vector<std::string> argv;
  if (trace) {
    argv = {options.strace.string(), "-f", "-o", trace->string(), "-e",
            "trace=clone,clone3,fork,vfork,execve"};
  }
  argv.push_back(shell.string());
  argv.push_back("-i");
  std::vector<std::string> env = world.env;
  env.push_back("TERM=xterm-256color");
  env.push_back("SHELL=" + shell.string());
  PtySession pty(argv, env, std::nullopt);
  if (!pty.expect(kPromptMark, 1, 30s)) {
    throw std::runtime_error(shell.string() + " showed no prompt");
  }
  pty.settle(Clock::now(), 200ms, 200ms);
  // One Enter at a time: a shell may leave out the prompts of lines typed ahead.
  const auto sent = Clock::now();
  auto done = sent;
  for (unsigned i = 1; i <= prompts; ++i) {
    pty.send("\r");
    const auto drawn = pty.expect(kPromptMark, i, 30s);
    if (!drawn) {
      throw std::runtime_error(fmt::format("{} did not draw prompt {}", shell.string(), i));
    }
    done = *drawn;
  }
  const double took = ms_between(sent, done);
  if (!pty.finish("exit\r", 30s)) {
    throw std::runtime_error(shell.string() + " did not exit");
  }
  return took;
}

int run_bench(const Options& options) {
  const bool have_strace = fs::exists(options.strace);
  World world;
  world.start_daemon(options.tvk);
  core::write_default_context(
      world.config_dir,
      plugin::Context{"aws", fmt::format("{}/{}", bench::kAccountId, bench::kRole),
                      fmt::format("prod / {}", bench::kRole), {}, {}, {}, "eu-west-1"});
  fmt::print("The prompt with and without the shell integration: {} prompts per session, "
             "times the median of {} sessions\n",
             options.prompts, options.runs);
  if (!have_strace) {
    fmt::print("Note: no {} (Debian package strace; `make bench` installs it): no counts\n",
               options.strace.string());
  }
  fmt::print("\n{:<6} {:>26} {:>26} {:>14} {:>14}   {:<10}\n", "shell", "processes without",
             "processes with", "ms without", "ms with", "goal");
  for (const std::string shell_name : {"bash", "zsh", "fish"}) {
    std::optional<fs::path> shell;
    for (const char* dir : {"/usr/bin", "/bin"}) {
      if (fs::exists(fs::path(dir) / shell_name)) {
        shell = fs::path(dir) / shell_name;
        break;
      }
    }
    if (!shell) {
      fmt::print("{:<6} not installed\n", shell_name);
      continue;
    }
    const auto script = bench::run(world, {options.tvk.string(), "shell-init", shell_name});
    if (!script.succeeded()) {
      throw std::runtime_error("tvk shell-init " + shell_name + " failed: " + script.err);
    }
    const fs::path integration = world.temp.path / ("init." + shell_name);
    bench::write_text(integration, script.out);
    std::vector<Counts> counts;
    std::vector<double> times;
    for (const bool with : {false, true}) {
      write_startup(world, shell_name, with ? std::optional<fs::path>(integration) : std::nullopt);
      Counts per_prompts;
      if (have_strace) {
        // What the start and the exit cost is the same with no prompts drawn: left out.
        const fs::path trace = world.temp.path / "trace";
        session(world, options, *shell, options.prompts, trace);
        const Counts many = count_trace(trace);
        session(world, options, *shell, 0, trace);
        const Counts none = count_trace(trace);
        per_prompts = {many.processes - std::min(many.processes, none.processes),
                       many.programs - std::min(many.programs, none.programs)};
      }
      counts.push_back(per_prompts);
      std::vector<double> runs;
      for (unsigned i = 0; i < options.runs; ++i) {
        runs.push_back(*session(world, options, *shell, options.prompts, std::nullopt));
      }
      times.push_back(median(runs));
    }
    const auto shown = [&](const Counts& c) {
      return have_strace ? fmt::format("{} ({} programs)", c.processes, c.programs)
                         : std::string("-");
    };
    const bool met = have_strace && counts[1].processes <= counts[0].processes &&
                     counts[1].programs <= counts[0].programs;
    fmt::print("{:<6} {:>26} {:>26} {:>11.1f} ms {:>11.1f} ms   {:<10} {}\n", shell_name,
               shown(counts[0]), shown(counts[1]), times[0], times[1], "none added",
               have_strace ? (met ? "met" : "missed") : "");
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"Processes and time per 100 prompts, with and without the shell integration."};
  app.add_option("--tvk", options.tvk, "The program to measure")->required();
  app.add_option("--strace", options.strace, "The system-call tracer that counts processes");
  app.add_option("--prompts", options.prompts, "Prompts per session")->check(CLI::PositiveNumber);
  app.add_option("--runs", options.runs, "Timed sessions of each kind")
      ->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);
  return bench::report_errors([&] {
    options.tvk = fs::canonical(options.tvk);
    return run_bench(options);
  });
}
