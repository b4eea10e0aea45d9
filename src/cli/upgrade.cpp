/*
 * Upgrades the running executable in place. A path inside a node_modules tree hands the work to
 * the package manager that owns it. Otherwise the highest release is found, through the gh CLI
 * first and the releases API second, and compared with the current version. The asset is then
 * downloaded beside the executable, again gh first and direct HTTP second. The download is
 * checked, renamed over the executable and the short name relinked; DownloadFile removes the
 * download on any earlier exit.
 */
#include "cli/upgrade.hpp"

#include "core/update_check.hpp"
#include "util/blocking.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/http_client.hpp"
#include "util/process.hpp"
#include "util/style.hpp"
#include "util/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <stdexcept>

namespace vantor::cli {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kMaxRedirects = 5;

// Every message of the command goes to standard error, in colour only where the rule allows.
void say(std::string_view text) { std::cerr << util::styled_for(std::cerr, text); }

std::string repository() { return std::string(core::kReleaseRepository); }

// The token for the releases API and downloads: GITHUB_TOKEN, else GH_TOKEN.
std::optional<std::string> github_token() {
  // GITHUB_TOKEN wins when both are set; a variable set to the empty text counts as unset.
  for (const char* name : {"GITHUB_TOKEN", "GH_TOKEN"}) {
    if (auto value = util::env_text(name); value && !value->empty()) {
      return value;
    }
  }
  return std::nullopt;
}

util::HttpHeaders with_token(util::HttpHeaders headers) {
  if (auto token = github_token()) {
    headers.push_back({"Authorization", "Bearer " + *token});
  }
  return headers;
}

util::HttpHeaders api_headers() {
  return {{"Accept", "application/vnd.github+json"},
          {"User-Agent", "vorn-vantor-cli"},
          {"X-GitHub-Api-Version", "2022-11-28"}};
}

util::HttpHeaders download_headers() {
  return {{"User-Agent", "vorn-vantor-cli"}, {"Accept", "application/octet-stream"}};
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One GET, following redirects (release downloads answer with one to their storage host). The
// token goes only to the address asked for, never on to where a redirect points.
boost::asio::awaitable<util::HttpResponse> get(std::string url, util::HttpHeaders headers,
                                               util::HttpLimits limits) {
  for (int redirects = 0;; ++redirects) {
    util::HttpRequest request{util::HttpMethod::Get, url, headers, {}};
    util::HttpResult result = co_await util::http_request(std::move(request), limits);
    // Transport failures become exceptions; HTTP error statuses are returned for the caller to
    // judge.
    if (!result) {
      throw std::runtime_error(result.error().message);
    }
    util::HttpResponse response = std::move(result.value());
    const auto location = response.header("Location");
    // With kMaxRedirects 5, redirecting responses to requests 0 to 4 are followed, and the sixth
    // response is returned whatever its status; a 3xx reaching a caller fails the listing or the
    // download.
    if (!is_redirect(response.status) || !location || redirects == kMaxRedirects) {
      co_return response;
    }
    const auto next = core::redirect_target(url, *location);
    // A Location that core::redirect_target cannot resolve ends the chain with the redirect
    // response itself.
    if (!next) {
      co_return response;
    }
    url = *next;
    // Dropping Authorization after the first hop keeps the token away from the storage host and
    // any later address.
    std::erase_if(headers, [](const util::HttpHeader& h) { return h.name == "Authorization"; });
  }
}

boost::asio::awaitable<int> upgrade_via_package_manager(const PackageManager& manager) {
  say(fmt::format("\x1b[36m▸\x1b[0m {0} install detected — upgrading via {0}\n", manager.name));
  util::ProcessSpec spec;
  spec.argv.push_back(manager.name);
  spec.argv.insert(spec.argv.end(), manager.args.begin(), manager.args.end());
  spec.stdin_mode = util::Input::Inherit;
  spec.stdout_mode = util::Output::Inherit;
  spec.stderr_mode = util::Output::Inherit;
  const util::RunResult run = co_await util::run_process_async(std::move(spec));
  // `!run` means the process could not be started; a started process that exits unsuccessfully is
  // the second case, with its own message.
  if (!run) {
    say(fmt::format("\x1b[31merror:\x1b[0m could not run {} ({}). Upgrade manually: {}\n",
                    manager.name, run.error().message(), manager.command_line()));
    co_return 1;
  }
  if (!run->succeeded()) {
    say(fmt::format("\x1b[31merror:\x1b[0m `{}` failed\n", manager.command_line()));
    co_return 1;
  }
  say(fmt::format("\x1b[32m✓\x1b[0m upgraded to the latest @vorn-dev/vantor via {}\n",
                  manager.name));
  co_return 0;
}

boost::asio::awaitable<std::optional<core::Release>> release_from_gh() {
  util::ProcessSpec spec;
  spec.argv = {"gh", "release", "list", "-R", repository(), "--json", "tagName", "-L", "50"};
  spec.stdin_mode = util::Input::Inherit;
  spec.stdout_mode = util::Output::Capture;
  // Standard error is discarded: when gh is missing or fails, the caller falls back to the API
  // quietly.
  spec.stderr_mode = util::Output::Null;
  const util::RunResult run = co_await util::run_process_async(std::move(spec));
  // Only valid UTF-8 output is parsed; parsing does not throw, so malformed JSON is passed on as a
  // discarded value.
  if (!run || !run->succeeded() || !util::is_valid_utf8(run->out)) {
    co_return std::nullopt;
  }
  co_return core::highest_gh_release(
      nlohmann::json::parse(run->out, nullptr, /*allow_exceptions=*/false));
}

// Nothing (after the warning) when no release is found.
boost::asio::awaitable<std::optional<core::Release>> find_latest_release() {
  if (auto release = co_await release_from_gh()) {
    co_return release;
  }
  const std::string url = core::releases_list_url(
      core::releases_base_url(core::kReleasesApiUrlVariable, core::kDefaultReleasesApiUrl), 20);
  util::HttpHeaders headers = with_token(api_headers());
  const util::HttpLimits limits{};
  const util::HttpResponse response = co_await get(url, std::move(headers), limits);
  std::optional<core::Release> release;
  // A non-2xx answer leaves no release and ends in the warning, while a 2xx body that is not a
  // JSON array throws.
  if (response.status >= 200 && response.status < 300) {
    const auto releases = nlohmann::json::parse(response.body, nullptr, false);
    if (!releases.is_array()) {
      throw std::runtime_error("the releases listing is not a JSON array");
    }
    release = core::highest_api_release(releases);
  }
  if (!release) {
    say("\x1b[33mwarning:\x1b[0m no releases found\n");
  }
  co_return release;
}

boost::asio::awaitable<void> download_release_asset(const core::Release& release,
                                                    const fs::path& download) {
  util::ProcessSpec spec;
  spec.argv = {"gh", "release",         "download", release.tag,
               "-R", repository(),      "-p",       std::string(core::kReleaseAssetName),
               "-O", download.string(), "--clobber"};
  spec.stdin_mode = util::Input::Inherit;
  spec.stdout_mode = util::Output::Inherit;
  spec.stderr_mode = util::Output::Null;
  const util::RunResult run = co_await util::run_process_async(std::move(spec));
  if (run && run->succeeded()) {
    co_return;
  }
  // Without an asset address on the release there is no fallback, so gh's failure ends the
  // upgrade.
  if (!release.download_url) {
    throw std::runtime_error("no download URL available and gh CLI failed");
  }
  util::HttpLimits limits;
  limits.connect_timeout = 30s;
  limits.total_timeout = 30min;
  // 512 × 1024 × 1024 = 536,870,912 bytes is the largest accepted body, and the whole download
  // must finish within 30 minutes.
  limits.max_body_bytes = std::size_t{512} * 1024 * 1024;
  util::HttpHeaders headers = with_token(download_headers());
  const util::HttpResponse response =
      co_await get(*release.download_url, std::move(headers), limits);
  if (response.status < 200 || response.status >= 300) {
    throw std::runtime_error(fmt::format("download failed: HTTP {}", response.status));
  }
  // The body is written atomically with private permissions, so a partial write never sits at the
  // path that is later renamed over the executable.
  util::write_file_atomic(download, response.body, util::FileMode::Private);
}

// Removes the download unless it was put in place.
class DownloadFile {
public:
  explicit DownloadFile(fs::path path) : path_(std::move(path)) {}
  // Removal is skipped once kept() has cleared the path; errors go to `ec` and are ignored, so the
  // destructor never throws.
  ~DownloadFile() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;
  const fs::path& path() const { return path_; }
  void kept() { path_.clear(); }

private:
  fs::path path_;
};

// The short name beside the executable, unless the executable itself carries it.
void relink_short_name(const fs::path& executable) {
  // For /opt/v/vorn-vantor the link is /opt/v/tvk pointing at it; an executable already named tvk
  // needs no link.
  const fs::path link = executable.parent_path() / "tvk";
  if (executable.filename() == "tvk") {
    return;
  }
  std::error_code ec;
  // An old tvk entry is removed first because create_symlink fails when the name exists; both
  // errors are ignored and leave the upgrade successful.
  fs::remove(link, ec);
  fs::create_symlink(executable, link, ec);
}

} // namespace

std::string PackageManager::command_line() const {
  std::string line = name;
  for (const auto& arg : args) {
    line += " " + arg;
  }
  return line;
}

std::optional<PackageManager> package_manager_for(const fs::path& executable) {
  bool node_modules = false;
  bool bun = false;
  bool pnpm = false;
  // Components are compared whole: /home/u/.bun/install/global/node_modules/x/bin gives bun, then
  // pnpm is checked, then npm; a path with .bun but no node_modules component gives no manager.
  for (const auto& component : executable) {
    node_modules = node_modules || component == "node_modules";
    bun = bun || component == ".bun";
    pnpm = pnpm || component == ".pnpm" || component == "pnpm";
  }
  if (!node_modules) {
    return std::nullopt;
  }
  const std::string package = "@vorn-dev/vantor@latest";
  if (bun) {
    return PackageManager{"bun", {"add", "-g", package}};
  }
  if (pnpm) {
    return PackageManager{"pnpm", {"add", "-g", package}};
  }
  return PackageManager{"npm", {"install", "-g", package}};
}

boost::asio::awaitable<int> run_upgrade(const UpgradeArgs&, CommandContext&) {
  say(fmt::format("\x1b[36m▸\x1b[0m current version: {}\n", core::kCurrentVersion));
  const std::optional<fs::path> found = util::running_executable();
  if (!found) {
    throw std::runtime_error("Cannot find the running executable in /proc/self/exe");
  }
  const fs::path& executable = *found;
  say(fmt::format("\x1b[36m▸\x1b[0m installed at: {}\n", executable.string()));
  if (auto manager = package_manager_for(executable)) {
    co_return co_await upgrade_via_package_manager(*manager);
  }

  say("\x1b[36m▸\x1b[0m checking for updates...\n");
  const auto release = co_await find_latest_release();
  if (!release) {
    co_return 1;
  }
  say(fmt::format("\x1b[36m▸\x1b[0m latest version: {}\n", release->version));
  // Only a strictly higher release is installed; an equal or lower one reports up to date.
  if (core::compare_with_current_version(release->version) != std::strong_ordering::greater) {
    say("\x1b[32m✓\x1b[0m already up to date\n");
    co_return 0;
  }

  const fs::path dir = executable.parent_path();
  std::optional<DownloadFile> download;
  try {
    download.emplace(core::create_download_file(executable));
  } catch (const util::FileWriteError& e) {
    const int error = e.code().value();
    // Only permission and read-only file-system errors get the sudo hint and exit 1; any other
    // write error propagates.
    if (error != EACCES && error != EPERM && error != EROFS) {
      throw;
    }
    say(fmt::format("\x1b[31merror:\x1b[0m no write permission to {} — try with sudo\n",
                    dir.string()));
    co_return 1;
  }
  say(fmt::format("\x1b[36m▸\x1b[0m downloading v{}...\n", release->version));
  co_await download_release_asset(*release, download->path());
  try {
    // The download is checked against the expected version before anything replaces the
    // executable; the check's error stays nested inside the outer message.
    core::check_downloaded_program(download->path(), release->version);
  } catch (const std::exception&) {
    std::throw_with_nested(
        std::runtime_error(fmt::format("the download of v{} was not installed", release->version)));
  }
  // rename replaces the executable in one step. If it throws, `download` still holds its path and
  // the destructor removes the file, which is why kept() comes only after it.
  fs::rename(download->path(), executable);
  download->kept();
  relink_short_name(executable);
  say(fmt::format("\x1b[32m✓\x1b[0m updated to v{}\n", release->version));
  co_return 0;
}

} // namespace vantor::cli
