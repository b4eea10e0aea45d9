/*
 * Runs at start-up to learn the newest release and, when it shares this program's major version,
 * to install it and run the same command line again in it. The newest version comes from a small
 * JSON cache file while it is under a day old; otherwise curl fetches the releases listing on a
 * worker thread and the answer (or the failure) is written back. A newer release is either
 * announced or downloaded into a fresh file beside the running executable, checked as a native ELF
 * program that prints the expected --version line, renamed over the executable, and started by
 * execve with a marker variable. A failed download is recorded in the cache so later runs that day
 * only warn.
 */
#include "core/update_check.hpp"

#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/http_client.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/style.hpp"
#include "util/unicode.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <elf.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vantor::core {

namespace fs = std::filesystem;
namespace log = util::log;
namespace urls = boost::urls;
using namespace std::chrono_literals;

namespace {

// Used as the process timeout for the listing fetch; the curl arguments carry a matching
// "--max-time 3".
constexpr std::chrono::milliseconds kFetchLimit = 3s;
// Matches the "--max-time 30" given to curl for the download.
constexpr std::chrono::milliseconds kDownloadLimit = 30s;
// How long the downloaded program gets to answer --version before the check throws.
constexpr std::chrono::milliseconds kVersionCheckLimit = 10s;

// The whole text must be unsigned decimal digits: "12" gives 12, while "1a", "+1", " 1", an empty
// text or a value past the uint64 range give nothing.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return value;
}

// Gives the version part of a prefixed tag under `key`, e.g. the release tag prefix followed by
// "1.4.2" gives "1.4.2"; a non-object element, a missing or non-string key, or a tag without the
// prefix gives nothing.
std::optional<std::string> release_version(const nlohmann::json& element, const char* key) {
  if (!element.is_object()) {
    return std::nullopt;
  }
  const auto found = element.find(key);
  if (found == element.end() || !found->is_string()) {
    return std::nullopt;
  }
  const auto& tag = found->get_ref<const std::string&>();
  if (!is_release_tag(tag)) {
    return std::nullopt;
  }
  return tag.substr(kReleaseTagPrefix.size());
}

// The element with the highest release version under `key`; the later one among equals.
const nlohmann::json* highest_element(const nlohmann::json& list, const char* key) {
  if (!list.is_array()) {
    return nullptr;
  }
  // Stays null when no element carries a release tag; the ">= 0" lets a later equal version win,
  // so "1.2" then "1.2.0" picks the second.
  const nlohmann::json* best = nullptr;
  std::string best_version;
  for (const auto& element : list) {
    const auto version = release_version(element, key);
    if (version && (best == nullptr || compare_versions(*version, best_version) >= 0)) {
      best = &element;
      best_version = *version;
    }
  }
  return best;
}

// An exit code is reported before a signal; "unknown" when the result holds neither.
std::string status_text(const util::ProcessResult& result) {
  if (result.exit_code) {
    return fmt::format("exit status: {}", *result.exit_code);
  }
  if (result.term_signal) {
    return fmt::format("signal: {}", *result.term_signal);
  }
  return "unknown";
}

// curl with `options`, speaking only the protocol of `url` (plain http is left only to loopback
// overrides) and following redirects to https only; killed at `limit`.
util::RunResult run_curl(std::vector<std::string> options, const std::string& url,
                         util::Output stdout_mode, std::chrono::milliseconds limit) {
  // The fixed flags come first, then the caller's options, and the address last; stderr is
  // discarded so curl's error text never reaches the user, and stdin is closed.
  util::ProcessSpec spec;
  spec.argv = {"curl",          "-fsSL", "--proto", url.starts_with("http:") ? "=http" : "=https",
               "--proto-redir", "=https"};
  spec.argv.insert(spec.argv.end(), options.begin(), options.end());
  spec.argv.push_back(url);
  spec.stdin_mode = util::Input::Null;
  spec.stdout_mode = stdout_mode;
  spec.stderr_mode = util::Output::Null;
  spec.timeout = limit;
  return util::run_process(spec);
}

// Copies the current environment without any entry for `name` and appends one "name=value", so
// setting FOO to "1" over an existing "FOO=a" leaves exactly one "FOO=1"; a null environ yields
// just that entry.
std::vector<std::string> environment_with(const char* name, const std::string& value) {
  const std::string prefix = std::string(name) + "=";
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(prefix)) {
      entries.emplace_back(*entry);
    }
  }
  entries.push_back(prefix + value);
  return entries;
}

// What a downloaded program printed, fit to quote in a message.
std::string quoted_output(std::string_view out) {
  // Only the first line is kept; output that is empty, over 100 characters or holds any byte
  // outside printable ASCII is replaced by a placeholder, so "vorn-vantor 1.2.3\n" is quoted as
  // "\"vorn-vantor 1.2.3\"" but binary output is never echoed.
  out = out.substr(0, out.find('\n'));
  const bool printable = std::all_of(out.begin(), out.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
  if (out.empty() || out.size() > 100 || !printable) {
    return "no readable version";
  }
  return fmt::format("\"{}\"", out);
}

// `version` is empty both when the fetcher returned nothing and when it failed; `failed` tells the
// two apart.
struct FetchOutcome {
  std::optional<std::string> version;
  bool failed = false; // the fetch threw, or its thread could not start
};

// The caller still waits: the thread is joined at once, so capturing `outcome` by reference is
// sound. Exceptions from the fetcher are caught inside the thread, since one escaping a thread
// function ends the process; a thread that cannot start throws std::system_error from the
// constructor.
FetchOutcome fetch_on_thread(const ReleaseFetcher& fetch) {
  FetchOutcome outcome;
  try {
    std::thread worker([&] {
      try {
        outcome.version = fetch();
      } catch (...) {
        outcome.failed = true;
      }
    });
    worker.join();
  } catch (const std::system_error& e) {
    log::debug(kUpdateLogTarget, "update check: cannot start fetch thread: {}", e.what());
    outcome.failed = true;
  }
  return outcome;
}

// A missing file, an unreadable one and malformed text all give nothing, so a broken cache behaves
// like no cache.
std::optional<CachedVersion> read_cached_version(const fs::path& cache) {
  try {
    const auto text = util::read_file_if_exists(cache);
    return text ? parse_cached_version(*text) : std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Uses the error_code overload so a missing file or a failed removal is ignored rather than
// thrown.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Always returns nothing, meaning the command goes on in this process after the warning.
std::optional<int> fallback_notice(std::string_view version, std::ostream& err) {
  err << util::styled_for(
      err, fmt::format("\x1b[33mwarning:\x1b[0m vorn-vantor v{} available — run `tvk upgrade` to "
                       "update\n",
                       version));
  return std::nullopt;
}

// Replaces this process by the program now at `executable`, with the same arguments and
// environment; returns only when that failed.
int reexec_after_upgrade(const fs::path& executable, const std::vector<std::string>& args,
                         std::ostream& err) {
  // The marker variable makes the new process skip its own update check. The pointers point into
  // `args` and `env`, which outlive the execve call; execve takes non-const pointers, hence the
  // const_cast.
  std::vector<std::string> env = environment_with(kUpgradedVariable, "1");
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  for (auto& entry : env) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  // Buffered output must be written before execve replaces the process image, or it would be lost.
  std::cout.flush();
  err.flush();
  ::execve(executable.c_str(), argv.data(), envp.data());
  // Read right away, before the formatting and stream calls below can overwrite errno.
  const int error = errno;
  err << util::styled_for(
      err, fmt::format("\x1b[33mwarning:\x1b[0m failed to re-exec after upgrade: {}\n",
                       std::strerror(error)));
  return 1;
}

// Steps in order: find the executable, create the download file beside it, build the address,
// download with curl, check the program, rename it over the executable, update the cache, re-exec.
// Each failure after the file exists goes through `give_up`, which deletes it. Returns nothing
// when the command should go on here; on success it returns only if execve failed, with status 1.
std::optional<int> auto_upgrade(const std::string& version, const fs::path& cache,
                                const std::vector<std::string>& args, std::ostream& err) {
  err << util::styled_for(err, fmt::format("\x1b[36m▸\x1b[0m updating vorn-vantor v{} → v{}...\n",
                                           kCurrentVersion, version));
  const std::optional<fs::path> found = util::running_executable();
  if (!found) {
    log::debug(kUpdateLogTarget, "auto-upgrade: cannot resolve exe path");
    return fallback_notice(version, err);
  }
  const fs::path& executable = *found;
  // A bare file name has an empty parent, and then there is no directory to place the download in.
  const fs::path dir = executable.parent_path();
  if (dir.empty()) {
    return fallback_notice(version, err);
  }
  // Creating the download's file is the write test: it needs what the rename needs.
  fs::path download;
  try {
    download = create_download_file(executable);
  } catch (const std::exception&) {
    log::debug(kUpdateLogTarget, "auto-upgrade: no write permission to {}", dir.string());
    return fallback_notice(version, err);
  }
  // Captures `download` by reference, so it is used only after the file was created.
  const auto give_up = [&] {
    remove_quietly(download);
    return fallback_notice(version, err);
  };

  std::string url;
  try {
    url = release_asset_url(
        releases_base_url(kReleasesDownloadUrlVariable, kDefaultReleasesDownloadUrl), version);
  } catch (const std::exception& e) {
    log::debug(kUpdateLogTarget, "auto-upgrade: {}", e.what());
    return give_up();
  }
  // Our standard output belongs to the command (the shell wrapper and SDKs read it).
  const util::RunResult run = run_curl({"--max-time", "30", "-o", download.string()}, url,
                                       util::Output::Null, kDownloadLimit);
  // An empty result means curl could not be started at all, as opposed to running and failing.
  if (!run) {
    log::debug(kUpdateLogTarget, "auto-upgrade: curl not available: {}", run.error().message());
    return give_up();
  }
  // A timeout also counts as not succeeded; it is only told apart here for the log text.
  if (!run->succeeded()) {
    log::debug(kUpdateLogTarget, "auto-upgrade: curl download failed with status {}",
               run->timed_out ? "timed out" : status_text(run.value()));
    return give_up();
  }
  try {
    // Runs before the rename, so a truncated or wrong download never replaces the executable.
    check_downloaded_program(download, version);
  } catch (const std::exception& e) {
    log::debug(kUpdateLogTarget, "auto-upgrade: {}", e.what());
    return give_up();
  }
  std::error_code ec;
  // The rename replaces the executable's directory entry; the running process keeps the image it
  // already has. It fails when the two paths are not on one filesystem, which placing the download
  // beside the executable avoids.
  fs::rename(download, executable, ec);
  if (ec) {
    log::debug(kUpdateLogTarget, "auto-upgrade: rename failed");
    return give_up();
  }
  err << util::styled_for(err, fmt::format("\x1b[32m✓\x1b[0m updated to v{}\n", version));
  // Records the installed version as checked now, so the new program finds a fresh cache naming
  // its own version; with no usable clock the time becomes 0.
  write_cached_version(cache, version, unix_now());
  return reexec_after_upgrade(executable, args, err);
}

} // namespace

// ---- Versions and release tags --------------------------------------------------------------

std::vector<std::uint64_t> parse_version(std::string_view text) {
  // Splits at every dot and always yields at least one part: "1.10.x" gives [1, 10, 0], "" gives
  // [0], and "1.2.3-beta" gives [1, 2, 0].
  std::vector<std::uint64_t> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(parse_number(text.substr(0, dot)).value_or(0));
    if (dot == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto left = parse_version(a);
  const auto right = parse_version(b);
  // The shorter list is padded with zeros, so "1.2" equals "1.2.0", and parts compare as numbers,
  // so "1.10" is greater than "1.9".
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    const std::uint64_t l = i < left.size() ? left[i] : 0;
    const std::uint64_t r = i < right.size() ? right[i] : 0;
    if (l != r) {
      return l <=> r;
    }
  }
  return std::strong_ordering::equal;
}

std::strong_ordering compare_with_current_version(std::string_view version) {
  return compare_versions(version, kCurrentVersion);
}

// Only the prefix is tested; the text after it may be anything, including empty.
bool is_release_tag(std::string_view tag) { return tag.starts_with(kReleaseTagPrefix); }

// Takes the first qualifying element in listing order, not the highest version; elements without a
// release tag are skipped, and a non-array gives nothing.
std::optional<std::string> first_release_version(const nlohmann::json& releases) {
  if (!releases.is_array()) {
    return std::nullopt;
  }
  for (const auto& element : releases) {
    if (auto version = release_version(element, "tag_name")) {
      return version;
    }
  }
  return std::nullopt;
}

// Returns the whole tag text, neither checking nor stripping the release prefix.
std::optional<std::string> gh_tag_name(const nlohmann::json& element) {
  if (!element.is_object()) {
    return std::nullopt;
  }
  const auto found = element.find("tagName");
  if (found == element.end() || !found->is_string()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

// The dereference holds because highest_element only picks elements whose "tagName" is a string
// release tag.
std::optional<Release> highest_gh_release(const nlohmann::json& list) {
  const nlohmann::json* best = highest_element(list, "tagName");
  if (best == nullptr) {
    return std::nullopt;
  }
  const std::string tag = *gh_tag_name(*best);
  return Release{tag, tag.substr(kReleaseTagPrefix.size()), std::nullopt};
}

// Indexing "tag_name" is sound for the same reason: the chosen element was found to hold it as a
// string release tag.
std::optional<Release> highest_api_release(const nlohmann::json& releases) {
  const nlohmann::json* best = highest_element(releases, "tag_name");
  if (best == nullptr) {
    return std::nullopt;
  }
  const std::string tag = (*best)["tag_name"].get<std::string>();
  Release release{tag, tag.substr(kReleaseTagPrefix.size()), std::nullopt};
  const auto assets = best->find("assets");
  if (assets != best->end() && assets->is_array()) {
    for (const auto& asset : *assets) {
      // A missing name yields a JSON null, which never equals the asset name. The loop stops at
      // the first matching asset even when it has no usable address, leaving download_url empty.
      if (asset.is_object() && asset.value("name", nlohmann::json()) == kReleaseAssetName) {
        const auto url = asset.find("browser_download_url");
        if (url != asset.end() && url->is_string()) {
          release.download_url = url->get<std::string>();
        }
        break;
      }
    }
  }
  return release;
}

// ---- Addresses --------------------------------------------------------------------------------

std::optional<std::string> usable_base_url(std::string_view value) {
  // Surrounding ASCII whitespace is trimmed and the trimmed text is returned unchanged; it must
  // parse as an absolute address with a non-empty host. Plain http to a non-loopback host, or any
  // other scheme, is refused.
  value = util::trim_ascii(value);
  const auto parsed = urls::parse_absolute_uri(value);
  if (!parsed || !parsed->has_authority() || parsed->host_address().empty()) {
    return std::nullopt;
  }
  const bool https = parsed->scheme_id() == urls::scheme::https;
  const bool loopback_http =
      parsed->scheme_id() == urls::scheme::http && util::is_loopback_host(parsed->host_address());
  if (!https && !loopback_http) {
    return std::nullopt;
  }
  return std::string(value);
}

std::string releases_base_url(const char* variable, std::string_view fallback,
                              const EnvLookup& env) {
  // Unset or blank falls back to the default; a set value that is unusable throws instead of
  // silently using the default.
  const auto value = env(variable);
  if (!value || util::trim_ascii(*value).empty()) {
    return std::string(fallback);
  }
  if (auto usable = usable_base_url(*value)) {
    return *usable;
  }
  throw std::runtime_error(
      fmt::format("{} must be an https address, or http to a loopback host: {}", variable, *value));
}

// Only "/" and "@" are escaped, everything else is copied, so "a@b/c" becomes "a%40b%2Fc".
std::string encode_tag(std::string_view tag) {
  std::string out;
  for (const char c : tag) {
    if (c == '/') {
      out += "%2F";
    } else if (c == '@') {
      out += "%40";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {
// Throws std::runtime_error when the base cannot be joined into an http(s) address.
std::string join_url(std::string_view base, std::string_view path,
                     const util::QueryParams& query = {}) {
  auto url = util::build_url(base, path, query);
  if (!url) {
    throw std::runtime_error(fmt::format("not an http(s) address: {}", base));
  }
  return *url;
}
} // namespace

// Builds "/repos/<repository>/releases" under the API base with a "per_page" query.
std::string releases_list_url(std::string_view api_base, int per_page) {
  return join_url(api_base, fmt::format("/repos/{}/releases", kReleaseRepository),
                  {{"per_page", std::to_string(per_page)}});
}

// The tag is the prefix plus the version, encoded so the "@" and "/" of the prefix stay inside one
// path segment.
std::string release_asset_url(std::string_view download_base, std::string_view version) {
  const std::string tag = std::string(kReleaseTagPrefix) + std::string(version);
  return join_url(download_base, fmt::format("/{}/releases/download/{}/{}", kReleaseRepository,
                                             encode_tag(tag), kReleaseAssetName));
}

// Resolves a relative or absolute `location` (trimmed first) against `current`; nothing when
// either fails to parse, resolution fails, or the result's scheme is neither http nor https.
std::optional<std::string> redirect_target(std::string_view current, std::string_view location) {
  const auto base = urls::parse_absolute_uri(current);
  const auto reference = urls::parse_uri_reference(util::trim_ascii(location));
  if (!base || !reference) {
    return std::nullopt;
  }
  urls::url resolved;
  if (!urls::resolve(*base, *reference, resolved)) {
    return std::nullopt;
  }
  if (resolved.scheme_id() != urls::scheme::https && resolved.scheme_id() != urls::scheme::http) {
    return std::nullopt;
  }
  return std::string(resolved.buffer());
}

// ---- The cache --------------------------------------------------------------------------------

fs::path update_cache_path(const EnvLookup& env) {
  // XDG_CACHE_HOME counts only when it starts with "/"; without it or a home directory the cache
  // lands under "/tmp".
  fs::path root = "/tmp";
  if (auto xdg = env("XDG_CACHE_HOME"); xdg && xdg->starts_with('/')) {
    root = *xdg;
  } else if (auto home = home_dir(env)) {
    root = *home / ".cache";
  }
  return root / "vorn-vantor" / "latest-version.json";
}

std::optional<CachedVersion> parse_cached_version(std::string_view text) {
  // Requires a JSON object with a string "version" and an unsigned "checked_at"; a negative or
  // fractional time rejects the whole entry.
  const auto parsed = util::parse_json_object(text);
  if (!parsed) {
    return std::nullopt;
  }
  const util::Json& json = parsed.value();
  const auto version = json.find("version");
  const auto checked_at = json.find("checked_at");
  if (version == json.end() || !version->is_string() || checked_at == json.end() ||
      !checked_at->is_number_unsigned()) {
    return std::nullopt;
  }
  CachedVersion cached{version->get<std::string>(), checked_at->get<std::uint64_t>()};
  // Of another form (written by some other version): as if absent, the rest still counts.
  if (const auto failed = json.find("failed_upgrade");
      failed != json.end() && failed->is_string()) {
    cached.failed_upgrade = failed->get<std::string>();
  }
  return cached;
}

std::string format_cached_version(const CachedVersion& cached) {
  // "failed_upgrade" is written only when set, so parsing the text back yields an equal
  // CachedVersion.
  util::Json json = util::Json::object();
  json["version"] = cached.version;
  json["checked_at"] = cached.checked_at;
  if (cached.failed_upgrade) {
    json["failed_upgrade"] = *cached.failed_upgrade;
  }
  return json.dump();
}

bool cache_is_fresh(const CachedVersion& cached, std::optional<std::uint64_t> now) {
  // Stale when the clock is unknown, when checked_at lies in the future (the clock went back), or
  // when the age reaches the lifetime: checked at 1000, it is fresh at 87399 (age 86399) and stale
  // at 87400.
  return now && *now >= cached.checked_at && *now - cached.checked_at < kCacheLifetimeSeconds;
}

std::optional<std::uint64_t> unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count means the clock reads before 1970.
  if (since.count() < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

namespace {
// A failure to create the directory is ignored, as the write that follows will report it; a write
// failure is only logged, so the update check never stops the command.
void write_cache(const fs::path& cache, const CachedVersion& cached) {
  std::error_code ec;
  fs::create_directories(cache.parent_path(), ec);
  try {
    util::write_file_atomic(cache, format_cached_version(cached), util::FileMode::Default);
  } catch (const std::exception& e) {
    log::debug(kUpdateLogTarget, "update check: cannot write {}: {}", cache.string(), e.what());
  }
}
} // namespace

void write_cached_version(const fs::path& cache, std::string_view version,
                          std::optional<std::uint64_t> now) {
  // An unknown clock stores 0, which cache_is_fresh treats as stale once the clock reads past one
  // lifetime.
  write_cache(cache, CachedVersion{std::string(version), now.value_or(0)});
}

void remember_failed_upgrade(const fs::path& cache, std::string_view version) {
  // Leaves the cache alone when it is missing or names another version; the kept checked_at means
  // the mark lasts only until the next check writes a new entry without it.
  auto cached = read_cached_version(cache);
  if (!cached || cached->version != version) {
    return;
  }
  cached->failed_upgrade = std::string(version);
  write_cache(cache, *cached);
}

// Storing the current version makes the cache compare equal to this program, so it is neither
// re-fetched as older nor acted on by update_action.
void remember_failed_check(const fs::path& cache) {
  // Offline, every command would otherwise wait out the fetch's whole limit again.
  write_cache(cache, CachedVersion{std::string(kCurrentVersion), unix_now().value_or(0)});
}

// A fresh cache is used as is, failed_upgrade mark included; a stale or missing one is fetched
// again. A fresh entry older than the running program (e.g. after a newer build was installed by
// hand) is deleted and re-fetched. Newly written entries take the time from unix_now, not from
// `now`.
std::optional<CachedVersion> latest_release_version(const fs::path& cache,
                                                    std::optional<std::uint64_t> now,
                                                    const ReleaseFetcher& fetch) {
  const auto fetched_and_written = [&](std::string version) {
    CachedVersion fresh{std::move(version), unix_now().value_or(0)};
    write_cache(cache, fresh);
    return fresh;
  };
  const auto cached = read_cached_version(cache);
  if (cached && cache_is_fresh(*cached, now)) {
    if (compare_with_current_version(cached->version) == std::strong_ordering::less) {
      log::debug(kUpdateLogTarget, "update check: cached {} < current {}, re-fetching",
                 cached->version, kCurrentVersion);
      remove_quietly(cache);
      // Here a thrown fetch and an empty answer are handled the same way.
      FetchOutcome fetched = fetch_on_thread(fetch);
      if (!fetched.version) {
        remember_failed_check(cache);
        return std::nullopt;
      }
      log::debug(kUpdateLogTarget, "update check: re-fetched version {}", *fetched.version);
      return fetched_and_written(std::move(*fetched.version));
    }
    log::debug(kUpdateLogTarget, "update check: cached version {}", cached->version);
    return cached;
  }
  log::debug(kUpdateLogTarget, "update check: no cache, fetching from API");
  FetchOutcome fetched = fetch_on_thread(fetch);
  if (fetched.failed) {
    log::debug(kUpdateLogTarget, "update check: fetch thread panicked");
    remember_failed_check(cache);
    return std::nullopt;
  }
  if (!fetched.version) {
    log::debug(kUpdateLogTarget, "update check: fetch returned None");
    remember_failed_check(cache);
    return std::nullopt;
  }
  log::debug(kUpdateLogTarget, "update check: fetched version {}", *fetched.version);
  return fetched_and_written(std::move(*fetched.version));
}

// Every failure gives nothing: an unusable API override, curl that cannot start, a timeout, a
// failing status, or output that is not UTF-8 or not a listing. Ten releases are asked for, and
// the first with a release tag is taken.
std::optional<std::string> fetch_latest_release() {
  std::string url;
  try {
    url = releases_list_url(releases_base_url(kReleasesApiUrlVariable, kDefaultReleasesApiUrl), 10);
  } catch (const std::exception& e) {
    log::debug(kUpdateLogTarget, "update check: {}", e.what());
    return std::nullopt;
  }
  // curl's own limit does not cover everything (a stuck name lookup), so the child is killed at
  // the deadline as well.
  const util::RunResult run =
      run_curl({"--max-time", "3", "-H", "Accept: application/vnd.github+json", "-H",
                "User-Agent: vorn-vantor-cli", "-H", "X-GitHub-Api-Version: 2022-11-28"},
               url, util::Output::Capture, kFetchLimit);
  if (!run) {
    return std::nullopt;
  }
  if (run->timed_out) {
    log::debug(kUpdateLogTarget, "update check: curl did not finish within 3s");
    return std::nullopt;
  }
  if (!run->succeeded()) {
    log::debug(kUpdateLogTarget, "update check: curl failed with status {}",
               status_text(run.value()));
    return std::nullopt;
  }
  // The check runs before parsing; a parse error without exceptions yields a discarded value,
  // which is not an array, so first_release_version gives nothing.
  if (!util::is_valid_utf8(run->out)) {
    return std::nullopt;
  }
  const auto releases = nlohmann::json::parse(run->out, nullptr, /*allow_exceptions=*/false);
  return first_release_version(releases);
}

// With the current version 1.4.0: "1.4.0" or older gives None, "1.5.0" gives AutoUpgrade and
// "2.0.0" gives AnnounceMajor. A non-numeric major in `latest` cannot be parsed, so a newer such
// version is upgraded automatically.
UpdateAction update_action(std::string_view latest) {
  if (compare_with_current_version(latest) != std::strong_ordering::greater) {
    return UpdateAction::None;
  }
  const std::uint64_t current_major = parse_version(kCurrentVersion).front();
  const auto new_major = parse_number(latest.substr(0, latest.find('.')));
  if (new_major && *new_major > current_major) {
    return UpdateAction::AnnounceMajor;
  }
  return UpdateAction::AutoUpgrade;
}

// ---- Putting a downloaded program in place ----------------------------------------------------

bool is_native_executable(std::string_view head) {
#if defined(__x86_64__)
  constexpr Elf64_Half machine = EM_X86_64;
#elif defined(__aarch64__)
  constexpr Elf64_Half machine = EM_AARCH64;
#else
  constexpr Elf64_Half machine = EM_NONE; // no release is built for this machine
#endif
  // The full header must be present; it is copied into a struct so its fields are read without
  // alignment concerns. ET_DYN is accepted along with ET_EXEC because position-independent
  // executables carry that type, and on a machine with no known type the result is always false.
  Elf64_Ehdr header{};
  if (head.size() < sizeof header) {
    return false;
  }
  std::memcpy(&header, head.data(), sizeof header);
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
         header.e_ident[EI_CLASS] == ELFCLASS64 &&
         header.e_ident[EI_DATA] ==
             (std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB) &&
         (header.e_type == ET_EXEC || header.e_type == ET_DYN) && machine != EM_NONE &&
         header.e_machine == machine;
}

std::string version_output(std::string_view version) {
  return fmt::format("vorn-vantor {}\n", version);
}

fs::path create_download_file(const fs::path& executable) {
  return util::create_temporary_file(executable);
}

void check_downloaded_program(const fs::path& download, std::string_view version) {
  // Reads at most one header's worth; gcount is shorter for a small file, and the resize lets
  // is_native_executable see the real length and refuse it.
  std::string head(sizeof(Elf64_Ehdr), '\0');
  std::ifstream in(download, std::ios::binary);
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  if (!is_native_executable(head)) {
    throw std::runtime_error("the download is not a program for this machine");
  }
  std::error_code ec;
  // Owner read, write and execute; group and others read and execute.
  fs::permissions(download, static_cast<fs::perms>(0755), ec);
  if (ec) {
    throw std::runtime_error(fmt::format("cannot make the download executable: {}", ec.message()));
  }
  util::ProcessSpec spec;
  spec.argv = {download.string(), "--version"};
  // The marker keeps the checked program from running its own update check while it answers
  // --version.
  spec.env = environment_with(kUpgradedVariable, "1");
  spec.stdout_mode = util::Output::Capture;
  spec.stderr_mode = util::Output::Null;
  spec.timeout = kVersionCheckLimit;
  const util::RunResult run = util::run_process(spec);
  if (!run) {
    throw std::runtime_error(
        fmt::format("the downloaded program does not run: {}", run.error().message()));
  }
  if (run->timed_out) {
    throw std::runtime_error("the downloaded program did not answer --version in time");
  }
  // The output must be exactly version_output, e.g. "vorn-vantor 1.5.0\n", with nothing else on
  // stdout.
  if (!run->succeeded() || run->out != version_output(version)) {
    throw std::runtime_error(fmt::format("the downloaded program reports {} instead of {}",
                                         quoted_output(run->out),
                                         quoted_output(version_output(version))));
  }
}

// ---- The start-up step ------------------------------------------------------------------------

std::optional<int> run_update_check(const std::vector<std::string>& argv, std::ostream& err) {
  // Skips the whole check in the process started right after an upgrade or during a download
  // check; the variable is removed so that programs started from here check again.
  if (util::env_is_set(kUpgradedVariable)) {
    // Only for this run: what this program starts checks again.
    ::unsetenv(kUpgradedVariable);
    log::debug(kUpdateLogTarget, "update check: skipped right after an upgrade");
    return std::nullopt;
  }
  log::debug(kUpdateLogTarget, "update check: current version {}", kCurrentVersion);
  const fs::path cache = update_cache_path();
  const auto cached = latest_release_version(cache, unix_now(), fetch_latest_release);
  if (!cached) {
    return std::nullopt;
  }
  const std::string& latest = cached->version;
  // Only AutoUpgrade can end this process: with an exit status when the re-exec failed, otherwise
  // it returns after having replaced it.
  switch (update_action(latest)) {
  case UpdateAction::None:
    return std::nullopt;
  case UpdateAction::AnnounceMajor:
    err << util::styled_for(
        err, fmt::format("\x1b[33mwarning:\x1b[0m vorn-vantor v{} available (major update) — run "
                         "`tvk upgrade` to update\n",
                         latest));
    return std::nullopt;
  case UpdateAction::AutoUpgrade: {
    // A download that failed fails again soon after, and each try may hold the command up for
    // the whole download limit.
    if (cached->failed_upgrade == latest) {
      // The failed mark holds until the next check replaces the cache entry, so the warning is all
      // that is shown meanwhile.
      log::debug(kUpdateLogTarget, "auto-upgrade: v{} failed since the last check; not retried",
                 latest);
      return fallback_notice(latest, err);
    }
    // Nothing back means the upgrade did not happen and the command goes on here, so the failure
    // is recorded; a returned status is passed up for the caller to exit with.
    const auto status = auto_upgrade(latest, cache, argv, err);
    if (!status) {
      remember_failed_upgrade(cache, latest);
    }
    return status;
  }
  }
  // Reached only for a value outside the three enumerators.
  return std::nullopt;
}

} // namespace vantor::core
