/*
 * Opens an address by running desktop launchers in turn until one starts, with the WSL launcher
 * first when the kernel names Microsoft. Each launcher runs with no standard streams and a
 * 60-second time-out, and a failure becomes a message with a waitpid-style status.
 */
#include "util/browser.hpp"

#include "util/fs.hpp"
#include "util/process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace vantor::util {

namespace {

// A launcher hands the address to the desktop and returns; one that hangs must not hold up a
// sign-in for ever.
constexpr std::chrono::seconds kLauncherTimeout{60};

// A missing or unreadable file counts as no mention, and the match ignores case.
bool mentions_microsoft(const std::filesystem::path& path) {
  std::optional<std::string> text;
  try {
    text = read_file_if_exists(path);
  } catch (const FileReadError&) {
    return false;
  }
  if (!text) {
    return false;
  }
  std::string lower = *text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("microsoft") != std::string::npos;
}

// Each argument is wrapped in double quotes, with quotes and backslashes escaped: a"b becomes
// "a\"b".
std::string quoted_command(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& arg : argv) {
    if (!out.empty()) {
      out += ' ';
    }
    out += '"';
    for (char c : arg) {
      if (c == '"' || c == '\\') {
        out += '\\';
      }
      out += c;
    }
    out += '"';
  }
  return out;
}

// The status as waitpid() reports it.
int raw_wait_status(const ProcessResult& result) {
  // An exit code sits in the second byte, so exit 3 gives 768. A signal sits in the low seven
  // bits.
  if (result.exit_code) {
    return (*result.exit_code & 0xff) << 8;
  }
  return result.term_signal.value_or(0) & 0x7f;
}

} // namespace

std::vector<std::vector<std::string>> browser_launchers(bool wsl) {
  std::vector<std::vector<std::string>> launchers;
  if (wsl) {
    launchers.push_back({"wslview"});
  }
  launchers.push_back({"xdg-open"});
  launchers.push_back({"gio", "open"});
  launchers.push_back({"gnome-open"});
  launchers.push_back({"kde-open"});
  return launchers;
}

bool running_under_wsl() {
  std::error_code ec;
  if (std::filesystem::exists("/.dockerenv", ec)) {
    return false;
  }
  return mentions_microsoft("/proc/sys/kernel/osrelease") || mentions_microsoft("/proc/version");
}

std::optional<BrowserError> open_in_browser(const std::string& url, const BrowserOptions& options) {
  const bool wsl = options.wsl ? *options.wsl : running_under_wsl();
  std::optional<BrowserError> last;
  for (auto argv : browser_launchers(wsl)) {
    argv.push_back(url);
    ProcessSpec spec;
    spec.argv = argv;
    spec.env = options.env;
    spec.stdin_mode = Input::Null;
    spec.stdout_mode = Output::Null;
    spec.stderr_mode = Output::Null;
    spec.timeout = kLauncherTimeout;
    const RunResult run = run_process(spec);
    // A launcher that could not be started is remembered as the last error, and the next one is
    // tried.
    if (!run) {
      last = BrowserError{fmt::format("{}: {}", argv.front(), run.error().message())};
      continue;
    }
    if (run->succeeded()) {
      return std::nullopt;
    }
    // A launcher that started but failed or timed out decides the result without the rest being
    // tried.
    return BrowserError{fmt::format("Launcher {} failed with {}", quoted_command(argv),
                                    run->timed_out ? std::string("a time-out")
                                                   : std::to_string(raw_wait_status(run.value())))};
  }
  return last;
}

} // namespace vantor::util
