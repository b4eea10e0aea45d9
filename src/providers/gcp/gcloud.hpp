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

// `gcloud --version` started and exited with 0.
bool check_gcloud_installed();

plugin::ProviderError gcloud_not_found_error();

// A captured run (stdin on the null device): standard output as UTF-8 (invalid bytes replaced,
// not trimmed), or the classified failure.
plugin::Result<std::string> run_gcloud(const std::vector<std::string>& args);

// A run that talks to the user: standard input and error are the terminal's, standard output
// goes to our standard error (our standard output is evaluated by the shell wrapper).
plugin::Result<Done> run_gcloud_interactive(const std::vector<std::string>& args);

// The application-default access token, trimmed; RefreshTokenExpired when gcloud prints none.
plugin::Result<std::string> gcloud_print_access_token();

// The active projects.
plugin::Result<std::vector<Project>> run_gcloud_projects_list();

// The unattended application-default sign-in of the daemon (the browser opens on its own),
// killed when it is still running at the deadline.
plugin::Result<Done> run_gcloud_adc_login(std::chrono::milliseconds deadline = 180s);

// Pure parts, exposed for tests.
plugin::Result<std::vector<Project>> parse_gcloud_projects(std::string_view json);
plugin::ProviderError classify_gcloud_failure(std::string_view stderr_bytes);

namespace detail {
template <class R> boost::asio::awaitable<R> gcloud_task(boost::asio::awaitable<R> task) {
  std::string failure;
  try {
    co_return co_await std::move(task);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  co_return plugin::ProviderError::other("gcloud task failed: " + failure);
}
} // namespace detail

// Synchronous gcloud work (returning a Result) on the blocking pool. A worker that throws, or
// that is abandoned because the awaiting coroutine was cancelled (its gcloud child is killed),
// gives Other "gcloud task failed: ...".
template <class F> auto run_gcloud_blocking(F work) {
  return detail::gcloud_task(util::run_blocking(std::move(work)));
}

// gcloud_print_access_token on the blocking pool.
boost::asio::awaitable<plugin::Result<std::string>> fetch_gcloud_access_token();

} // namespace vantor::providers::gcp
