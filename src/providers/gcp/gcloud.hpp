// The one place where the outside `gcloud` program is started: its argument lists, how its
// output is read and how its failures become ProviderErrors.
#pragma once

#include "plugin/mod.hpp"
#include "util/blocking.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantor::providers::gcp {

using namespace std::chrono_literals;

// One element of `gcloud projects list --format=json`.
struct Project {
  std::string project_id;
  std::string name;           // empty when absent
  std::string project_number; // empty when absent
  std::map<std::string, std::string> labels;

  bool operator==(const Project&) const = default;
};

// "Nothing" for operations that only succeed or fail.
using Done = std::monostate;

// Argument lists after "gcloud".
std::vector<std::string> gcloud_login_args();          // auth login
std::vector<std::string> gcloud_adc_login_args();      // auth application-default login
std::vector<std::string> gcloud_active_account_args(); // auth list (active account)
std::vector<std::string> gcloud_set_project_args(std::string project_id); // config set project

// How long a run of gcloud that nobody answers on a terminal may take before it is stopped;
// the provider's setting `gcloud_timeout_seconds` replaces it.
inline constexpr std::chrono::milliseconds kGcloudTimeLimit = 60s;
inline constexpr std::string_view kGcloudTimeoutSetting = "gcloud_timeout_seconds";

// `gcloud --version` started and exited with 0.
bool check_gcloud_installed(std::chrono::milliseconds limit = kGcloudTimeLimit);
// The same check as an error to report: the not-found text, or the time-out.
plugin::Result<Done> require_gcloud(std::chrono::milliseconds limit = kGcloudTimeLimit);

plugin::ProviderError gcloud_not_found_error();

// A captured run (stdin on the null device): standard output as UTF-8 (invalid bytes replaced,
// not trimmed), or the classified failure. Every run but the interactive ones is stopped after
// `limit` (a NetworkError that names the command), and runs in a process group of its own that
// ends with this process, however it ends.
plugin::Result<std::string> run_gcloud(const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit = kGcloudTimeLimit);

// A run that talks to the user: standard input and error are the terminal's, standard output
// goes to our standard error (our standard output is evaluated by the shell wrapper).
plugin::Result<Done> run_gcloud_interactive(const std::vector<std::string>& args);

// The application-default access token, trimmed; RefreshTokenExpired when gcloud prints none.
plugin::Result<std::string>
gcloud_print_access_token(std::chrono::milliseconds limit = kGcloudTimeLimit);

// The active projects.
plugin::Result<std::vector<Project>>
run_gcloud_projects_list(std::chrono::milliseconds limit = kGcloudTimeLimit);

// The unattended application-default sign-in of the daemon (the browser opens on its own),
// killed when it is still running at the deadline; its presence check has `limit`.
inline constexpr std::chrono::milliseconds kAdcLoginDeadline = 180s;
plugin::Result<Done> run_gcloud_adc_login(std::chrono::milliseconds deadline = kAdcLoginDeadline,
                                          std::chrono::milliseconds limit = kGcloudTimeLimit);

// Pure parts, exposed for tests.
plugin::Result<std::vector<Project>> parse_gcloud_projects(std::string_view json);
// An outage (connection, name resolution, time-out) first, then a refused sign-in, then other
// network trouble; anything else is Other with the trimmed text.
plugin::ProviderError classify_gcloud_failure(std::string_view stderr_bytes);

namespace detail {
// Awaits blocking-pool work; a worker that throws (or was abandoned) becomes `make_error` of
// `prefix` and the reason. A function pointer, not a closure: closures passed by value into
// coroutines are miscompiled by g++ 12.
template <class R>
boost::asio::awaitable<R> guarded_task(boost::asio::awaitable<R> task,
                                       plugin::ProviderError (*make_error)(std::string),
                                       const char* prefix) {
  std::string failure;
  try {
    co_return co_await std::move(task);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  co_return make_error(prefix + failure);
}
} // namespace detail

// Synchronous gcloud work (returning a Result) on the blocking pool. A worker that throws, or
// that is abandoned because the awaiting coroutine was cancelled (its gcloud child is killed),
// gives Other "gcloud task failed: ...".
template <class F> auto run_gcloud_blocking(F work) {
  return detail::guarded_task(util::run_blocking(std::move(work)), &plugin::ProviderError::other,
                              "gcloud task failed: ");
}

// gcloud_print_access_token on the blocking pool.
boost::asio::awaitable<plugin::Result<std::string>>
fetch_gcloud_access_token(std::chrono::milliseconds limit = kGcloudTimeLimit);

} // namespace vantor::providers::gcp
