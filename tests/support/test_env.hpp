// A private temporary HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME for one test. The folder is
// removed when the test ends, also when it fails (VANTOR_KEEP_TEST_DIRS keeps a failing one).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantor::testing {

// Where the releases service is unless a test sets its own: a port nothing listens on.
inline constexpr const char* kNoReleasesService = "http://127.0.0.1:1";

class TestEnv {
public:
  TestEnv();
  ~TestEnv();
  TestEnv(const TestEnv&) = delete;
  TestEnv& operator=(const TestEnv&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path config_home() const { return home_ / ".config"; }
  std::filesystem::path cache_home() const { return home_ / ".cache"; }
  // The system's own configuration directory under this HOME.
  std::filesystem::path config_dir() const { return config_home() / "vorn-vantor"; }
  // The update check's cache, written fresh (this version, checked now) for every TestEnv.
  std::filesystem::path update_cache_file() const {
    return cache_home() / "vorn-vantor" / "latest-version.json";
  }
  // A folder put first on PATH for fake programs.
  const std::filesystem::path& bin_dir() const { return bin_dir_; }

  // The environment a child of the test gets: HOME, XDG_*, PATH (bin_dir first, then the
  // system folders), LANG and whatever was set with set().
  std::map<std::string, std::string> env() const;
  std::vector<std::string> envp() const;
  void set(const std::string& name, const std::string& value) { extra_[name] = value; }
  void unset(const std::string& name) {
    extra_.erase(name);
    removed_.push_back(name);
  }

  // Writes a file (parents created) and returns its path.
  std::filesystem::path write_file(const std::filesystem::path& relative,
                                   const std::string& content) const;
  // Writes an executable script into bin_dir.
  std::filesystem::path write_script(const std::string& name, const std::string& body) const;

private:
  std::filesystem::path root_;
  std::filesystem::path home_;
  std::filesystem::path bin_dir_;
  std::map<std::string, std::string> extra_;
  std::vector<std::string> removed_;
};

std::string read_file(const std::filesystem::path& path);
// The lines of the audit log in a configuration directory without their time stamps; none
// when there is no log yet.
std::vector<std::string> audit_lines(const std::filesystem::path& config_dir);
// A shell (bash, zsh, fish) installed in one of the system folders; none when it is missing.
std::optional<std::filesystem::path> find_shell(const std::string& name);
// Permission bits of a file, e.g. 0600.
unsigned file_mode(const std::filesystem::path& path);

} // namespace vantor::testing
