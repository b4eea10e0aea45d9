// A large organisation's figures, at 600, 5,000 and 20,000 contexts in one run:
//   the commands that read the context cache (use, exec with a pattern and with an exact id,
//   contexts) under hyperfine, next to `fzf --filter` over the same names;
//   the daemon's resident memory at rest, and how long a daemon start takes to answer its first
//   request, next to the start at 600 contexts plus the cache's read.
//
// Each size has its own signed-in world (signed_in_world.hpp) with a context cache written by
// the program's own writer from a fake organisation. Prints the figures and ratios; they never
// make it fail.

#include "signed_in_world.hpp"

#include "util/process.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vantor;
using namespace std::chrono_literals;
using bench::median;
using bench::read_text;
using bench::run;
using bench::World;

// Settings from the command line. `tvk` is required and is made canonical in main before any use.
// The sizes are measured in the order given; the first and the last stand as the small and the
// large organisation in the goal lines.
struct Options {
  fs::path tvk;
  fs::path fzf = "/usr/bin/fzf";
  std::vector<std::size_t> sizes = {600, 5000, 20000};
  unsigned runs = 20;
  unsigned rounds = 3;
  unsigned starts = 5;
};

// The pattern the `use` and `exec` figures pass, and that fzf filters with. At 600 contexts
// (accounts 0 to 299), only team-200's two names contain it. At larger sizes, names such as
// team-2000 contain it as well.
constexpr const char* kPattern = "team-200";
const std::vector<std::string> kRoles = {"AdministratorAccess", "ReadOnlyAccess"};

// Adds a fixed offset so that ids are 12 digits. Account 0 gives "100000000000" and account 200
// gives "100000000200".
std::string account_id(std::size_t account) { return fmt::format("{}", 100000000000 + account); }

// A fake organisation of `count` contexts as the AWS provider lists it: accounts team-0,
// team-1, ... with two roles each.
std::vector<plugin::Context> organisation(std::size_t count) {
  // Context i belongs to account i / 2 and takes role i % 2. For example, i = 401 is account 200
  // with ReadOnlyAccess, so its id is "100000000200/ReadOnlyAccess". An odd count gives the last
  // account only AdministratorAccess.
  std::vector<plugin::Context> contexts;
  contexts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t account = i / kRoles.size();
    const std::string& role = kRoles[i % kRoles.size()];
    const std::string id = account_id(account);
    const std::string name = fmt::format("team-{}", account);
    plugin::Context context;
    context.provider_id = "aws";
    context.id = id + "/" + role;
    context.display_name = name + " / " + role;
    context.searchable_fields = {context.id, context.display_name, id, name, role};
    context.metadata = {{"account_id", id},
                        {"account_name", name},
                        {"role_name", role},
                        {"email", name + "@example.com"}};
    context.region = "eu-west-1";
    contexts.push_back(std::move(context));
  }
  return contexts;
}

// One row of the table. `name` is hyperfine's --command-name and the row label; `command` is a
// shell line.
struct Figure {
  std::string name;
  std::string command;
  std::vector<double> medians_ms; // one per round
};

// One hyperfine run of every figure (through its shell, whose start it subtracts: fzf reads
// the names from a redirection); the median of each in milliseconds, in order.
std::vector<double> hyperfine_medians(const World& world, const Options& options,
                                      const std::vector<Figure>& figures) {
  // All the names come first and then all the commands; hyperfine pairs them in order. It writes
  // its results to this JSON file in the world's temporary directory, and each round overwrites
  // it.
  const fs::path json = world.temp.path / "hyperfine.json";
  std::vector<std::string> argv = {"hyperfine",     "--style", "none", "--warmup", "3", "--runs",
                                   std::to_string(options.runs), "--export-json", json.string()};
  for (const auto& figure : figures) {
    argv.insert(argv.end(), {"--command-name", figure.name});
  }
  for (const auto& figure : figures) {
    argv.push_back(figure.command);
  }
  // A failure of any command inside hyperfine ends the whole run with hyperfine's error output.
  const auto result = run(world, argv);
  if (!result.succeeded()) {
    throw std::runtime_error("hyperfine failed: " + result.err);
  }
  const auto document = nlohmann::json::parse(read_text(json));
  std::vector<double> medians;
  // The results come in command order, so index i matches figures[i]. Hyperfine reports seconds,
  // hence the factor of 1000.
  for (const auto& entry : document.at("results")) {
    medians.push_back(entry.at("median").get<double>() * 1000.0);
  }
  return medians;
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
      .count();
}

// The credential endpoint's answer to one GET, or "" when nothing answers.
std::string http_get(std::uint16_t port, const std::string& path, const std::string& token) {
  // If the socket cannot be made (fd < 0), or connect is refused while the daemon is still
  // starting, the answer stays "". The caller treats that as "not yet".
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n"
                                            "Authorization: Bearer {}\r\nConnection: close\r\n\r\n",
                                            path, token);
    // MSG_NOSIGNAL keeps a peer that has gone away from raising SIGPIPE in the bench. A short send
    // is treated like no answer.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      // Reads until the daemon closes the connection, as asked by Connection: close. The answer
      // then starts with the status line, which the caller checks.
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  if (fd >= 0) {
    ::close(fd);
  }
  return answer;
}

// Reads the VmRSS line of /proc, which is in kB. For example, "VmRSS:   18432 kB" gives stod
// 18432, since it skips the spaces and stops at " kB", and 18432 / 1024 is 18.0 MiB. Returns 0 if
// there is no such line.
double resident_mib(pid_t pid) {
  std::istringstream status(read_text(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      return std::stod(line.substr(6)) / 1024.0;
    }
  }
  return 0;
}

// Asks the process to end with SIGTERM, then polls kill(pid, 0) at most 100 times, 50 ms apart (5
// s in all). It then sends SIGKILL in every case.
void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
}

struct DaemonFigures {
  double first_answer_ms = 0; // median over the starts
  double resident_mib = 0;    // at rest after the last start
};

// Starts the world's daemon `starts` times: how long each takes from its start to its first
// answer on the credential endpoint, and its memory once it has rested. The last one stays.
DaemonFigures daemon_figures(World& world, const Options& options, const std::string& context_id,
                             pid_t& running) {
  // The world's session token, sent as the bearer token on each poll of the credential endpoint.
  const std::string token = core::load_or_create_session_token(world.config_dir);
  const std::string path = "/credentials/" + context_id;
  std::vector<double> times;
  DaemonFigures figures;
  for (unsigned i = 0; i < options.starts; ++i) {
    util::DetachedSpec spec;
    spec.argv = {options.tvk.string(), "serve", "--foreground"};
    spec.env = world.env;
    // A new session detaches the daemon from the bench's process group.
    spec.session = util::Session::New;
    // The clock starts before the spawn, so each time includes the process start.
    const auto started = std::chrono::steady_clock::now();
    auto pid = util::spawn_detached(spec);
    if (!pid) {
      throw std::runtime_error("cannot start the daemon: " + pid.error().message());
    }
    // Polls every 1 ms until the answer starts with a 200 status line; "" and other statuses keep
    // it polling. After 20 s it stops the daemon and throws.
    while (!http_get(world.port, path, token).starts_with("HTTP/1.1 200")) {
      if (elapsed_ms(started) > 20000) {
        stop(pid.value());
        throw std::runtime_error("the daemon did not answer");
      }
      std::this_thread::sleep_for(1ms);
    }
    times.push_back(elapsed_ms(started));
    // Every start but the last is stopped, so the next one finds the port free. The last is handed
    // back through `running`, which keeps it up for the command figures. Its RSS is read after 2 s
    // at rest.
    if (i + 1 < options.starts) {
      stop(pid.value());
    } else {
      running = pid.value();
      std::this_thread::sleep_for(2s);
      figures.resident_mib = resident_mib(running);
    }
  }
  figures.first_answer_ms = median(times);
  return figures;
}

// The cache's read in this process, as the daemon and the commands read it (median of 5).
double cache_read_ms(const World& world) {
  // Each read is timed before its result is checked. A failed read throws after its time has been
  // recorded.
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    const auto started = std::chrono::steady_clock::now();
    const auto contexts = core::read_context_cache(world.config_dir, "aws");
    times.push_back(elapsed_ms(started));
    if (!contexts) {
      throw std::runtime_error("the context cache does not read");
    }
  }
  return median(times);
}

struct SizeFigures {
  std::size_t size = 0;
  // fzf is first because every ratio divides by figures.front().
  std::vector<Figure> figures; // fzf first
  double cache_read_ms = 0;
  DaemonFigures daemon;
};

SizeFigures measure(const Options& options, std::size_t size) {
  // A fresh world for each size. Its temporary directory holds names.txt and hyperfine.json, so
  // sizes do not share files.
  World world;
  const auto contexts = organisation(size);
  core::write_context_cache(world.config_dir, "aws", contexts);
  // One display name per line: the list that fzf filters, matching what the cache holds.
  const fs::path names = world.temp.path / "names.txt";
  {
    std::ofstream out(names);
    for (const auto& context : contexts) {
      out << context.display_name << '\n';
    }
  }
  // Index 401 is account 200 with ReadOnlyAccess (see organisation). This needs at least 402
  // contexts.
  const std::string exact = contexts[2 * 200 + 1].id; // team-200's second role
  SizeFigures result;
  result.size = size;
  result.cache_read_ms = cache_read_ms(world);
  // The daemon is started before the command figures, so every command runs with it up. `daemon`
  // stays -1 only if daemon_figures throws, and that throw leaves before the try.
  pid_t daemon = -1;
  result.daemon = daemon_figures(world, options, exact, daemon);

  const std::string tvk = options.tvk.string();
  result.figures = {
      {"fzf --filter", fmt::format("{} --filter {} < {}", options.fzf.string(), kPattern,
                                   names.string()),
       {}},
      {fmt::format("use aws {}", kPattern), fmt::format("{} use aws {}", tvk, kPattern), {}},
      {"use aws <exact id>", fmt::format("{} use aws {}", tvk, exact), {}},
      {fmt::format("exec -c {} -- true", kPattern),
       fmt::format("{} exec -c {} -- true", tvk, kPattern),
       {}},
      {"exec -c <exact id> -- true", fmt::format("{} exec -c {} -- true", tvk, exact), {}},
      {"contexts aws", fmt::format("{} contexts aws", tvk), {}},
  };
  try {
    // Each command runs once through the shell first, so that a failure reports its own error and
    // not hyperfine's. The try stops the daemon on any throw, then rethrows.
    for (const auto& figure : result.figures) {
      const auto once = run(world, {"/bin/sh", "-c", figure.command});
      if (!once.succeeded()) {
        throw std::runtime_error(figure.command + " failed: " + once.err);
      }
    }
    for (unsigned round = 0; round < options.rounds; ++round) {
      const auto medians = hyperfine_medians(world, options, result.figures);
      // Each round appends one median per figure. The bound on medians.size() covers a JSON file
      // with fewer results.
      for (std::size_t i = 0; i < result.figures.size() && i < medians.size(); ++i) {
        result.figures[i].medians_ms.push_back(medians[i]);
      }
    }
  } catch (...) {
    stop(daemon);
    throw;
  }
  stop(daemon);
  return result;
}

int run_bench(const Options& options) {
  // These fixed paths are checked, whatever --fzf names.
  for (const char* tool : {"/usr/bin/hyperfine", "/usr/bin/fzf"}) {
    if (!fs::exists(tool)) {
      std::cerr << "The benchmark needs " << tool << " (`make bench` installs it).\n";
      return 1;
    }
  }
  std::vector<SizeFigures> sizes;
  // Sizes are measured one after another. A throw in any of them ends the bench through
  // report_errors in main.
  for (const std::size_t size : options.sizes) {
    sizes.push_back(measure(options, size));
  }

  fmt::print("Large organisation: hyperfine medians of {} runs per round, median of {} rounds; "
             "{} daemon starts per size\n",
             options.runs, options.rounds, options.starts);
  fmt::print("goals at 20,000 contexts: each command <= 1.5x fzf --filter; daemon at rest "
             "<= 24 MiB; first answer <= the start at {} plus the cache's read\n\n",
             sizes.front().size);
  fmt::print("{:<30}", "median, ms");
  for (const auto& size : sizes) {
    fmt::print(" {:>10} {:>7}", size.size, "ratio");
  }
  fmt::print("\n");
  // Every size has the same six figures in the same order, so row indexes match across sizes. A
  // ratio is the median over rounds divided by that size's fzf median; for example, 12.0 ms
  // against 8.0 ms prints 1.50x.
  for (std::size_t row = 0; row < sizes.front().figures.size(); ++row) {
    fmt::print("{:<30}", sizes.front().figures[row].name);
    for (const auto& size : sizes) {
      const double ours = median(size.figures[row].medians_ms);
      const double fzf = median(size.figures.front().medians_ms);
      fmt::print(" {:>10.1f} {:>6.2f}x", ours, ours / fzf);
    }
    fmt::print("\n");
  }
  fmt::print("{:<30}", "cache read in-process");
  for (const auto& size : sizes) {
    fmt::print(" {:>10.1f} {:>7}", size.cache_read_ms, "");
  }
  fmt::print("\n{:<30}", "daemon start to first answer");
  for (const auto& size : sizes) {
    fmt::print(" {:>10.1f} {:>7}", size.daemon.first_answer_ms, "");
  }
  fmt::print("\n{:<30}", "daemon RSS at rest, MiB");
  for (const auto& size : sizes) {
    fmt::print(" {:>10.1f} {:>7}", size.daemon.resident_mib, "");
  }
  fmt::print("\n\n");

  // The first and the last entries of --sizes, which are 600 and 20,000 by default.
  const SizeFigures& small = sizes.front();
  const SizeFigures& large = sizes.back();
  // Starts at 1 to skip the fzf row, which would compare with itself.
  for (std::size_t row = 1; row < large.figures.size(); ++row) {
    const double ratio =
        median(large.figures[row].medians_ms) / median(large.figures.front().medians_ms);
    fmt::print("{:<30} {:>6.2f}x fzf at {}: {}\n", large.figures[row].name, ratio, large.size,
               ratio <= 1.5 ? "met" : "missed");
  }
  fmt::print("{:<30} {:>6.1f} MiB at {}: {}\n", "daemon at rest", large.daemon.resident_mib,
             large.size, large.daemon.resident_mib <= 24 ? "met" : "missed");
  // A small start plus the large cache's read. For example, 30.0 ms plus 12.0 ms allows 42.0 ms.
  const double allowed = small.daemon.first_answer_ms + large.cache_read_ms;
  fmt::print("{:<30} {:>6.1f} ms at {} (allowed {:.1f}): {}\n", "daemon first answer",
             large.daemon.first_answer_ms, large.size, allowed,
             large.daemon.first_answer_ms <= allowed ? "met" : "missed");
  fmt::print("\nPer round (ms):\n");
  // Every round's median, so the spread behind each printed median can be seen.
  for (const auto& size : sizes) {
    for (const auto& figure : size.figures) {
      fmt::print("  {:>6} {:<30}", size.size, figure.name);
      for (const double value : figure.medians_ms) {
        fmt::print(" {:>8.1f}", value);
      }
      fmt::print("\n");
    }
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"A large organisation's command and daemon figures, next to fzf --filter."};
  app.add_option("--tvk", options.tvk, "The program to measure")->required();
  app.add_option("--fzf", options.fzf, "The fuzzy finder to compare with");
  app.add_option("--sizes", options.sizes, "Numbers of contexts");
  app.add_option("--runs", options.runs, "Runs of each command per round")
      ->check(CLI::PositiveNumber);
  app.add_option("--rounds", options.rounds, "Repetitions of the whole set")
      ->check(CLI::PositiveNumber);
  app.add_option("--starts", options.starts, "Daemon starts per size")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);
  return bench::report_errors([&] {
    // Inside report_errors, so a path that does not exist is reported like any other error. The
    // canonical path keeps the shell commands and the spawn independent of the working directory.
    options.tvk = fs::canonical(options.tvk);
    return run_bench(options);
  });
}
