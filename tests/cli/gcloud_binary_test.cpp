// Google Cloud from the built program against a `gcloud` that behaves as the real one: slow to
// start, its own formats and failure texts, offline, asking for a new sign-in, hanging, killed,
// printing garbage. The commands follow the shell's project, hand children the context's
// identity alone, tell an outage from a lost session, stop a gcloud that does not answer, leave
// no gcloud behind when they are ended, and say what happened.
#include "core/agent_allowlist.hpp"
#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "fakes/fake_gcloud.hpp"
#include "support/exec_world.hpp"
#include "support/loopback.hpp"
#include "support/process_probe.hpp"
#include "support/run_binary.hpp"
#include "support/serve_child.hpp"
#include "util/unicode.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kTokenCall = "`gcloud auth application-default print-access-token`";
const std::string kListCall =
    "`gcloud projects list --filter=lifecycleState:ACTIVE --format=json`";

// Signed in to both providers; Google Cloud through a gcloud that knows two projects and stops
// answering after two seconds when it hangs. The shop project is the stored default.
struct GcloudWorld : CredentialWorld {
  FakeGcloud gcloud{env};

  explicit GcloudWorld(const std::string& gcp_settings = "gcloud_timeout_seconds = 2\n") {
    env.write_file(env.config_dir() / "config.toml",
                   "[providers.aws]\nport = " + std::to_string(credential_port.port()) +
                       "\ndefault_region = \"eu-west-1\"\n\n[providers.gcp]\n" + gcp_settings);
    store_gcp_session();
    gcloud.sign_in("dev@example.com", {{"my-proj", "My Project"}, {"shop-prd-1", "Shop"}});
    core::write_default_context(env.config_dir(), project("shop-prd-1", "Shop"));
  }

  static plugin::Context project(const std::string& id, const std::string& name) {
    return plugin::Context{"gcp", id, name, {id, name}, {}, {{"project_id", id}}, "us-central1"};
  }
  void cache_projects() const {
    core::write_context_cache(env.config_dir(), "gcp",
                              {project("my-proj", "My Project"), project("shop-prd-1", "Shop")});
  }
  // What `eval "$(tvk use gcp my-proj)"` leaves in a shell.
  void switch_shell_to_my_proj() {
    env.set("VORN_VANTOR_SEGMENTS", "gcp:My-Project:blue:1");
    env.set("GOOGLE_CLOUD_PROJECT", "my-proj");
    env.set("CLOUDSDK_CORE_PROJECT", "my-proj");
  }
  bool marked_for_login() const {
    return fs::exists(env.config_dir() / "needs-login" / "gcp");
  }
  // Every gcloud the fake saw has ended.
  ::testing::AssertionResult no_gcloud_left() const {
    for (const GcloudCall& call : gcloud.calls()) {
      if (!process_gone(call.pid)) {
        return ::testing::AssertionFailure() << "gcloud " << call.pid << " still runs";
      }
    }
    return ::testing::AssertionSuccess();
  }
};

// Prints the variables the child sees, "-" for unset ones, each followed by "|".
std::vector<std::string> printing(std::vector<std::string> words,
                                  const std::vector<std::string>& names) {
  std::string script;
  for (const auto& name : names) {
    script += "printf '%s|' \"${" + name + "--}\"; ";
  }
  words.insert(words.end(), {"--", "sh", "-c", script});
  return words;
}

TEST(GcloudBinary, ExecFollowsTheShellsProjectElseTheDefault) {
  struct Case {
    const char* name;
    bool switched;
    std::vector<std::string> words;
    std::string seen;
  };
  const Case cases[] = {
      {"shell switched by use", true, {"exec"}, "my-proj|my-proj|ya29.fake-token|"},
      {"shell switched, provider named", true, {"exec", "--provider", "gcp"},
       "my-proj|my-proj|ya29.fake-token|"},
      {"shell on the default", false, {"exec"}, "shop-prd-1|shop-prd-1|ya29.fake-token|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GcloudWorld w;
    // As slow as the real one; the projects are listed live to find the shell's.
    w.gcloud.start_slowly(500ms);
    if (c.switched) {
      w.switch_shell_to_my_proj();
    } else {
      // A project the user set by hand is not a switch of ours.
      w.env.set("CLOUDSDK_CORE_PROJECT", "my-proj");
    }
    const BinaryRun run = run_binary(
        w.env, printing(c.words, {"GOOGLE_CLOUD_PROJECT", "CLOUDSDK_CORE_PROJECT",
                                  "CLOUDSDK_AUTH_ACCESS_TOKEN"}));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.seen);
    EXPECT_EQ(run.err, "");
  }
}

TEST(GcloudBinary, AGoogleCloudChildActsAsTheContextsIdentityOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string seen;
  };
  const std::string others = "/keys/robot.json|other@example.com|billing-proj|imp@x.iam|";
  const Case cases[] = {
      {"exec", {"exec", "-c", "gcp:my-proj"}, "-|-|-|-|ya29.fake-token|"},
      {"agent exec", {"agent", "exec", "-p", "gcp:my-proj"}, "-|-|-|-|ya29.fake-token|"},
      // A child of an AWS context keeps them: they are not AWS's.
      {"exec of an AWS context", {"exec", "-c", "aws:Admin"}, others + "-|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GcloudWorld w;
    w.cache_projects();
    core::write_context_cache(w.env.config_dir(), "aws", {CredentialWorld::aws_context("Admin")});
    core::save_agent_allowlist(w.env.config_dir(), {"my-proj"});
    w.env.set("GOOGLE_APPLICATION_CREDENTIALS", "/keys/robot.json");
    w.env.set("CLOUDSDK_CORE_ACCOUNT", "other@example.com");
    w.env.set("GOOGLE_CLOUD_QUOTA_PROJECT", "billing-proj");
    w.env.set("CLOUDSDK_AUTH_IMPERSONATE_SERVICE_ACCOUNT", "imp@x.iam");
    const BinaryRun run = run_binary(
        w.env, printing(c.words, {"GOOGLE_APPLICATION_CREDENTIALS", "CLOUDSDK_CORE_ACCOUNT",
                                  "GOOGLE_CLOUD_QUOTA_PROJECT",
                                  "CLOUDSDK_AUTH_IMPERSONATE_SERVICE_ACCOUNT",
                                  "CLOUDSDK_AUTH_ACCESS_TOKEN"}));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.seen);
  }
}

// Offline, gcloud advises a new sign-in in the same breath as it reports that the service could
// not be reached: that is an outage, which marks nothing. A refused sign-in is a lost session.
TEST(GcloudBinary, AnOutageIsNotALostSession) {
  struct Case {
    const char* name;
    GcloudMode mode;
    std::string error_start;
    bool marked;
  };
  const Case cases[] = {
      {"offline", GcloudMode::Offline,
       "Error: Failed to get credentials for My Project: network error: ERROR: "
       "(gcloud.auth.application-default.print-access-token) There was a problem refreshing "
       "your current auth tokens: HTTPSConnectionPool(host='oauth2.googleapis.com'",
       false},
      {"reauthentication required", GcloudMode::Reauth,
       "Error: Failed to get credentials for My Project: refresh token expired — "
       "re-authentication required. Run: tvk login gcp\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GcloudWorld w;
    w.cache_projects();
    // The session has run out, so start-up renews it first (no daemon runs).
    const auto now = plugin::now_utc();
    core::Vault(w.env.config_dir())
        .store_tokens("gcp", plugin::AuthTokens{"gcp",
                                                {{"account", "dev@example.com"},
                                                 {"backend", "gcloud"}},
                                                now - 1min, now + 8h});
    w.gcloud.set_mode(c.mode);
    const BinaryRun run = run_binary(w.env, {"exec", "-c", "gcp:my-proj", "--", "true"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.find(c.error_start) != std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Run: tvk login") != std::string::npos, c.marked) << run.err;
    EXPECT_EQ(w.marked_for_login(), c.marked);
  }
}

// Every command that runs gcloud unattended ends when gcloud does not answer, naming the call,
// and leaves no gcloud running.
TEST(GcloudBinary, AHangingGcloudDoesNotHangTheCommand) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string stopped = " did not answer within 2s and was stopped";
  const Case cases[] = {
      {"exec",
       {"exec", "-c", "gcp:my-proj", "--", "true"},
       1,
       "Error: Failed to get credentials for My Project: network error: " + kTokenCall + stopped +
           "\n"},
      {"agent exec",
       {"agent", "exec", "-p", "gcp:my-proj", "--", "true"},
       1,
       "Error: GCP credentials unavailable (network error: " + kTokenCall + stopped +
           "). Run: tvk login gcp\n"},
      {"sync",
       {"sync", "gcp"},
       1,
       "Syncing Google Cloud contexts...\nGoogle Cloud: failed to sync: network error: " +
           kListCall + stopped + "\nError: No provider was synced\n"},
      {"contexts", {"contexts", "gcp"}, 0, "Google Cloud: network error: " + kListCall + stopped + "\n"},
      {"console",
       {"console", "gcp:my-proj"},
       1,
       "Error: No context matching 'gcp:my-proj'. Listing failed for Google Cloud: network "
       "error: " +
           kListCall + stopped + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GcloudWorld w;
    if (c.args.front() != "contexts" && c.args.front() != "console" && c.args.front() != "sync") {
      w.cache_projects();
    }
    core::save_agent_allowlist(w.env.config_dir(), {"my-proj"});
    w.gcloud.set_mode(GcloudMode::Hang);
    const BinaryRun run = run_binary(w.env, c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_FALSE(w.gcloud.calls().empty());
    EXPECT_TRUE(w.no_gcloud_left());
  }
}

// SIGTERM, as `timeout` or a supervisor sends it, ends the command and the gcloud it waits for.
TEST(GcloudBinary, ACommandEndedByASignalLeavesNoGcloud) {
  const std::vector<std::string> commands[] = {
      {"exec", "-c", "gcp:my-proj", "--", "true"},
      {"agent", "exec", "-p", "gcp:my-proj", "--", "true"},
      {"sync", "gcp"},
      {"console", "gcp:my-proj"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args.front() + " " + args[1]);
    GcloudWorld w("");
    if (args.front() != "console" && args.front() != "sync") {
      w.cache_projects();
    }
    core::save_agent_allowlist(w.env.config_dir(), {"my-proj"});
    w.gcloud.set_mode(GcloudMode::Hang);
    ServeChild command(w.env, args);
    for (int i = 0; i < 1000 && w.gcloud.calls().empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(w.gcloud.calls().empty()) << command.err();
    ::kill(command.pid(), SIGTERM);
    EXPECT_EQ(command.finish(), 128 + SIGTERM) << command.err();
    EXPECT_TRUE(w.no_gcloud_left());
  }
}

// What gcloud printed for the account is shown as text, never as terminal control.
TEST(GcloudBinary, StatusShowsGarbageFromGcloudEscaped) {
  GcloudWorld w;
  const auto now = plugin::now_utc();
  // What the sign-in stores from `gcloud auth list` when gcloud prints garbage: its output as
  // UTF-8, escape sequences and NUL included.
  const std::string garbage = util::utf8_lossy(std::string(gcloud_says::kGarbage) +
                                               std::string(1, '\0') + "me@example.com");
  core::Vault(w.env.config_dir())
      .store_tokens("gcp", plugin::AuthTokens{"gcp", {{"account", garbage}, {"backend", "gcloud"}},
                                              now + 1h, now + 8h});
  const BinaryRun run = run_binary(w.env, {"status"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("  Account: \uFFFD]0;owned\uFFFD\uFFFD[2J\uFFFD\uFFFD\uFFFDme@example.com "
                         "(via gcloud)\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(run.out.find('\0'), std::string::npos);
}

TEST(GcloudBinary, FailuresSayWhatHappened) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<GcloudMode> mode;
    std::optional<GcloudReply> listing;
    std::string err;
  };
  const Case cases[] = {
      {"sync, gcloud killed",
       {"sync", "gcp"},
       std::nullopt,
       GcloudReply{.signal = "KILL"},
       "Syncing Google Cloud contexts...\nGoogle Cloud: failed to sync: " + kListCall +
           " was killed by SIGKILL\n"},
      {"console, reauthentication required",
       {"console", "gcp:my-proj"},
       GcloudMode::Reauth,
       std::nullopt,
       "Error: No context matching 'gcp:my-proj'. Listing failed for Google Cloud: refresh token "
       "expired — re-authentication required. Run: tvk login gcp\n"},
      {"console, garbage",
       {"console", "gcp:my-proj"},
       GcloudMode::Garbage,
       std::nullopt,
       "Error: No context matching 'gcp:my-proj'. Listing failed for Google Cloud: failed to "
       "parse gcloud projects list: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GcloudWorld w;
    if (c.mode) {
      w.gcloud.set_mode(*c.mode);
    }
    if (c.listing) {
      w.gcloud.on({"projects", "list", "--filter=lifecycleState:ACTIVE", "--format=json"},
                  *c.listing);
    }
    const BinaryRun run = run_binary(w.env, c.args);
    EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
    EXPECT_TRUE(w.no_gcloud_left());
  }
}

// The daemon of a home with its own AWS port and Google Cloud as configured.
struct DaemonHome {
  TestEnv env;
  FakeGcloud gcloud{env};
  DaemonHome() {
    env.write_file(env.config_dir() / "initialized.json", "{}\n");
    env.write_file(env.config_dir() / "config.toml",
                   "[providers.aws]\nport = " + std::to_string(free_port()) +
                       "\nauto_reauth = false\n\n[providers.gcp]\ngcloud_timeout_seconds = 5\n");
  }
  bool called(const std::vector<std::string>& args) const {
    for (const GcloudCall& call : gcloud.calls()) {
      if (call.args == args) {
        return true;
      }
    }
    return false;
  }
};

const std::vector<std::string> kBrowserSignIn = {"auth", "application-default", "login",
                                                 "--launch-browser"};

// Offline the daemon's renewal fails as an outage: no needs-login mark, no browser sign-in.
TEST(GcloudDaemon, OfflineIsLoggedAsAnOutageAndOpensNoBrowser) {
  DaemonHome home;
  home.gcloud.sign_in("dev@example.com", {{"my-proj", "My Project"}});
  home.gcloud.set_mode(GcloudMode::Offline);
  const auto now = plugin::now_utc();
  core::Vault(home.env.config_dir())
      .store_tokens("gcp", plugin::AuthTokens{"gcp",
                                              {{"account", "dev@example.com"},
                                               {"backend", "gcloud"}},
                                              now - 1min, now + 8h});
  ServeChild daemon(home.env, {"serve", "--foreground"});
  ASSERT_TRUE(daemon.wait_for("Network error during session refresh for gcp: ")) << daemon.err();
  // A second pass (a minute later) would find the same; none of them asks for a sign-in.
  EXPECT_FALSE(fs::exists(home.env.config_dir() / "needs-login" / "gcp"));
  EXPECT_FALSE(home.called(kBrowserSignIn));
  ::kill(daemon.pid(), SIGTERM);
  EXPECT_EQ(daemon.finish(), 0) << daemon.err();
}

// The daemon's browser sign-in ends with the daemon, however the daemon is ended.
TEST(GcloudDaemon, DISABLED_ItsBrowserSignInEndsWithIt) {
  for (const int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    DaemonHome home;
    // Nobody is signed in to Google Cloud: the first pass starts the sign-in, which waits for
    // the user.
    home.gcloud.on(kBrowserSignIn, {.hang = true});
    ServeChild daemon(home.env, {"serve", "--foreground"});
    for (int i = 0; i < 1000 && !home.called(kBrowserSignIn); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(home.called(kBrowserSignIn)) << daemon.err();
    ::kill(daemon.pid(), sig);
    daemon.finish();
    for (const GcloudCall& call : home.gcloud.calls()) {
      EXPECT_TRUE(process_gone(call.pid)) << call.pid;
    }
  }
}

} // namespace
} // namespace vantor::testing
