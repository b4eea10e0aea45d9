// Opens an address in the user's web browser through the desktop's launcher programs.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vantor::util {

struct BrowserError {
  std::string message;
  bool operator==(const BrowserError&) const = default;
};

struct BrowserOptions {
  // The launchers' whole environment ("NAME=value"); its PATH finds them. Unset means ours.
  std::optional<std::vector<std::string>> env = {};
  // Whether to try the Windows Subsystem for Linux launcher first; unset means detect.
  std::optional<bool> wsl = {};
};

// The launcher command lines to try, in order, without the address.
std::vector<std::vector<std::string>> browser_launchers(bool wsl);

// True under the Windows Subsystem for Linux (the kernel names Microsoft) outside a Docker
// container.
bool running_under_wsl();

// Tries the launchers in order, each with the address as its last argument, standard streams on
// the null device, waited for. The first one that starts decides: exit status 0 is success,
// anything else the error "Launcher \"prog\" \"arg\" failed with {wait status}". Launchers that
// cannot be started are skipped; when none starts, the error of the last one comes back.
std::optional<BrowserError> open_in_browser(const std::string& url,
                                            const BrowserOptions& options = {});

} // namespace vantor::util
