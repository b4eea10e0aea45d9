// Start-up figures for the short-lived commands, measured with hyperfine in one run:
//   tvk --version and tvk shell-init bash next to /bin/true;
//   tvk credential-process and tvk exec -- true next to the AWS CLI reading the same credentials
//   from the daemon's endpoint (aws configure export-credentials).
//
// The world is private (signed_in_world.hpp), with a running daemon. Prints the figures and
// ratios; they never make it fail.

#include "signed_in_world.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vantor;
using namespace std::chrono_literals;
using bench::kAccountId;
using bench::kRole;
using bench::median;
using bench::read_text;
using bench::run;
using bench::World;

// main fills these from the command line; tvk is made absolute before run_bench sees it.
struct Options {
  fs::path tvk;
  fs::path aws = "/usr/bin/aws";
  // Each round is one hyperfine call that times every figure runs times. The figure printed is the
  // median of the per-round medians.
  unsigned runs = 50;
  unsigned rounds = 3;
  // Instead of timing: each command once under callgrind, its profile written here
  // (scripts/startup-order.sh reads them).
  fs::path callgrind;
};

// A figure's command line as words (its commands hold no quoted blanks).
std::vector<std::string> words_of(const std::string& command) {
  // Splits on blanks by stream extraction, e.g. "tvk exec --context 1/R -- true" gives the six
  // words tvk, exec, --context, 1/R, -- and true.
  std::vector<std::string> words;
  std::istringstream in(command);
  for (std::string word; in >> word;) {
    words.push_back(word);
  }
  return words;
}

struct Figure {
  std::string name;
  std::string command;
  std::vector<double> medians_ms; // one per round
};

// One hyperfine run of every command; the median time of each in milliseconds, in order.
std::vector<double> hyperfine_round(const World& world, const Options& options,
                                    const std::vector<Figure>& figures,
                                    const std::vector<std::string>& extra_env) {
  // Every round overwrites this same file in the world's temporary directory.
  const fs::path json = world.temp.path / "hyperfine.json";
  // With --shell=none, hyperfine splits each command line on blanks and runs it without a shell,
  // so no shell start-up is added to the timings. Five untimed warm-up runs come before the timed
  // runs.
  std::vector<std::string> argv = {"hyperfine",     "--shell=none",
                                   "--style",       "none",
                                   "--warmup",      "5",
                                   "--runs",        std::to_string(options.runs),
                                   "--export-json", json.string()};
  // All the names go before all the commands, and hyperfine pairs the n-th name with the n-th
  // command. Both loops must therefore walk figures in the same order.
  for (const auto& figure : figures) {
    argv.push_back("--command-name");
    argv.push_back(figure.name);
  }
  for (const auto& figure : figures) {
    argv.push_back(figure.command);
  }
  const auto result = run(world, argv, extra_env);
  if (!result.succeeded()) {
    throw std::runtime_error("hyperfine failed: " + result.err);
  }
  // The results list follows the order of the commands, which lets the caller index the medians
  // like figures. hyperfine reports seconds, hence the factor of 1000.
  const auto document = nlohmann::json::parse(read_text(json));
  std::vector<double> medians;
  for (const auto& entry : document.at("results")) {
    medians.push_back(entry.at("median").get<double>() * 1000.0);
  }
  return medians;
}

// The first three fields of /proc/loadavg, the 1-, 5- and 15-minute averages, are printed beside
// the timings to show how busy the machine was.
std::string load_average() {
  std::string text = read_text("/proc/loadavg");
  std::istringstream in(text);
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

int run_bench(const Options& options) {
  // The check looks only at this fixed path, not at PATH.
  if (!fs::exists("/usr/bin/hyperfine")) {
    std::cerr << "The benchmark needs hyperfine (Debian package hyperfine; `make bench` "
                 "installs it).\n";
    return 1;
  }
  World world;
  world.start_daemon(options.tvk);
  // Trailing blanks and the final newline are cut off before the token goes into a header. For a
  // file that is all blanks, find_last_not_of gives npos, npos + 1 wraps to 0, and everything is
  // erased.
  std::string token = read_text(world.config_dir / "session-token");
  token.erase(token.find_last_not_of(" \t\r\n") + 1);
  // These point the AWS CLI at the daemon's endpoint. Every hyperfine round passes them, so every
  // command, tvk's included, runs with them set.
  const std::vector<std::string> aws_env = {
      "AWS_CONTAINER_CREDENTIALS_FULL_URI=" + world.endpoint_url(),
      "AWS_CONTAINER_AUTHORIZATION_TOKEN=Bearer " + token,
  };
  const std::string tvk = options.tvk.string();

  std::vector<std::string> notes;
  std::vector<Figure> figures = {
      {"/bin/true", "/bin/true", {}},
      {"tvk --version", tvk + " --version", {}},
  };
  // A command this build may not have yet.
  const auto shell_init = run(world, {tvk, "shell-init", "bash"});
  const bool has_shell_init = shell_init.succeeded();
  if (has_shell_init) {
    figures.push_back({"tvk shell-init bash", tvk + " shell-init bash", {}});
  } else {
    notes.push_back("tvk shell-init bash: skipped, this build answers: " +
                    std::string(shell_init.err.substr(0, shell_init.err.find('\n'))));
  }
  const std::string context = fmt::format("{}/{}", kAccountId, kRole);
  figures.push_back(
      {"tvk credential-process", tvk + " credential-process --context " + context, {}});
  figures.push_back({"tvk exec -- true", tvk + " exec --context " + context + " -- true", {}});

  // Each command once by hand: they must work before their time means anything, and the
  // daemon's credential cache gets warm.
  for (std::size_t i = 1; i < figures.size(); ++i) {
    const auto result = run(world, words_of(figures[i].command));
    if (!result.succeeded()) {
      throw std::runtime_error(figures[i].command + " failed: " + result.err);
    }
  }

  // In callgrind mode nothing is timed or printed; the function returns once every profile is
  // written.
  if (!options.callgrind.empty()) {
    fs::create_directories(options.callgrind);
    std::vector<std::string> commands;
    for (std::size_t i = 1; i < figures.size(); ++i) {
      commands.push_back(figures[i].command);
    }
    // What a shell runs at start and at each prompt besides.
    for (const char* more : {" shell-init zsh", " shell-init fish", " status --prompt"}) {
      commands.push_back(tvk + more);
    }
    // Profiles are numbered by position: the figures other than /bin/true first, then zsh, fish
    // and the prompt. profile.0 is always tvk --version, but when shell-init bash is missing,
    // every later number moves down by one.
    for (std::size_t i = 0; i < commands.size(); ++i) {
      std::vector<std::string> argv = {
          "valgrind", "--tool=callgrind", "--dump-instr=yes",
          fmt::format("--callgrind-out-file={}",
                      (options.callgrind / fmt::format("profile.{}", i)).string())};
      const std::vector<std::string> words = words_of(commands[i]);
      argv.insert(argv.end(), words.begin(), words.end());
      if (!run(world, argv).succeeded()) {
        throw std::runtime_error(commands[i] + " failed under valgrind");
      }
    }
    return 0;
  }

  std::optional<std::string> aws_version;
  if (fs::exists(options.aws)) {
    const auto version = run(world, {options.aws.string(), "--version"});
    const std::string text = version.out + version.err;
    // Keeps the version text up to its first blank, which the check below compares with
    // "aws-cli/2.".
    aws_version = text.substr(0, text.find(' '));
    const auto exported =
        run(world, {options.aws.string(), "configure", "export-credentials", "--format", "process"},
            aws_env);
    // The AWS CLI figure is timed only when export succeeds and its output holds this access key
    // id string. Otherwise the --debug run below explains the failure in the notes.
    if (exported.succeeded() && exported.out.find("ASIABENCHMARK0000001") != std::string::npos) {
      figures.push_back({"aws configure export-credentials",
                         options.aws.string() + " configure export-credentials --format process",
                         {}});
      if (!aws_version->starts_with("aws-cli/2.")) {
        notes.push_back("only " + *aws_version + " is available: the AWS CLI figure is v1's");
      }
    } else {
      // It says why only with --debug.
      const auto debug = run(world,
                             {options.aws.string(), "configure", "export-credentials", "--format",
                              "process", "--debug"},
                             aws_env);
      const std::string said = debug.out + debug.err;
      // Keeps only the last 400 characters of the debug output, where the reason usually sits;
      // shorter output is kept whole.
      const std::string why = said.substr(said.size() > 400 ? said.size() - 400 : 0);
      notes.push_back(fmt::format(
          "AWS CLI figure skipped: {} configure export-credentials answered status {}: {}",
          options.aws.string(), exported.code_or_minus_one(), why));
      // Resetting the version keeps the AWS CLI line out of the report header when that figure was
      // skipped.
      aws_version.reset();
    }
  } else {
    notes.push_back("AWS CLI figure skipped: no " + options.aws.string() +
                    " (Debian package awscli; `make bench` installs it)");
  }

  const std::string load_before = load_average();
  for (unsigned round = 1; round <= options.rounds; ++round) {
    const auto medians = hyperfine_round(world, options, figures, aws_env);
    // Bounding by both sizes keeps a short results list from indexing past its end.
    for (std::size_t i = 0; i < figures.size() && i < medians.size(); ++i) {
      figures[i].medians_ms.push_back(medians[i]);
    }
  }
  const std::string load_after = load_average();

  // Finds a figure by name and gives null when there is none. aws_figure is null whenever the AWS
  // CLI figure was skipped, but /bin/true is always present.
  const auto figure_of = [&](std::string_view name) -> const Figure* {
    for (const auto& figure : figures) {
      if (figure.name == name) {
        return &figure;
      }
    }
    return nullptr;
  };

  fmt::print("Command start-up, hyperfine medians of {} runs per round, median of {} rounds\n",
             options.runs, options.rounds);
  fmt::print("load average before {}, after {}; {} processors\n", load_before, load_after,
             std::thread::hardware_concurrency());
  if (aws_version) {
    fmt::print("AWS CLI: {} ({})\n", *aws_version, options.aws.string());
  }
  fmt::print("\n{:<34} {:>10}   {:<34} {:>10}   {:>8}   {:<10} {}\n", "command", "median",
             "counterpart", "median", "ratio", "goal", "");
  const Figure* true_figure = figure_of("/bin/true");
  const Figure* aws_figure = figure_of("aws configure export-credentials");
  // With faster_goal the ratio is theirs / ours, e.g. AWS CLI 500 ms against 5 ms gives 100.0x,
  // which meets the 50x goal. Otherwise it is ours / theirs against /bin/true, e.g. 2.4 ms against
  // 1.0 ms gives 2.40x, within 3x. A null counterpart prints the figure alone.
  const auto row = [&](const Figure& figure, const Figure* counterpart, bool faster_goal) {
    const double ours = median(figure.medians_ms);
    if (counterpart == nullptr) {
      fmt::print("{:<34} {:>7.2f} ms   {:<34} {:>10}\n", figure.name, ours, "(none measured)", "");
      return;
    }
    const double theirs = median(counterpart->medians_ms);
    if (faster_goal) {
      const double ratio = theirs / ours;
      fmt::print("{:<34} {:>7.2f} ms   {:<34} {:>7.2f} ms   {:>6.1f}x   {:<10} {}\n", figure.name,
                 ours, counterpart->name, theirs, ratio, ">= 50x", ratio >= 50 ? "met" : "missed");
    } else {
      const double ratio = ours / theirs;
      fmt::print("{:<34} {:>7.2f} ms   {:<34} {:>7.2f} ms   {:>6.2f}x   {:<10} {}\n", figure.name,
                 ours, counterpart->name, theirs, ratio, "<= 3x", ratio <= 3 ? "met" : "missed");
    }
  };
  for (const auto& figure : figures) {
    // The two reference figures get no row of their own; they show up only as counterparts and in
    // the per-round list.
    if (&figure == true_figure || &figure == aws_figure) {
      continue;
    }
    // credential-process and exec are compared with the AWS CLI, which reads the same credentials.
    // Every other tvk command is compared with /bin/true.
    const bool against_aws =
        figure.name.starts_with("tvk credential-process") || figure.name.starts_with("tvk exec");
    row(figure, against_aws ? aws_figure : true_figure, against_aws);
  }
  fmt::print("\nPer round (ms):");
  for (const auto& figure : figures) {
    fmt::print("\n  {:<34}", figure.name);
    for (const double value : figure.medians_ms) {
      fmt::print(" {:>8.2f}", value);
    }
  }
  fmt::print("\n");
  for (const auto& note : notes) {
    fmt::print("Note: {}\n", note);
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"Start-up figures of the short-lived commands, next to /bin/true and the AWS CLI."};
  app.add_option("--tvk", options.tvk, "The program to measure")->required();
  app.add_option("--aws", options.aws, "The AWS CLI to compare with");
  app.add_option("--runs", options.runs, "Runs of each command per round")
      ->check(CLI::PositiveNumber);
  app.add_option("--callgrind", options.callgrind,
                 "Instead of timing, profile each command once into this folder");
  app.add_option("--rounds", options.rounds, "Repetitions of the whole set")
      ->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);
  return bench::report_errors([&] {
    // canonical throws when the path does not exist, and otherwise makes it absolute before any
    // command is built from it.
    options.tvk = fs::canonical(options.tvk);
    return run_bench(options);
  });
}
