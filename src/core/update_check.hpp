// Learning of newer releases and putting them in place: version numbers, the releases listing,
// the one-day cache of the newest version, the download addresses, the check of a downloaded
// program, and the start-up check that installs a newer release of the same major version and
// runs the command line again in it.
#pragma once

#include "core/config.hpp"

#include <nlohmann/json_fwd.hpp>

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::core {

inline constexpr std::string_view kUpdateLogTarget = "vantor::core::update_check";

inline constexpr std::string_view kCurrentVersion = VANTOR_VERSION;
inline constexpr std::string_view kReleaseRepository = "pellamond/vorn";
inline constexpr std::string_view kReleaseTagPrefix = "@vorn-dev/vantor@";
inline constexpr std::string_view kReleaseAssetName = "vorn-vantor-linux-amd64";

// Base addresses (scheme and host) that stand in for the releases API and the download host.
inline constexpr const char* kReleasesApiUrlVariable = "VORN_VANTOR_RELEASES_API_URL";
inline constexpr const char* kReleasesDownloadUrlVariable = "VORN_VANTOR_RELEASES_DOWNLOAD_URL";
inline constexpr std::string_view kDefaultReleasesApiUrl = "https://api.github.com";
inline constexpr std::string_view kDefaultReleasesDownloadUrl = "https://github.com";

// Set in the environment of a program started right after an upgrade, and of a downloaded
// program while it is checked: that process runs no update check, so a release that misreads
// its own version cannot upgrade in a loop.
inline constexpr const char* kUpgradedVariable = "VORN_VANTOR_UPGRADED";

// ---- Versions and release tags ------------------------------------------------------------

// The dot-separated parts as numbers; a part that is not an unsigned decimal number counts as 0.
std::vector<std::uint64_t> parse_version(std::string_view text);
// Part by part from the left, a missing part counting as 0.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);
std::strong_ordering compare_with_current_version(std::string_view version);

bool is_release_tag(std::string_view tag);

// The update check's pick from a releases listing (a JSON array): the version of the first
// element whose `tag_name` is a release tag.
std::optional<std::string> first_release_version(const nlohmann::json& releases);

struct Release {
  std::string tag;
  std::string version;
  // From the releases API only: the asset of this build, when the release has it.
  std::optional<std::string> download_url;
  bool operator==(const Release&) const = default;
};

// The `tagName` text of one element of the `gh release list` output.
std::optional<std::string> gh_tag_name(const nlohmann::json& element);
// The highest release of a `gh release list` output (the later one among equal versions).
std::optional<Release> highest_gh_release(const nlohmann::json& list);
// The highest release of a releases API listing, with the download address of this build's
// asset (the later one among equal versions).
std::optional<Release> highest_api_release(const nlohmann::json& releases);

// ---- Addresses ------------------------------------------------------------------------------

// The value of a base-address override when it may be used: an https address, or plain http to
// a loopback host; nothing otherwise.
std::optional<std::string> usable_base_url(std::string_view value);
// The override in `variable` when set (an unusable one throws std::runtime_error), else
// `fallback`.
std::string releases_base_url(const char* variable, std::string_view fallback,
                              const EnvLookup& env = process_env());

// The tag as it stands in a download address: "/" as "%2F" and "@" as "%40".
std::string encode_tag(std::string_view tag);
std::string releases_list_url(std::string_view api_base, int per_page);
std::string release_asset_url(std::string_view download_base, std::string_view version);
// Where a redirect from `current` to `location` leads, when that is an http(s) address.
std::optional<std::string> redirect_target(std::string_view current, std::string_view location);

// ---- The cache of the newest version --------------------------------------------------------

inline constexpr std::uint64_t kCacheLifetimeSeconds = 86'400;

struct CachedVersion {
  std::string version;
  std::uint64_t checked_at = 0;
  // The version whose automatic upgrade failed since that check: not tried again until the next
  // check. Older programs ignore the key.
  std::optional<std::string> failed_upgrade = {};
  bool operator==(const CachedVersion&) const = default;
};

// "latest-version.json" in "vorn-vantor" under XDG_CACHE_HOME (when absolute), else under
// ".cache" in the home directory, else under "/tmp".
std::filesystem::path update_cache_path(const EnvLookup& env = process_env());

std::optional<CachedVersion> parse_cached_version(std::string_view text);
std::string format_cached_version(const CachedVersion& cached);
// `now` is nothing when the clock reads before 1970.
bool cache_is_fresh(const CachedVersion& cached, std::optional<std::uint64_t> now);

// Seconds since the Unix epoch; nothing before 1970.
std::optional<std::uint64_t> unix_now();
// Best effort: the directory is created, errors are ignored.
void write_cached_version(const std::filesystem::path& cache, std::string_view version,
                          std::optional<std::uint64_t> now);
// Notes in the cache that the automatic upgrade to `version` failed, keeping the time of the
// check, so that it is tried again only after the next one. Nothing when the cache holds another
// version. Best effort, like the write.
void remember_failed_upgrade(const std::filesystem::path& cache, std::string_view version);

// Notes a check that learnt nothing as one that found no newer version (this program's own,
// checked now), so that the next check is due a day later, as after a successful one.
void remember_failed_check(const std::filesystem::path& cache);

// Asks for the newest release version; nothing when it cannot be learnt. Runs on its own thread.
using ReleaseFetcher = std::function<std::optional<std::string>()>;

// The newest version the update check goes on with: a fresh cache's, else fetched and cached
// (a fetch that fails is cached as remember_failed_check says). A cached version older than
// the running one is fetched again.
std::optional<CachedVersion> latest_release_version(const std::filesystem::path& cache,
                                                    std::optional<std::uint64_t> now,
                                                    const ReleaseFetcher& fetch);

// The releases listing through `curl` (3 s limit, also enforced here), first release tag.
std::optional<std::string> fetch_latest_release();

enum class UpdateAction { None, AnnounceMajor, AutoUpgrade };
UpdateAction update_action(std::string_view latest);

// ---- Putting a downloaded program in place ----------------------------------------------------

// Whether these first bytes of a file start an ELF executable for this machine.
bool is_native_executable(std::string_view head);
// What a release's program prints for --version.
std::string version_output(std::string_view version);

// A new, empty file created exclusively beside the executable, for the download.
std::filesystem::path create_download_file(const std::filesystem::path& executable);
// Makes the download executable and checks that it is a program of this machine that reports
// `version`; throws std::runtime_error saying what is wrong.
void check_downloaded_program(const std::filesystem::path& download, std::string_view version);

// ---- The start-up step -------------------------------------------------------------------------

// Announces or installs a newer release, then runs `argv` again in the new program. Returns
// normally when the command goes on here; an exit status when the process must end instead.
std::optional<int> run_update_check(const std::vector<std::string>& argv, std::ostream& err);

} // namespace vantor::core
