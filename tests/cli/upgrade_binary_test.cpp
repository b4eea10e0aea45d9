// The update check and `upgrade` from a copy of the built program in a folder of the test's own,
// against the fake releases service, with the real curl behind a wrapper that makes noise, and
// fake `gh` and package managers. The newer release is a small program that reports 0.17.0.
#include "fakes/fake_releases.hpp"
#include "support/colour_cases.hpp"
#include "support/exec_world.hpp"
#include "support/loopback.hpp"
#include "support/pty_run.hpp"
#include "support/run_binary.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// What the installed program prints for credential-process with kAdminId. A test that sees it
// knows the old program ran the command, since the fake release prints "new program ran" instead.
constexpr const char* kDocument =
    R"({"AccessKeyId":"ASIAFAKEKEY","Expiration":"2030-01-01T00:00:00Z",)"
    R"("SecretAccessKey":"fake/secret+key","SessionToken":"fake-session-token","Version":1})"
    "\n";

// Searches only three fixed directories, never the search path, so the wrapper named curl that
// SetUp writes is not mistaken for the real one. The first directory holding curl wins.
std::optional<fs::path> real_curl() {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    if (fs::exists(fs::path(dir) / "curl")) {
      return fs::path(dir) / "curl";
    }
  }
  return std::nullopt;
}

// A macro rather than a function, because GTEST_SKIP returns from the function it appears in, and
// that has to be the test body.
#define SKIP_WITHOUT_CURL()                                                                        \
  if (!real_curl()) {                                                                              \
    GTEST_SKIP() << "curl is not installed";                                                       \
  }

// Shorthand for the tag form the fake releases service lists for this program.
std::string tag(const std::string& version) { return FakeReleases::tag(version); }

// How many connections reached the listener, which accepts none: they wait in its queue.
std::size_t queued_connections(const LoopbackListener& listener) {
  ::fcntl(listener.fd(), F_SETFL, ::fcntl(listener.fd(), F_GETFL) | O_NONBLOCK);
  // The socket is made nonblocking first, so accept4 returns -1 once the queue is empty instead of
  // waiting for another connection.
  std::size_t count = 0;
  for (;;) {
    // Each queued connection is accepted and closed at once; the count is how many had finished
    // connecting and were waiting in the backlog.
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      return count;
    }
    ::close(fd);
    ++count;
  }
}

// A signed-in home (credential-process works without a daemon) and an installed copy of the
// program, with no update-check cache.
class UpgradeWorld : public ::testing::Test {
protected:
  // install runs first so that exe, link and original_size are set. Removing the update cache
  // makes every test start with no record of an earlier check.
  void SetUp() override {
    install(w.env.root() / "install");
    fs::remove(w.env.update_cache_file());
    // These variables point the program's release lookups at the fake server.
    for (const auto& [name, value] : releases.endpoint_env()) {
      w.env.set(name, value);
    }
    // The fake release writes its arguments and this marker to the record file, which shows
    // whether the environment reached the re-executed program.
    w.env.set("FAKE_RELEASE_RECORD", record().string());
    w.env.set("FAKE_RELEASE_MARKER", "same environment");
    // Without a real curl no wrapper is written, and the tests that need curl skip themselves.
    if (const auto curl = real_curl()) {
      // The download's noise must not reach our standard output; the listing is captured.
      w.env.write_script("curl",
                         "#!/bin/sh\n"
                         "case \" $* \" in *\" -o \"*) echo CURL-NOISE; echo CURL-NOISE >&2;; "
                         "esac\nexec " +
                             curl->string() + " \"$@\"\n");
    }
    // A gh that always fails, so every test that does not write its own gh goes to the releases
    // service.
    w.env.write_script("gh", "#!/bin/sh\nexit 1\n");
  }

  // A test may call this again to move the installation: exe, link and original_size are
  // reassigned each time.
  void install(const fs::path& dir) {
    fs::create_directories(dir);
    exe = dir / "vorn-vantor";
    link = dir / "tvk";
    // copy_file with default options fails if exe already exists, so each install needs a fresh
    // folder.
    fs::copy_file(VANTOR_TEST_BINARY, exe);
    // The link target is relative, so it resolves inside its own folder.
    fs::create_symlink("vorn-vantor", link);
    original_size = fs::file_size(exe);
  }

  // Through the short name, as a user would; or through `program`.
  BinaryRun run(const std::vector<std::string>& args) const { return run_program(link, args); }
  // Only the program changes; the environment is always w.env.
  BinaryRun run_program(const fs::path& program, const std::vector<std::string>& args) const {
    RunOptions options;
    options.program = program.string();
    return run_binary(w.env, args, options);
  }

  fs::path record() const { return w.env.root() / "record"; }
  // The installed program is still the copy of the built one.
  bool untouched() const { return fs::file_size(exe) == original_size; }
  // Whatever lies in the install folder besides the program and its link.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(exe.parent_path())) {
      if (entry.path() != exe && entry.path() != link) {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }
  // The newer release took the program's place, executable, with nothing left behind.
  void expect_new_program_installed() const {
    EXPECT_EQ(read_file(exe), fake_release);
    // Masking with perms::all keeps only the permission bits, which have to be exactly rwxr-xr-x.
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    // Nothing may be left behind from the download, such as a temporary file.
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  // The one request for the listing, with the headers every listing request carries.
  FakeRequest single_listing_request() const {
    const auto listing = releases.server.requests(FakeReleases::kListPath);
    EXPECT_EQ(listing.size(), 1u);
    // After recording the failure it returns an empty request, so callers can go on checking
    // headers without indexing an empty vector.
    if (listing.empty()) {
      return {};
    }
    // The API version header that every listing request has to carry.
    EXPECT_EQ(listing[0].header("X-GitHub-Api-Version"), "2022-11-28");
    return listing[0];
  }
  std::optional<std::string> cached_version() const {
    if (!fs::exists(w.env.update_cache_file())) {
      return std::nullopt;
    }
    // at throws if the cache has no version field.
    return nlohmann::json::parse(read_file(w.env.update_cache_file())).at("version");
  }

  CredentialWorld w;
  FakeReleases releases;
  fs::path exe;
  fs::path link;
  std::uintmax_t original_size = 0;
  // Read once per test, as a member initialiser, from the build's fake release program.
  const std::string fake_release = read_file(VANTOR_FAKE_RELEASE_BINARY);
};

TEST_F(UpgradeWorld, SameMajorReleaseIsInstalledAndRunsTheSameCommandLine) {
  SKIP_WITHOUT_CURL();
  releases.list({"other-tool@3.0.0", tag("0.17.0"), tag("0.18.0")});
  releases.asset(tag("0.17.0"), fake_release);

  // this-> is needed because the local named run is already in scope inside its own initialiser,
  // so a bare run(...) would name the variable.
  const BinaryRun run = this->run({"credential-process", "--context", kAdminId});
  EXPECT_EQ(run.status, 0) << run.err;
  // The new program ran in place of the old one and printed this instead of the credential
  // document.
  EXPECT_EQ(run.out, "new program ran\n");
  EXPECT_THAT(run.err, HasSubstr("▸ updating vorn-vantor v0.16.2 → v0.17.0...\n"
                                 "✓ updated to v0.17.0\n"));
  // The record shows that the new program got the link path as argv[0], the same arguments, and
  // the environment marker unchanged.
  EXPECT_EQ(read_file(record()), link.string() +
                                     "\ncredential-process\n--context\n111111111111/Admin\n"
                                     "marker=same environment\n");
  expect_new_program_installed();
  EXPECT_EQ(cached_version(), "0.17.0");
  const FakeRequest listing = single_listing_request();
  // The background check asks for 10 releases, while upgrade asks for 20.
  EXPECT_EQ(listing.query, "per_page=10");
  EXPECT_EQ(listing.header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(listing.header("User-Agent"), "vorn-vantor-cli");
  // The asset was fetched exactly once.
  EXPECT_EQ(releases.server.count(FakeReleases::asset_path(tag("0.17.0"))), 1u);
}

TEST_F(UpgradeWorld, MajorReleaseIsOnlyAnnounced) {
  SKIP_WITHOUT_CURL();
  releases.list({tag("1.0.0")});
  releases.asset(tag("1.0.0"), fake_release);

  const BinaryRun run = this->run({"credential-process", "--context", kAdminId});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kDocument);
  // A new major version is only announced: there is no download, and the exit status stays 0.
  EXPECT_EQ(run.err, "warning: vorn-vantor v1.0.0 available (major update) — run "
                     "`tvk upgrade` to update\n");
  EXPECT_TRUE(untouched());
  EXPECT_EQ(releases.server.count(FakeReleases::asset_path(tag("1.0.0"))), 0u);
  // The cache records the newest version seen, even though nothing was installed.
  EXPECT_EQ(cached_version(), "1.0.0");
}

// The notices and the messages of `upgrade` follow the colour rule of every other message:
// escapes only on a terminal, and only while NO_COLOR is unset or empty.
TEST_F(UpgradeWorld, NoticesAndUpgradeMessagesAreInColourOnlyOnATerminalWithoutNoColor) {
  SKIP_WITHOUT_CURL();
  // What the program wrote to standard error (on a terminal, everything it showed).
  const auto shown = [&](const ColourCase& c, const std::vector<std::string>& args) {
    if (!c.terminal) {
      const BinaryRun run = this->run(args);
      EXPECT_EQ(run.status, 0) << run.err;
      return run.err;
    }
    // argv[0] is "tvk", matching the link the program is started through.
    std::vector<std::string> argv{"tvk"};
    argv.insert(argv.end(), args.begin(), args.end());
    PtyRun run(w.env, link, argv);
    EXPECT_EQ(run.wait(), 0) << run.screen();
    return run.screen();
  };
  for (const ColourCase& c : kColourCases) {
    SCOPED_TRACE(c.name);
    apply_no_color(w.env, c);
    // The listing is set again on every pass because the upgrade step below replaces it with
    // 0.16.2.
    releases.list({tag("1.0.0")});
    const std::string notice = shown(c, {"credential-process", "--context", kAdminId});
    EXPECT_THAT(notice, HasSubstr("vorn-vantor v1.0.0 available (major update)")) << notice;
    EXPECT_EQ(notice.find("\x1b[33mwarning:\x1b[0m vorn-vantor v1.0.0") != std::string::npos,
              c.colour)
        << notice;
    // Any escape byte at all counts, so the output without colour has to be entirely free of
    // escapes.
    EXPECT_EQ(notice.find('\x1b') != std::string::npos, c.colour) << notice;

    // Listing the running version makes upgrade report that it is up to date, without downloading
    // anything.
    releases.list({tag("0.16.2")});
    const std::string upgrade = shown(c, {"upgrade"});
    EXPECT_THAT(upgrade, HasSubstr("already up to date")) << upgrade;
    EXPECT_EQ(upgrade.find("\x1b[32m✓\x1b[0m already up to date") != std::string::npos, c.colour)
        << upgrade;
    EXPECT_EQ(upgrade.find('\x1b') != std::string::npos, c.colour) << upgrade;
  }
  EXPECT_TRUE(untouched());
}

// The program an upgrade has just started runs the command line without checking again, so a
// release that misreads its own version cannot upgrade in a loop.
TEST_F(UpgradeWorld, RightAfterAnUpgradeTheNewProgramDoesNotCheckAgain) {
  releases.list({tag("0.17.0")});
  releases.asset(tag("0.17.0"), fake_release);
  // The variable that marks a run started by an upgrade, set here by hand.
  w.env.set("VORN_VANTOR_UPGRADED", "1");

  const BinaryRun run = this->run({"config", "path"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, (w.env.config_dir() / "config.toml").string() + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(untouched());
  // Not one request reached the fake service, not even the listing.
  EXPECT_TRUE(releases.server.requests().empty());
  // No cache file was written either, because the check never ran.
  EXPECT_EQ(cached_version(), std::nullopt);
}

struct RejectedCase {
  std::string name;
  std::string version;
  // The asset's body; "fake" for the 0.17.0 program, "arm" for it marked as another machine's.
  std::string body;
  // The status the asset path answers with; 200 unless a case sets it.
  unsigned status = 200;
};

class RejectedDownload : public UpgradeWorld, public ::testing::WithParamInterface<RejectedCase> {};

TEST_P(RejectedDownload, OldProgramStaysAndRunsTheCommand) {
  SKIP_WITHOUT_CURL();
  const RejectedCase& c = GetParam();
  std::string body = c.body;
  // Both placeholders start from the fake release's bytes.
  if (body == "fake" || body == "arm") {
    body = fake_release;
  }
  // Bytes 18 and 19 hold the ELF machine field, little-endian. Changing only those leaves the rest
  // of the program intact, so the rejection has to come from the machine check.
  if (c.body == "arm") {
    body[18] = 22; // e_machine: EM_S390
    body[19] = 0;
  }
  releases.list({tag(c.version)});
  releases.asset(tag(c.version), body, c.status);

  const BinaryRun run = this->run({"credential-process", "--context", kAdminId});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kDocument);
  // Every rejected download prints the progress line, then falls back to the ordinary notice, and
  // the old program goes on to run the command.
  EXPECT_EQ(run.err, "▸ updating vorn-vantor v0.16.2 → v" + c.version +
                         "...\nwarning: vorn-vantor v" + c.version +
                         " available — run `tvk upgrade` to update\n");
  EXPECT_TRUE(untouched());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(record())) << "the download ran as the command";
  EXPECT_EQ(releases.server.count(FakeReleases::asset_path(tag(c.version))), 1u);
}

// OtherVersion lists 0.17.1 while the fake program reports 0.17.0; NotFound answers the asset
// request with 404.
INSTANTIATE_TEST_SUITE_P(Downloads, RejectedDownload,
                         ::testing::Values(RejectedCase{"Script", "0.17.0",
                                                        "#!/bin/sh\necho vorn-vantor 0.17.0\n"},
                                           RejectedCase{"OtherMachine", "0.17.0", "arm"},
                                           RejectedCase{"OtherVersion", "0.17.1", "fake"},
                                           RejectedCase{"NotFound", "0.17.0", "fake", 404}),
                         [](const auto& param_info) { return param_info.param.name; });

// A download that failed is not tried again by the commands after it, until the next daily
// check of the releases.
TEST_F(UpgradeWorld, AFailedDownloadIsTriedOncePerCheck) {
  SKIP_WITHOUT_CURL();
  releases.list({tag("0.17.0")});
  // The asset answers 404, so every download attempt fails.
  releases.asset(tag("0.17.0"), "missing", 404);
  const std::string notice =
      "warning: vorn-vantor v0.17.0 available — run `tvk upgrade` to update\n";

  const BinaryRun first = this->run({"credential-process", "--context", kAdminId});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "▸ updating vorn-vantor v0.16.2 → v0.17.0...\n" + notice);
  const auto cache = nlohmann::json::parse(read_file(w.env.update_cache_file()));
  EXPECT_EQ(cache.at("version"), "0.17.0");
  // failed_upgrade remembers the version whose download failed, so later commands skip the
  // download for it.
  EXPECT_EQ(cache.at("failed_upgrade"), "0.17.0");
  // Three more commands print only the notice, with no progress line, and still run the old
  // program.
  for (int i = 0; i < 3; ++i) {
    const BinaryRun next = this->run({"credential-process", "--context", kAdminId});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out, kDocument);
    EXPECT_EQ(next.err, notice);
  }
  EXPECT_EQ(releases.server.count(FakeReleases::asset_path(tag("0.17.0"))), 1u);
  // The listing was asked for once: each later command reused the check made today.
  EXPECT_EQ(releases.server.count(FakeReleases::kListPath), 1u);
  // The cache still says when the releases were last asked for.
  EXPECT_EQ(nlohmann::json::parse(read_file(w.env.update_cache_file())), cache);

  auto aged = cache;
  // Moving checked_at back 86,400 s, one day, makes the next command list again and retry the
  // download, which brings both counts to 2.
  aged["checked_at"] = cache.at("checked_at").get<std::uint64_t>() - 86'400;
  w.env.write_file(w.env.update_cache_file(), aged.dump());
  const BinaryRun after_a_day = this->run({"credential-process", "--context", kAdminId});
  EXPECT_EQ(after_a_day.status, 0) << after_a_day.err;
  EXPECT_EQ(after_a_day.err, "▸ updating vorn-vantor v0.16.2 → v0.17.0...\n" + notice);
  EXPECT_EQ(releases.server.count(FakeReleases::kListPath), 2u);
  EXPECT_EQ(releases.server.count(FakeReleases::asset_path(tag("0.17.0"))), 2u);
  EXPECT_TRUE(untouched());
}

TEST_F(UpgradeWorld, StuckCurlHoldsTheCommandUpForTheLimitOnly) {
  // A curl that hangs for 60 s, longer than the test allows.
  w.env.write_script("curl", "#!/bin/sh\nexec sleep 60\n");
  const auto start = std::chrono::steady_clock::now();
  const BinaryRun run = this->run({"credential-process", "--context", kAdminId});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kDocument);
  // Finishing in under 15 s shows the check gives up after a limit while the command still
  // succeeds.
  EXPECT_LT(took, std::chrono::seconds(15));
  // Nothing learnt: no newer version known until the next day's check.
  EXPECT_EQ(cached_version(), "0.16.2");
}

// Offline behind a host that takes the connection and never answers: the first command waits
// for the check, the next nine find it made today.
TEST_F(UpgradeWorld, AReleasesApiThatNeverAnswersIsAskedOncePerDay) {
  SKIP_WITHOUT_CURL();
  // The listener never accepts; the kernel still completes connections and queues them, so curl
  // connects and then waits for an answer.
  LoopbackListener silent;
  w.env.set("VORN_VANTOR_RELEASES_API_URL", "http://127.0.0.1:" + std::to_string(silent.port()));
  const std::vector<std::vector<std::string>> commands = {
      {"credential-process", "--context", kAdminId}, {"shell-init", "bash"}, {"config", "path"}};
  // Ten runs cycle through three commands, so the check cannot be tied to one of them.
  for (int i = 0; i < 10; ++i) {
    const BinaryRun run = this->run(commands[static_cast<std::size_t>(i) % commands.size()]);
    EXPECT_EQ(run.status, 0) << run.err;
  }
  // Exactly one connection arrived, from the first run, which timed out and recorded the check;
  // the nine runs after it did not connect.
  EXPECT_EQ(queued_connections(silent), 1u);
  EXPECT_EQ(cached_version(), "0.16.2");
}

// ---- upgrade -----------------------------------------------------------------------------------

std::string upgrade_lines(const fs::path& exe, const std::string& tail) {
  // canonical resolves the link and any relative parts, so the expected path is that of the real
  // file.
  return "▸ current version: 0.16.2\n▸ installed at: " + fs::canonical(exe).string() +
         "\n▸ checking for updates...\n" + tail;
}

TEST_F(UpgradeWorld, UpgradeThroughGh) {
  // The fake gh appends every call's arguments to gh-calls. For release list it prints a tag list;
  // for release download it copies the fake release to the path given after -O.
  w.env.write_script(
      "gh", "#!/bin/sh\necho \"$@\" >> \"" + (w.env.root() / "gh-calls").string() +
                "\"\n"
                "case \"$1 $2\" in\n"
                "'release list') echo '[{\"tagName\":\"@vorn-dev/vantor@0.16.1\"},"
                "{\"tagName\":\"@vorn-dev/vantor@0.17.0\"},{\"tagName\":\"x@9\"}]';;\n"
                "'release download') while [ $# -gt 0 ]; do [ \"$1\" = -O ] && out=\"$2\"; "
                "shift; done; cp '" VANTOR_FAKE_RELEASE_BINARY "' \"$out\";;\n"
                "esac\n");
  // Removing the link shows that upgrade puts it back. Afterwards it points at the canonical
  // absolute path, not at the relative name install used.
  fs::remove(link);

  const BinaryRun run = run_program(exe, {"upgrade"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, upgrade_lines(exe, "▸ latest version: 0.17.0\n"
                                        "▸ downloading v0.17.0...\n"
                                        "✓ updated to v0.17.0\n"));
  expect_new_program_installed();
  EXPECT_EQ(fs::read_symlink(link), fs::canonical(exe));
  EXPECT_FALSE(fs::exists(record())) << "upgrade re-executed the program";
  // Going through gh sends no request to the releases server.
  EXPECT_TRUE(releases.server.requests().empty());

  const std::string calls = read_file(w.env.root() / "gh-calls");
  // The asset is downloaded into the program's own folder.
  EXPECT_THAT(calls, HasSubstr("release list -R pellamond/vorn --json tagName -L 50\n"
                               "release download @vorn-dev/vantor@0.17.0 -R pellamond/vorn -p "
                               "vorn-vantor-linux-amd64 -O " +
                               fs::canonical(exe.parent_path()).string() + "/"));
  EXPECT_THAT(calls, HasSubstr(" --clobber\n"));
}

TEST_F(UpgradeWorld, UpgradeThroughTheReleasesApiFollowsTheRedirectWithoutTheToken) {
  // The token has to go to the listing and to the asset endpoint, but not to the host the redirect
  // leads to.
  w.env.set("GITHUB_TOKEN", "tok-123");
  // 0.17.0 is chosen although it is neither first nor last in the listing.
  releases.list({tag("0.16.1"), tag("0.17.0"), tag("0.16.9")});
  // A 302 whose Location is a path on the same fake server.
  releases.server.on(FakeReleases::asset_path(tag("0.17.0")), [](const FakeRequest&) {
    FakeReply reply;
    reply.status = 302;
    reply.headers.emplace_back("Location", "/storage/blob?sig=1");
    return reply;
  });
  releases.server.on("/storage/blob", [this](const FakeRequest&) {
    FakeReply reply;
    reply.body = fake_release;
    return reply;
  });

  const BinaryRun run = this->run({"upgrade"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, upgrade_lines(exe, "▸ latest version: 0.17.0\n"
                                        "▸ downloading v0.17.0...\n"
                                        "✓ updated to v0.17.0\n"));
  expect_new_program_installed();
  EXPECT_EQ(fs::read_symlink(link), fs::canonical(exe));
  const FakeRequest listing = single_listing_request();
  // upgrade lists 20 releases, against the 10 of the background check.
  EXPECT_EQ(listing.query, "per_page=20");
  EXPECT_EQ(listing.header("Authorization"), "Bearer tok-123");
  const auto asset = releases.server.requests(FakeReleases::asset_path(tag("0.17.0")));
  ASSERT_EQ(asset.size(), 1u);
  EXPECT_EQ(asset[0].header("Accept"), "application/octet-stream");
  EXPECT_EQ(asset[0].header("Authorization"), "Bearer tok-123");
  const auto storage = releases.server.requests("/storage/blob");
  ASSERT_EQ(storage.size(), 1u);
  // The storage request carries no Authorization header.
  EXPECT_EQ(storage[0].header("Authorization"), "");
}

struct NoInstallCase {
  std::string name;
  std::vector<std::string> tags;
  unsigned status;
  std::string tail;
  int exit_status;
};

class UpgradeWithoutInstall : public UpgradeWorld,
                              public ::testing::WithParamInterface<NoInstallCase> {};

TEST_P(UpgradeWithoutInstall, LeavesTheProgramAlone) {
  // Each case sets the tags and the status of the listing, the expected lines after the common
  // start, and the exit code.
  releases.list(GetParam().tags, GetParam().status);
  const BinaryRun run = this->run({"upgrade"});
  EXPECT_EQ(run.status, GetParam().exit_status);
  EXPECT_EQ(run.err, upgrade_lines(exe, GetParam().tail));
  EXPECT_TRUE(untouched());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A listing whose newest tag is the running version exits 0. Both a 403 answer and a listing with
// none of this program's tags read as "no releases found" and exit 1.
INSTANTIATE_TEST_SUITE_P(
    Listings, UpgradeWithoutInstall,
    ::testing::Values(
        NoInstallCase{"UpToDate",
                      {tag("0.16.2"), tag("0.16.1")},
                      200,
                      "▸ latest version: 0.16.2\n✓ already up to "
                      "date\n",
                      0},
        NoInstallCase{"Refused", {tag("0.17.0")}, 403, "warning: no releases found\n", 1},
        NoInstallCase{"NoReleaseTag", {"other@1.0.0"}, 200, "warning: no releases found\n", 1}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(UpgradeWorld, UpgradeRefusesADownloadReportingAnotherVersion) {
  // The listing offers 0.17.1, but the downloaded program reports 0.17.0. Unlike the background
  // check, upgrade fails with status 1 instead of falling back.
  releases.list({tag("0.17.1")});
  releases.asset(tag("0.17.1"), fake_release);
  const BinaryRun run = this->run({"upgrade"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err,
              HasSubstr("▸ downloading v0.17.1...\n"
                        "Error: the download of v0.17.1 was not installed\n\nCaused by:\n"
                        "    the downloaded program reports \"vorn-vantor 0.17.0\" instead "
                        "of \"vorn-vantor 0.17.1\"\n"));
  EXPECT_THAT(run.err, Not(HasSubstr("updated to")));
  EXPECT_TRUE(untouched());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(UpgradeWorld, UpgradeThroughThePackageManagerThatInstalledIt) {
  // An install folder under node_modules/.pnpm is what leads to pnpm; the second install below,
  // under @vorn-dev, leads to npm.
  install(w.env.root() / "lib" / "node_modules" / ".pnpm" / "vantor");
  // The fake pnpm records its arguments and exits 0.
  w.env.write_script("pnpm", "#!/bin/sh\necho \"$@\" > \"" + (w.env.root() / "pnpm-args").string() +
                                 "\"\n");
  BinaryRun run = this->run({"upgrade"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("▸ pnpm install detected — upgrading via pnpm\n"
                                 "✓ upgraded to the latest @vorn-dev/vantor via "
                                 "pnpm\n"));
  EXPECT_EQ(read_file(w.env.root() / "pnpm-args"), "add -g @vorn-dev/vantor@latest\n");

  install(w.env.root() / "lib" / "node_modules" / "@vorn-dev" / "vantor");
  // npm exits 7, but upgrade reports the failure with status 1.
  w.env.write_script("npm", "#!/bin/sh\nexit 7\n");
  run = this->run({"upgrade"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("error: `npm install -g @vorn-dev/vantor@latest` failed\n"));
  // Neither package-manager path sent any request to the releases server.
  EXPECT_TRUE(releases.server.requests().empty());
}

} // namespace
} // namespace vantor::testing
