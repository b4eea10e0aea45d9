/*
 * Tests the update check: version parsing and comparison, the action chosen for the newest
 * release, reading release tags out of release-list JSON, building and vetting release URLs, and
 * the latest-version cache file. The LatestVersion fixture drives latest_release_version with a
 * real cache file and a fetcher that counts its calls, showing when the cache alone answers and
 * when the releases are requested. The last test checks executable-header recognition against the
 * running test binary.
 */
#include "core/update_check.hpp"

#include "support/test_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>

namespace vantor::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TestEnv;

struct VersionCase {
  std::string a;
  std::string b;
  std::strong_ordering expected;
};

// Versions compare numerically part by part, with missing parts read as 0. So 0.16.10 is above
// 0.16.2, 1 equals 1.0.0, and the largest std::uint64_t value still compares correctly.
TEST(UpdateCheck, CompareVersions) {
  const std::vector<VersionCase> cases = {
      {"0.16.10", "0.16.2", std::strong_ordering::greater},
      {"0.16", "0.16.0", std::strong_ordering::equal},
      {"1", "1.0.0", std::strong_ordering::equal},
      {"0.17.0", "0.16.99", std::strong_ordering::greater},
      {"0.16.2-beta", "0.16.0", std::strong_ordering::equal}, // "2-beta" reads as 0
      {"0.16.1", "0.16.2", std::strong_ordering::less},
      {"18446744073709551615", "18446744073709551614", std::strong_ordering::greater},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
  // A part that is not a number reads as 0, and so does a part too large for std::uint64_t: one
  // more than its maximum gives {0}.
  EXPECT_EQ(parse_version("1.x.3"), (std::vector<std::uint64_t>{1, 0, 3}));
  EXPECT_EQ(parse_version("18446744073709551616"), (std::vector<std::uint64_t>{0}));
}

struct ActionCase {
  std::string latest;
  UpdateAction expected;
};

// These rows hold while the running version compares equal to 0.16.2. An older or equal version
// does nothing, a newer one with major 0 is installed, and a higher major version is only
// announced.
TEST(UpdateCheck, ActionForTheNewestVersion) {
  const std::vector<ActionCase> cases = {
      {"0.16.2", UpdateAction::None},
      {"0.16.1", UpdateAction::None},
      {"0.16", UpdateAction::None},
      {"0.17.0", UpdateAction::AutoUpgrade},
      {"0.16.3", UpdateAction::AutoUpgrade},
      {"1.0.0", UpdateAction::AnnounceMajor},
      {"1", UpdateAction::AnnounceMajor},
      {"x.1", UpdateAction::None},
      // A first part that is no number is not read as a major update.
      {"v1.0.0.1", UpdateAction::None},
      {"0x.17", UpdateAction::AutoUpgrade},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_action(c.latest), c.expected) << c.latest;
  }
}

TEST(UpdateCheck, TheCheckTakesTheFirstReleaseTagAndUpgradeTheHighest) {
  // The listing contains entries to skip: another tool's tag, a non-string tag and an entry with
  // no tag. Only tags with the "@vorn-dev/vantor@" prefix count, and the version is whatever
  // follows that prefix.
  const json listing = json::parse(R"([
    {"tag_name": "other-tool@9.0.0"},
    {"tag_name": 5},
    {"name": "no tag"},
    {"tag_name": "@vorn-dev/vantor@0.16.1"},
    {"tag_name": "@vorn-dev/vantor@0.17.0",
     "assets": [{"name": "vorn-vantor-linux-arm64", "browser_download_url": "https://x/arm"},
                {"name": "vorn-vantor-linux-amd64", "browser_download_url": "https://x/a"},
                {"name": "vorn-vantor-linux-amd64", "browser_download_url": "https://x/b"}]},
    {"tag_name": "@vorn-dev/vantor@0.17"}
  ])");
  // first_release_version takes the first matching entry in list order, not the highest version.
  EXPECT_EQ(first_release_version(listing), "0.16.1");
  // 0.17 equals 0.17.0 and comes later: it wins, and has no asset.
  EXPECT_EQ(highest_api_release(listing), (Release{"@vorn-dev/vantor@0.17", "0.17", std::nullopt}));
  json without_tie = listing;
  without_tie.erase(without_tie.size() - 1);
  // Without the tie, the asset URL comes from the first asset with the amd64 Linux name. The arm64
  // asset and the later duplicate are passed over.
  EXPECT_EQ(highest_api_release(without_tie),
            (Release{"@vorn-dev/vantor@0.17.0", "0.17.0", "https://x/a"}));

  // This listing uses the field name tagName, and a null tag is skipped.
  const json gh = json::parse(R"([{"tagName": "@vorn-dev/vantor@0.18.0"}, {"tagName": null},
                                  {"tagName": "@vorn-dev/vantor@0.16.9"}])");
  EXPECT_EQ(highest_gh_release(gh), (Release{"@vorn-dev/vantor@0.18.0", "0.18.0", std::nullopt}));

  // An empty array, a lone object instead of an array, and a tag without the full prefix all yield
  // nothing.
  for (const char* none : {R"([])", R"({"tag_name": "@vorn-dev/vantor@1.0.0"})",
                           R"([{"tag_name": "vantor@1.0.0"}])"}) {
    EXPECT_EQ(first_release_version(json::parse(none)), std::nullopt) << none;
    EXPECT_EQ(highest_api_release(json::parse(none)), std::nullopt) << none;
  }
}

TEST(UpdateCheck, Addresses) {
  // The tag is percent-encoded into the path, with '@' as %40 and '/' as %2F.
  EXPECT_EQ(release_asset_url("https://github.com", "1.2.3"),
            "https://github.com/pellamond/vorn/releases/download/%40vorn-dev%2Fvantor%401.2.3/"
            "vorn-vantor-linux-amd64");
  EXPECT_EQ(releases_list_url("https://api.github.com", 10),
            "https://api.github.com/repos/pellamond/vorn/releases?per_page=10");
  EXPECT_EQ(releases_list_url("http://127.0.0.1:8080/", 20),
            "http://127.0.0.1:8080/repos/pellamond/vorn/releases?per_page=20");

  // https is accepted for any host, but plain http only for loopback hosts. Other schemes, a
  // missing scheme, an empty host and an empty string are all refused.
  EXPECT_EQ(usable_base_url("https://releases.example"), "https://releases.example");
  EXPECT_EQ(usable_base_url("http://127.0.0.1:4000"), "http://127.0.0.1:4000");
  EXPECT_EQ(usable_base_url("http://[::1]:4000"), "http://[::1]:4000");
  EXPECT_EQ(usable_base_url("http://localhost"), "http://localhost");
  for (const char* refused : {"http://releases.example", "ftp://127.0.0.1", "127.0.0.1:4000",
                              "file:///tmp/x", "https://", ""}) {
    EXPECT_EQ(usable_base_url(refused), std::nullopt) << refused;
  }

  // Builds an environment lookup that answers every variable name with the given value.
  const auto env = [](std::optional<std::string> value) {
    return [value](const std::string&) { return value; };
  };
  // An unset or empty variable selects the default base.
  EXPECT_EQ(releases_base_url(kReleasesApiUrlVariable, "https://api.github.com", env({})),
            "https://api.github.com");
  EXPECT_EQ(releases_base_url(kReleasesApiUrlVariable, "https://api.github.com", env("")),
            "https://api.github.com");
  // An override that may not be used never falls back to the real service.
  EXPECT_THROW(releases_base_url(kReleasesApiUrlVariable, "https://api.github.com",
                                 env("http://mirror.example")),
               std::runtime_error);

  // An absolute https target is taken as given. A path-only target keeps the original scheme, host
  // and port. A file URL is refused.
  EXPECT_EQ(redirect_target("https://github.com/a/b", "https://objects.example/x?sig=1"),
            "https://objects.example/x?sig=1");
  EXPECT_EQ(redirect_target("http://127.0.0.1:9/a/b", "/c"), "http://127.0.0.1:9/c");
  EXPECT_EQ(redirect_target("https://github.com/a/b", "file:///etc/passwd"), std::nullopt);
}

TEST(UpdateCheck, CachePath) {
  const auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
      auto found = vars.find(name);
      return found == vars.end() ? std::nullopt : std::optional(found->second);
    };
  };
  // XDG_CACHE_HOME is used only when it is a nonempty absolute path; otherwise the cache goes
  // under $HOME/.cache.
  EXPECT_EQ(update_cache_path(env({{"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}})),
            "/c/vorn-vantor/latest-version.json");
  EXPECT_EQ(update_cache_path(env({{"XDG_CACHE_HOME", "rel"}, {"HOME", "/h"}})),
            "/h/.cache/vorn-vantor/latest-version.json");
  EXPECT_EQ(update_cache_path(env({{"XDG_CACHE_HOME", ""}, {"HOME", "/h"}})),
            "/h/.cache/vorn-vantor/latest-version.json");
}

TEST(UpdateCheck, CacheFormatAndValidity) {
  // The output is compact, with version before checked_at; failed_upgrade appears only when it is
  // set.
  EXPECT_EQ(format_cached_version({"0.17.0", 1700000000}),
            R"({"version":"0.17.0","checked_at":1700000000})");
  EXPECT_EQ(parse_cached_version(R"({"checked_at": 5, "extra": [], "version": "1.0"})"),
            (CachedVersion{"1.0", 5}));
  // The failed upgrade is one more key; the two that older programs read stay as they were.
  EXPECT_EQ(format_cached_version({"0.17.0", 1700000000, "0.17.0"}),
            R"({"version":"0.17.0","checked_at":1700000000,"failed_upgrade":"0.17.0"})");
  EXPECT_EQ(
      parse_cached_version(R"({"version":"0.17.0","checked_at":5,"failed_upgrade":"0.17.0"})"),
      (CachedVersion{"0.17.0", 5, "0.17.0"}));
  // A failed_upgrade of the wrong type is dropped, and the rest of the record is kept.
  EXPECT_EQ(parse_cached_version(R"({"version":"0.17.0","checked_at":5,"failed_upgrade":7})"),
            (CachedVersion{"0.17.0", 5}));
  // checked_at must be a non-negative integer and version must be a string. A duplicate key, a
  // non-object, empty text or broken JSON also make the cache unusable.
  for (const char* unusable :
       {R"({"version":"1.0"})", R"({"version":"1.0","checked_at":null})",
        R"({"version":"1.0","checked_at":-1})", R"({"version":"1.0","checked_at":1.5})",
        R"({"version":1,"checked_at":1})", R"({"version":"1","version":"2","checked_at":1})",
        R"([])", "", "{"}) {
    EXPECT_EQ(parse_cached_version(unusable), std::nullopt) << unusable;
  }

  const CachedVersion cached{"0.17.0", 1'000'000};
  // The cache is fresh when 0 ≤ now − checked_at < 86,400. At 86,399 seconds later it is fresh, at
  // 86,400 it is not, and without a current time it is never fresh.
  EXPECT_TRUE(cache_is_fresh(cached, 1'000'000));
  EXPECT_TRUE(cache_is_fresh(cached, 1'000'000 + 86'399));
  EXPECT_FALSE(cache_is_fresh(cached, 1'000'000 + 86'400));
  EXPECT_FALSE(cache_is_fresh(cached, 999'999)); // checked in the future
  EXPECT_FALSE(cache_is_fresh(cached, std::nullopt));
}

// The cache decides whether the releases are asked for; the fetcher counts its calls.
class LatestVersion : public ::testing::Test {
protected:
  fs::path cache() const { return env.root() / "cache" / "vorn-vantor" / "latest-version.json"; }
  void write_cache(const std::string& text) const { env.write_file(cache(), text); }
  std::optional<CachedVersion> cached() const {
    return parse_cached_version(testing::read_file(cache()));
  }
  // The version latest_release_version goes on with.
  std::optional<std::string> latest(const ReleaseFetcher& fetch) const {
    const auto found = latest_release_version(cache(), now, fetch);
    return found ? std::optional(found->version) : std::nullopt;
  }
  // Each call of the returned fetcher increments fetches, which the tests reset or compare to
  // count release requests.
  ReleaseFetcher answering(std::optional<std::string> version) {
    return [this, version] {
      ++fetches;
      return version;
    };
  }

  TestEnv env;
  int fetches = 0;
  std::uint64_t now = *unix_now();
};

TEST_F(LatestVersion, FreshCacheIsUsedWithoutFetching) {
  write_cache(format_cached_version({"0.17.0", now - 86'399}));
  EXPECT_EQ(latest(answering("9.9.9")), "0.17.0");
  EXPECT_EQ(fetches, 0);
}

TEST_F(LatestVersion, StaleOrMissingCacheIsFetchedAndWritten) {
  // The rows are: exactly a day old, checked a minute in the future, no checked_at, and no file at
  // all. The cache tree is removed first, so the write must create its directories.
  for (const std::string& text : {format_cached_version({"0.17.0", now - 86'400}),
                                  format_cached_version({"0.17.0", now + 60}),
                                  std::string(R"({"version":"0.17.0"})"), std::string()}) {
    fs::remove_all(cache().parent_path().parent_path());
    if (!text.empty()) {
      write_cache(text);
    }
    fetches = 0;
    EXPECT_EQ(latest(answering("0.18.0")), "0.18.0") << text;
    EXPECT_EQ(fetches, 1);
    const auto written = cached();
    ASSERT_TRUE(written) << text;
    EXPECT_EQ(written->version, "0.18.0");
    // The tolerance allows the written time to differ from the fixture's now by a few seconds.
    EXPECT_NEAR(static_cast<double>(written->checked_at), static_cast<double>(now), 5);
  }
}

TEST_F(LatestVersion, CachedVersionOlderThanThisOneIsFetchedAgain) {
  // A cached version older than the running one is fetched again even though the cache is fresh.
  write_cache(format_cached_version({"0.16.1", now}));
  EXPECT_EQ(latest(answering("0.16.2")), "0.16.2");
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(cached()->version, "0.16.2");

  // Nothing learnt: the outdated version is forgotten all the same.
  write_cache(format_cached_version({"0.16.1", now}));
  EXPECT_EQ(latest(answering(std::nullopt)), std::nullopt);
  EXPECT_EQ(cached()->version, std::string(kCurrentVersion));
}

// Offline, the next check is due a day later, as after a successful one.
TEST_F(LatestVersion, AFailedFetchIsCachedAsNoNewerVersion) {
  const ReleaseFetcher throwing = []() -> std::optional<std::string> {
    throw std::runtime_error("boom");
  };
  // A fetcher that returns nothing and one that throws are handled alike; the exception does not
  // escape latest_release_version.
  for (const ReleaseFetcher& failing : {answering(std::nullopt), throwing}) {
    write_cache(format_cached_version({"0.17.0", now - 90'000}));
    EXPECT_EQ(latest(failing), std::nullopt);
    const auto written = cached();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->version, std::string(kCurrentVersion));
    EXPECT_NEAR(static_cast<double>(written->checked_at), static_cast<double>(now), 5);
    EXPECT_EQ(written->failed_upgrade, std::nullopt);

    fetches = 0;
    // The rewritten cache is fresh and holds the running version. So this call answers without
    // fetching, even though this fetcher would report 0.17.0.
    EXPECT_EQ(latest(answering("0.17.0")), std::string(kCurrentVersion));
    EXPECT_EQ(fetches, 0);
  }
}

TEST_F(LatestVersion, AFailedUpgradeIsRememberedUntilTheNextCheck) {
  write_cache(format_cached_version({"0.17.0", now - 100}));
  remember_failed_upgrade(cache(), "0.17.1"); // not the cached version: nothing to note
  EXPECT_EQ(cached(), (CachedVersion{"0.17.0", now - 100}));
  // Recording the cached version adds failed_upgrade and leaves version and checked_at unchanged.
  // While the cache is fresh, the whole record, mark included, comes back without a fetch.
  remember_failed_upgrade(cache(), "0.17.0");
  EXPECT_EQ(cached(), (CachedVersion{"0.17.0", now - 100, "0.17.0"}));
  const auto found = latest_release_version(cache(), now, answering("0.17.0"));
  EXPECT_EQ(found, (CachedVersion{"0.17.0", now - 100, "0.17.0"}));
  EXPECT_EQ(fetches, 0);

  // The next daily check starts afresh.
  write_cache(format_cached_version({"0.17.0", now - 86'400, "0.17.0"}));
  // A stale cache is fetched again, and the new record is written without the failed-upgrade mark.
  const auto refetched = latest_release_version(cache(), now, answering("0.17.0"));
  ASSERT_TRUE(refetched);
  EXPECT_EQ(refetched->failed_upgrade, std::nullopt);
  EXPECT_EQ(cached()->failed_upgrade, std::nullopt);
  EXPECT_EQ(fetches, 1);
}

TEST(UpdateCheck, NativeExecutableHeader) {
  std::string own(64, '\0');
  // The first 64 bytes of the running test binary form this machine's ELF header, so they must be
  // accepted.
  std::ifstream("/proc/self/exe", std::ios::binary).read(own.data(), 64);
  EXPECT_TRUE(is_native_executable(own));
  // Bytes 16–17 hold the ELF file type and bytes 18–19 the machine; changing either must make the
  // header refused.
  std::string other_machine = own;
  other_machine[18] = 22; // EM_S390
  other_machine[19] = 0;
  std::string object_file = own;
  object_file[16] = 1; // ET_REL
  object_file[17] = 0;
  // A header cut to 40 bytes, a shell script and 64 zero bytes are refused as well.
  for (const std::string& refused : {other_machine, object_file, own.substr(0, 40),
                                     std::string("#!/bin/sh\necho hi\n"), std::string(64, '\0')}) {
    EXPECT_FALSE(is_native_executable(refused));
  }
}

} // namespace
} // namespace vantor::core
