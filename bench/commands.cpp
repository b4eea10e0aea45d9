// Start-up figures for the short-lived commands, measured with hyperfine in one run:
//   tvk --version and tvk shell-init bash next to /bin/true;
//   tvk credential-process and tvk exec -- true next to the AWS CLI reading the same credentials
//   from the daemon's endpoint (aws configure export-credentials).
//
// The world is private: a temporary HOME with a signed-in AWS session in the vault, the fake SSO
// service of the tests on 127.0.0.1 (in this process) and a daemon (`serve --foreground`) on a
// free credential port, so that the commands find their daemon current, as they do for a user.
// Prints the figures and ratios; they never make it fail.

#include "temp_dir.hpp"
#include "core/state_files.hpp"
#include "core/update_check.hpp"
#include "core/vault.hpp"
#include "fakes/fake_sso.hpp"
#include "util/process.hpp"

#include <CLI/CLI.hpp>
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

constexpr const char* kAccountId = "111111111111";
constexpr const char* kRole = "Admin";

struct Options {
  fs::path tvk;
  fs::path aws = "/usr/bin/aws";
  unsigned runs = 50;
  unsigned rounds = 3;
  // Instead of timing: each command once under callgrind, its profile written here
  // (scripts/startup-order.sh reads them).
  fs::path callgrind;
};

std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot bind on 127.0.0.1");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A signed-in home for the commands and the daemon.
struct World {
  bench::TempDir temp;
  testing::FakeSso sso;
  std::uint16_t port = unused_port();
  fs::path config_dir = temp.path / "home" / ".config" / "vorn-vantor";
  std::vector<std::string> env;
  pid_t daemon = -1;

  World() {
    const fs::path home = temp.path / "home";
    write_text(config_dir / "initialized.json", "{}\n");
    // Only AWS: the figures must not depend on whether gcloud is installed.
    write_text(config_dir / "config.toml",
               fmt::format("[providers.aws]\nport = {}\ndefault_region = \"eu-west-1\"\n\n"
                           "[providers.gcp]\nenabled = false\n",
                           port));
    sso.on(testing::sso::kAccounts, [](const testing::FakeRequest&) {
      return testing::sso::accounts_page(
          {testing::sso::account(kAccountId, "prod", "ops@example.com")}, std::nullopt);
    });
    sso.on(testing::sso::kRoles, [](const testing::FakeRequest&) {
      return testing::sso::roles_page(
          {testing::sso::role("ReadOnly", kAccountId), testing::sso::role(kRole, kAccountId)},
          std::nullopt);
    });
    sso.on(testing::sso::kCredentials, [](const testing::FakeRequest&) {
      // An hour from now, so that the daemon's cache and the AWS CLI both take it as fresh.
      const auto expires = std::chrono::system_clock::now() + 1h;
      return testing::sso::role_credentials(
          "ASIABENCHMARK0000001", std::string(40, 'S'), std::string(900, 'T'),
          std::chrono::duration_cast<std::chrono::milliseconds>(expires.time_since_epoch())
              .count());
    });
    // The daemon serves the contexts it knows from the cache.
    const std::string id = fmt::format("{}/{}", kAccountId, kRole);
    core::write_context_cache(
        config_dir, "aws",
        {plugin::Context{
            "aws",
            id,
            fmt::format("prod / {}", kRole),
            {id, "prod"},
            {},
            {{"account_id", kAccountId}, {"account_name", "prod"}, {"role_name", kRole}},
            "eu-west-1"}});
    // A user's update check answers from its one-day cache nearly always; without it, every
    // command would wait for a release query (which fails here, with no network).
    core::write_cached_version(home / ".cache" / "vorn-vantor" / "latest-version.json",
                               VANTOR_VERSION, core::unix_now());
    const auto now = plugin::now_utc();
    core::Vault(config_dir)
        .store_tokens("aws", plugin::AuthTokens{"aws",
                                                {{"access_token", "sso-access"},
                                                 {"refresh_token", "sso-refresh"},
                                                 {"client_id", "cid"},
                                                 {"client_secret", "csecret"}},
                                                now + 8h,
                                                now + 24h});

    std::map<std::string, std::string> vars = {
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"LANG", "C.UTF-8"},
        {"VORN_CLI_DISPATCHED", "1"},
        // The AWS CLI: no files of the user, no instance metadata, no pager.
        {"AWS_CONFIG_FILE", (home / "no-aws-config").string()},
        {"AWS_SHARED_CREDENTIALS_FILE", (home / "no-aws-credentials").string()},
        {"AWS_EC2_METADATA_DISABLED", "true"},
        {"AWS_PAGER", ""},
    };
    for (const auto& [name, value] : sso.endpoint_env()) {
      vars[name] = value;
    }
    for (const auto& [name, value] : vars) {
      env.push_back(name + "=" + value);
    }
  }

  ~World() {
    if (daemon > 0) {
      ::kill(daemon, SIGTERM);
      for (int i = 0; i < 50 && ::waitpid(daemon, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(100ms);
      }
      ::kill(daemon, SIGKILL);
      ::waitpid(daemon, nullptr, 0);
    }
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  std::string endpoint_url() const {
    return fmt::format("http://localhost:{}/credentials/{}/{}", port, kAccountId, kRole);
  }

  // The daemon of this home, started as `tvk` starts it; waits until it has written its pid.
  void start_daemon(const fs::path& tvk) {
    std::vector<std::string> argv = {tvk.string(), "serve", "--foreground"};
    daemon = ::fork();
    if (daemon == 0) {
      std::vector<char*> args;
      for (auto& a : argv) {
        args.push_back(a.data());
      }
      args.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : env) {
        envp.push_back(e.data());
      }
      envp.push_back(nullptr);
      ::setsid();
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      if (fs::exists(config_dir / "daemon.pid") && fs::exists(config_dir / "session-token")) {
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("the daemon did not start");
  }
};

util::ProcessResult run(const World& world, std::vector<std::string> argv,
                        std::vector<std::string> extra_env = {}) {
  util::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.env = world.env;
  spec.env->insert(spec.env->end(), extra_env.begin(), extra_env.end());
  spec.timeout = 120s;
  auto result = util::run_process(spec);
  if (!result) {
    throw std::runtime_error(
        fmt::format("cannot run {}: {}", spec.argv[0], result.error().message()));
  }
  return std::move(result.value());
}

// A figure's command line as words (its commands hold no quoted blanks).
std::vector<std::string> words_of(const std::string& command) {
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

double median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// One hyperfine run of every command; the median time of each in milliseconds, in order.
std::vector<double> hyperfine_round(const World& world, const Options& options,
                                    const std::vector<Figure>& figures,
                                    const std::vector<std::string>& extra_env) {
  const fs::path json = world.temp.path / "hyperfine.json";
  std::vector<std::string> argv = {"hyperfine",     "--shell=none",
                                   "--style",       "none",
                                   "--warmup",      "5",
                                   "--runs",        std::to_string(options.runs),
                                   "--export-json", json.string()};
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
  const auto document = nlohmann::json::parse(read_text(json));
  std::vector<double> medians;
  for (const auto& entry : document.at("results")) {
    medians.push_back(entry.at("median").get<double>() * 1000.0);
  }
  return medians;
}

std::string load_average() {
  std::string text = read_text("/proc/loadavg");
  std::istringstream in(text);
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

int run_bench(const Options& options) {
  if (!fs::exists("/usr/bin/hyperfine")) {
    std::cerr << "The benchmark needs hyperfine (Debian package hyperfine; `make bench` "
                 "installs it).\n";
    return 1;
  }
  World world;
  world.start_daemon(options.tvk);
  std::string token = read_text(world.config_dir / "session-token");
  token.erase(token.find_last_not_of(" \t\r\n") + 1);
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
    for (std::size_t i = 0; i < commands.size(); ++i) {
      std::vector<std::string> argv = {
          "valgrind", "--tool=callgrind", "--dump-instr=yes",
          fmt::format("--callgrind-out-file={}", (options.callgrind / fmt::format("profile.{}", i))
                                                     .string())};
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
    aws_version = text.substr(0, text.find(' '));
    const auto exported =
        run(world, {options.aws.string(), "configure", "export-credentials", "--format", "process"},
            aws_env);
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
      const std::string why = said.substr(said.size() > 400 ? said.size() - 400 : 0);
      notes.push_back(fmt::format(
          "AWS CLI figure skipped: {} configure export-credentials answered status {}: {}",
          options.aws.string(), exported.code_or_minus_one(), why));
      aws_version.reset();
    }
  } else {
    notes.push_back("AWS CLI figure skipped: no " + options.aws.string() +
                    " (Debian package awscli; `make bench` installs it)");
  }

  const std::string load_before = load_average();
  for (unsigned round = 1; round <= options.rounds; ++round) {
    const auto medians = hyperfine_round(world, options, figures, aws_env);
    for (std::size_t i = 0; i < figures.size() && i < medians.size(); ++i) {
      figures[i].medians_ms.push_back(medians[i]);
    }
  }
  const std::string load_after = load_average();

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
    if (&figure == true_figure || &figure == aws_figure) {
      continue;
    }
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
  try {
    options.tvk = fs::canonical(options.tvk);
    return run_bench(options);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}
