#include "support/test_env.hpp"

#include "core/update_check.hpp"
#include "util/process_table.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vantor::testing {

namespace fs = std::filesystem;

namespace {

// A process started with this test's HOME or configuration folder, found with its start time so
// that a reused process id is never signalled.
struct Started {
  pid_t pid;
  std::uint64_t start_time;
};

std::vector<Started> started_under(const fs::path& root) {
  const std::string prefix = root.string() + "/";
  std::vector<Started> found;
  for (const pid_t pid : util::find_processes("", ::geteuid())) {
    if (pid == ::getpid()) {
      continue;
    }
    const auto info = util::read_process_info(pid);
    const auto environment = util::process_environment(pid);
    if (!info || info->ended() || !environment) {
      continue;
    }
    for (const auto& entry : *environment) {
      for (const std::string_view name : {"HOME=", "XDG_CONFIG_HOME="}) {
        if (entry.starts_with(name) && entry.substr(name.size()).starts_with(prefix)) {
          found.push_back({pid, info->start_time});
        }
      }
    }
  }
  return found;
}

bool still_running(const Started& p) {
  const auto info = util::read_process_info(p.pid);
  return info && !info->ended() && info->start_time == p.start_time;
}

// Stops what the test started and did not stop itself: a daemon a command spawned in the
// background, a child of a child. SIGTERM, up to 2 s, then SIGKILL; again until none is left,
// since a process may start another while it goes.
void stop_started_under(const fs::path& root) {
  for (int sweep = 0; sweep < 5; ++sweep) {
    std::vector<Started> left = started_under(root);
    if (left.empty()) {
      return;
    }
    for (const auto& p : left) {
      ::kill(p.pid, SIGTERM);
    }
    for (int round = 0; round < 100 && !left.empty(); ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::erase_if(left, [](const Started& p) { return !still_running(p); });
    }
    for (const auto& p : left) {
      if (still_running(p)) {
        ::kill(p.pid, SIGKILL);
      }
    }
  }
}

} // namespace

TestEnv::TestEnv() {
  std::string templ = (fs::temp_directory_path() / "vantor-test-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  root_ = templ;
  home_ = root_ / "home";
  bin_dir_ = root_ / "bin";
  fs::create_directories(home_);
  fs::create_directories(bin_dir_);
  // A fresh update-check cache naming this version: the start-up check of every program a test
  // runs reads it and goes on, without asking for releases.
  write_file(update_cache_file(), core::format_cached_version({VANTOR_VERSION, *core::unix_now()}));
}

TestEnv::~TestEnv() {
  // A process left running would write here again after the folder is gone.
  stop_started_under(root_);
  // Removed also after a failure (a kept folder may hold a session token); set
  // VANTOR_KEEP_TEST_DIRS to look at the folder of a failing test.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info != nullptr && info->result()->Failed() && std::getenv("VANTOR_KEEP_TEST_DIRS")) {
    std::fprintf(stderr, "kept test folder %s\n", root_.c_str());
    return;
  }
  // A child that is ending may still write here: try again until it is gone.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::error_code ec;
    fs::remove_all(root_, ec);
    if (!fs::exists(root_, ec)) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::map<std::string, std::string> TestEnv::env() const {
  std::map<std::string, std::string> env{
      {"HOME", home_.string()},
      {"XDG_CONFIG_HOME", config_home().string()},
      {"XDG_CACHE_HOME", cache_home().string()},
      {"PATH", bin_dir_.string() + ":/usr/local/bin:/usr/bin:/bin"},
      {"LANG", "C.UTF-8"},
      {"VORN_CLI_DISPATCHED", "1"},
      // Should the cache be gone, the releases service is a closed port on this machine.
      {core::kReleasesApiUrlVariable, kNoReleasesService},
      {core::kReleasesDownloadUrlVariable, kNoReleasesService},
  };
  // Sanitizer settings pass through so children report like the test binary does.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) {
      env[name] = value;
    }
  }
  for (const auto& name : removed_) {
    env.erase(name);
  }
  for (const auto& [name, value] : extra_) {
    env[name] = value;
  }
  return env;
}

std::vector<std::string> TestEnv::envp() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : env()) {
    out.push_back(name + "=" + value);
  }
  return out;
}

fs::path TestEnv::write_file(const fs::path& relative, const std::string& content) const {
  fs::path path = relative.is_absolute() ? relative : root_ / relative;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
  return path;
}

fs::path TestEnv::write_script(const std::string& name, const std::string& body) const {
  fs::path path = write_file(bin_dir_ / name, body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return path;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path.string());
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> audit_lines(const fs::path& config_dir) {
  std::vector<std::string> lines;
  const fs::path path = config_dir / "audit.log";
  std::istringstream in(fs::exists(path) ? read_file(path) : std::string());
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line.substr(line.find('\t') + 1));
  }
  return lines;
}

unsigned file_mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw std::runtime_error("cannot stat " + path.string());
  }
  return st.st_mode & 07777;
}

std::optional<fs::path> find_shell(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const fs::path path = fs::path(dir) / name;
    if (::access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return std::nullopt;
}

} // namespace vantor::testing
