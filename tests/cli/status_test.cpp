// The status report, its prompt segments and its time forms.
#include "cli/status.hpp"

#include "cli/provider_fixture.hpp"
#include "core/state_files.hpp"
#include "core/vault.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vantor::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugin::Context;

// The lookup is exact and case-sensitive. "Red", an unknown name and the empty name all fall back
// to the reset escape, with no error and no near match.
TEST(Status, PromptColourNamesMapExactly) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"red", "\x1b[31m"},   {"white", "\x1b[37m"}, {"bright_yellow", "\x1b[93m"},
      {"orange", "\x1b[0m"}, {"Red", "\x1b[0m"},    {"", "\x1b[0m"},
  };
  for (const auto& [name, escape] : cases) {
    EXPECT_EQ(prompt_color_escape(name), escape) << name;
  }
}

class StatusReport : public testing::TwoProviders {
protected:
  // Each provider words the lines of its session: the fakes answer as the real plug-ins do.
  StatusReport() {
    // Set in the constructor so that every test of the fixture sees these flags before its body
    // runs.
    aws_tables_like_real = true;
    gcp_like_real = true;
  }

  // Renders into a string stream so that tests can compare the whole report byte for byte; dir(),
  // registry and the fakes come from TwoProviders.
  std::string report(const StatusWorld& world) const {
    std::ostringstream out;
    write_status(dir(), registry, world, out);
    return out.str();
  }
};

TEST_F(StatusReport, NoSessionsAnywhere) {
  // StatusWorld is filled by position: the current time, whether the daemon runs, whether the call
  // came through the shell wrapper, the shell name, and the shell paths.
  EXPECT_EQ(report({now, false, true, "bash", {}}),
            "AWS Identity Center\n  Status: not authenticated\n  Run: tvk login aws\n\n"
            "Google Cloud\n  Status: not authenticated\n  Run: tvk login gcp\n\n"
            "No active sessions. Run: tvk login <provider>\n"
            "Daemon: not running\n");
}

TEST_F(StatusReport, SessionsDefaultsAndDaemon) {
  const core::Vault vault(dir());
  // 3700s is 1 h 1 min 40 s, and the report shows "1 hour(s) 1 minute(s)", so the leftover seconds
  // are dropped.
  vault.store_tokens("aws", testing::fake_tokens("a", now + 3700s, now + 24h, "aws"));
  auto gcp_tokens = testing::fake_tokens("g", now + 1h, now + 24h, "gcp");
  // The account secret is what fills the Google Cloud "Account:" line.
  gcp_tokens.secrets = {{"account", "me@example.com"}};
  vault.store_tokens("gcp", gcp_tokens);
  core::write_default_context(dir(),
                              Context{"aws", "1/Admin", "prod admin", {}, {}, {}, "eu-west-1"});
  core::write_default_context(dir(), Context{"gcp", "p", "My Project", {}, {}, {}, ""});

  // With the daemon running, AWS shows "Auto-refresh: on". Because the call came through the
  // wrapper, no shell hint follows "Daemon: running".
  EXPECT_EQ(report({now, true, true, std::nullopt, {}}),
            "AWS Identity Center\n  SSO token: 1 hour(s) 1 minute(s) remaining\n"
            "  Auto-refresh: on\n  Default context: prod admin (eu-west-1)\n\n"
            "Google Cloud\n  Account: me@example.com (via gcloud)\n  Credentials: gcloud ADC\n"
            "  Default project: My Project\n\n"
            "Daemon: running\n");

  // An ended AWS session and a Google Cloud one without account that needs login.
  vault.store_tokens("aws", testing::fake_tokens("a", now - 1s, now - 1s, "aws"));
  // An empty account string counts as having no account: the block drops the Account and
  // Credentials lines and says "Managed by gcloud".
  gcp_tokens.secrets = {{"account", ""}};
  vault.store_tokens("gcp", gcp_tokens);
  // The Google Cloud token times are unchanged from the first report, so it is this mark that
  // brings in the reauth line.
  core::mark_needs_login(dir(), "gcp");
  EXPECT_EQ(
      report({now, false, true, std::nullopt, {}}),
      "AWS Identity Center\n  SSO token: expired\n"
      "  SSO session ended — run: tvk login aws\n  Default context: prod admin (eu-west-1)\n\n"
      "Google Cloud\n  Managed by gcloud\n  Reauth required — run: tvk login gcp\n"
      "  Default project: My Project\n\n"
      "Daemon: not running\n");
}

// Only a session that needs login names `tvk login`; one whose refresh token still works says
// that it is renewed.
TEST_F(StatusReport, TheLinesFollowTheSessionsHealth) {
  // session_left and refresh_left are offsets from now for the access and refresh expiries; marked
  // sets the needs-login mark; lines is the expected AWS block.
  struct Case {
    std::string what;
    std::chrono::seconds session_left;
    std::chrono::seconds refresh_left;
    bool marked;
    bool daemon;
    std::string lines;
  };
  const std::string ended = "  SSO session ended — run: tvk login aws\n";
  // An expired access token with a live refresh token is reported as renewable, by the daemon or
  // by the next command. The ended line comes only from a closed refresh window or the mark;
  // "refused refresh" still has 30 minutes of access but ends the session because it is marked.
  const std::vector<Case> cases{
      {"access lapsed, daemon running", -30s, 8h, false, true,
       "  SSO token: expired\n  Auto-refresh: on — renewed at the daemon's next check\n"},
      {"access lapsed, no daemon", -30s, 8h, false, false,
       "  SSO token: expired\n  Auto-refresh: off (daemon not running) — the next command "
       "renews it\n"},
      {"refresh window closed", -30s, -1s, false, true, "  SSO token: expired\n" + ended},
      {"refused refresh", 30min, 8h, true, true, "  SSO token: 30 minute(s) remaining\n" + ended},
      {"valid", 30min, 8h, false, true,
       "  SSO token: 30 minute(s) remaining\n  Auto-refresh: on\n"},
  };
  const core::Vault vault(dir());
  for (const auto& c : cases) {
    // The cases share one vault, and each one overwrites the AWS tokens before its report.
    vault.store_tokens(
        "aws", testing::fake_tokens("a", now + c.session_left, now + c.refresh_left, "aws"));
    if (c.marked) {
      core::mark_needs_login(dir(), "aws");
    }
    // Google Cloud is never signed in here, so its block is the same in every case.
    EXPECT_EQ(report({now, c.daemon, true, std::nullopt, {}}),
              "AWS Identity Center\n" + c.lines +
                  "\nGoogle Cloud\n  Status: not authenticated\n  Run: tvk login gcp\n\n" +
                  (c.daemon ? "Daemon: running\n" : "Daemon: not running\n"))
        << c.what;
  }
}

TEST_F(StatusReport, ShellIntegrationHint) {
  const std::string hint = "\nShell integration not detected — `tvk use` / `tvk login` can't "
                           "switch this shell.\n  Enable it: tvk shell-init --install zsh\n";
  // Start-up files are looked up under env.home().
  const ShellPaths paths{env.home(), {}};
  struct Case {
    std::string what;
    bool dispatched;
    std::optional<std::string> rc;
    bool shown;
  };
  // The hint stays hidden when the call came through the wrapper, or when .zshrc holds the block
  // or the line serve --install writes. A commented-out loader does not count.
  const std::vector<Case> cases{
      {"no start-up file", false, std::nullopt, true},
      {"file without the block", false, "export A=1\n", true},
      {"file with the block", false, "x\n" + shell_init_block("zsh"), false},
      {"file with a commented loader", false, "# eval \"$(tvk shell-init zsh)\"\n", true},
      {"file with the line of serve --install", false,
       shell_line(installed_executable(env.home()), "zsh"), false},
      {"through the wrapper", true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Each case starts without a .zshrc, so a file left by an earlier case cannot decide the
    // result.
    fs::remove_all(env.home() / ".zshrc");
    if (c.rc) {
      env.write_file("home/.zshrc", *c.rc);
    }
    const std::string text = report({now, false, c.dispatched, "zsh", paths});
    // ends_with checks that the hint is the last text of the report.
    EXPECT_EQ(text.ends_with(hint), c.shown) << c.what << "\n" << text;
  }
  // A start-up file that cannot be read shows the hint.
  fs::remove_all(env.home() / ".zshrc");
  // A directory named .zshrc cannot be read as a file; the failed read counts as no integration.
  fs::create_directories(env.home() / ".zshrc");
  EXPECT_TRUE(report({now, false, false, "zsh", paths}).ends_with(hint));
}

TEST_F(StatusReport, AnUnreadableVaultEndsTheReportAfterWhatWasWritten) {
  const core::Vault vault(dir());
  vault.store_tokens("aws", testing::fake_tokens("a", now + 1h, now + 24h, "aws"));
  // The bytes in the gcp token file are not a sealed file, so reading them throws.
  env.write_file(vault.token_file_path("gcp"), "not a sealed file at all");
  std::ostringstream out;
  // The report is written provider by provider into out, and the error propagates; the AWS block
  // written before it stays in the stream.
  EXPECT_ANY_THROW(write_status(dir(), registry, {now, false, true, std::nullopt, {}}, out));
  EXPECT_TRUE(out.str().starts_with("AWS Identity Center\n  SSO token: ")) << out.str();
}

TEST_F(StatusReport, PromptSegmentsOfRegisteredDefaults) {
  // With no defaults stored, the result is an empty string rather than an empty segment.
  EXPECT_EQ(prompt_segments(dir(), registry), "");
  core::write_default_context(dir(), Context{"aws", "1/Admin", "prod", {}, {}, {}, ""});
  // azure is not in the registry, so its default adds no segment. The two that remain are each
  // wrapped in the green and reset escapes and joined by a single space.
  core::write_default_context(dir(), Context{"azure", "x", "elsewhere", {}, {}, {}, ""});
  core::write_default_context(dir(), Context{"gcp", "p", "proj", {}, {}, {}, ""});
  EXPECT_EQ(prompt_segments(dir(), registry), "\x1b[32m[prod]\x1b[0m \x1b[32m[proj]\x1b[0m");
}

} // namespace
} // namespace vantor::cli
