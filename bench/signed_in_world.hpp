// A signed-in user's world for the command benchmarks: a temporary HOME with an AWS session
// in the vault, the fake SSO service of the tests on 127.0.0.1 (in this process) and, when
// asked, a daemon (`serve --foreground`) on a free credential port, so that the commands find
// their daemon current, as they do for a user.
#pragma once

#include "core/state_files.hpp"
#include "core/update_check.hpp"
#include "core/vault.hpp"
#include "fakes/fake_sso.hpp"
#include "median.hpp"
#include "temp_dir.hpp"
#include "util/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantor::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAccountId = "111111111111";
constexpr const char* kRole = "Admin";

inline std::uint16_t unused_port() {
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

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

inline std::string read_text(const fs::path& path) {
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

inline util::ProcessResult run(const World& world, std::vector<std::string> argv,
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

// A benchmark's body; an exception is reported as "Error: " and its message, and status 1.
template <class Body> int report_errors(Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}

} // namespace vantor::bench
