// The login command against a scripted provider: choosing the provider, the AWS set-up prompts,
// what is stored, printed and settled as the default, and the failure paths.
#include "cli/login.hpp"

#include "core/audit.hpp"
#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "fakes/fake_plugin.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

namespace vantor::cli {
namespace {

namespace fs = std::filesystem;
using plugin::Context;
using testing::FakePlugin;
using testing::FakePluginOptions;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedEnv;

// A scripted provider that also keeps the configuration each sign-in got.
class RecordingPlugin : public FakePlugin {
public:
  using FakePlugin::FakePlugin;
  // The configuration is recorded before delegating, so even a sign-in the fake fails is recorded.
  // logins is held through a pointer so that this const override can append to it.
  plugin::Async<plugin::AuthTokens> login(const core::ProviderConfig& config) const override {
    logins->push_back(config);
    return FakePlugin::login(config);
  }
  std::shared_ptr<std::vector<core::ProviderConfig>> logins =
      std::make_shared<std::vector<core::ProviderConfig>>();
};

// The result is dereferenced without a check, so only valid RFC 3339 text may be passed.
plugin::Timestamp at(const char* text) { return *util::parse_rfc3339(text); }

// The values are fixed, so tests compare stored tokens with a fresh session() call using the same
// provider id. The printed validity line keeps only hours and minutes of the first timestamp.
plugin::AuthTokens session(const std::string& provider_id = "aws") {
  return testing::fake_tokens("access-1", at("2026-01-31T17:05:59.5Z"), at("2026-02-28T00:00:00Z"),
                              provider_id);
}

// An empty region is allowed. It prints as nothing after the name, as in "  Dev \n".
Context aws_context(const std::string& id, const std::string& name, const std::string& region) {
  Context context = testing::fake_context(id, "aws");
  context.display_name = name;
  context.region = region;
  return context;
}

// Holds what one command run leaves behind. out and err are kept even when the command throws, so
// tests can check what was printed before a failure.
struct Outcome {
  std::string out;
  std::string err;
  std::optional<std::string> error; // the message when the command failed
  // Counts the calls to restart_daemon during the run.
  int restarts = 0;
};

class LoginTest : public ::testing::Test {
protected:
  // VORN_VANTOR_SEGMENTS is unset so the caller's environment cannot change the exported segments.
  // aws gets a start URL so the set-up prompts appear only in tests that clear or empty it.
  LoginTest() {
    vars.unset("VORN_VANTOR_SEGMENTS");
    config.providers["aws"].settings.insert_or_assign("start_url",
                                                      "https://example.awsapps.com/start");
  }

  // Returns the plugin so a test can queue login and listing results and read the configurations
  // each sign-in got.
  std::shared_ptr<RecordingPlugin> add(const std::string& id, const std::string& name) {
    FakePluginOptions options = testing::switching_like_real(id, env.config_dir());
    options.display_name = name;
    auto plugin = std::make_shared<RecordingPlugin>(options);
    registry.register_provider(plugin);
    return plugin;
  }

  // input feeds the prompts, and shell_output false is how init runs login. Each call builds new
  // streams, so output from earlier runs does not add up.
  Outcome run(std::optional<std::string> provider, const std::string& input = "",
              bool shell_output = true) {
    Outcome outcome;
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    LoginWorld io;
    io.shell_output = shell_output;
    io.in = &in;
    io.out = &out;
    io.err = &err;
    // The lambda captures outcome by reference, which only lasts as long as this call; run_login
    // finishes inside it.
    io.restart_daemon = [&outcome] { ++outcome.restarts; };
    // Any thrown error is stored as outcome.error instead of failing the test, so out and err are
    // still read below.
    try {
      CommandContext context{runtime, env.config_dir(), env.config_dir() / "config.toml", config,
                             registry};
      testing::run_async(run_login(LoginArgs{std::move(provider)}, context, io));
    } catch (const std::exception& e) {
      outcome.error = e.what();
    }
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
  }

  std::vector<std::string> audit_lines() const { return testing::audit_lines(env.config_dir()); }

  util::Runtime runtime{util::Runtime::CallingThread{}};
  testing::TestEnv env;
  ScopedEnv vars;
  core::Config config;
  plugin::PluginRegistry registry;
};

// One registered provider is used without an argument. With several and no argument, the ids are
// listed on err before the error. An unknown id fails before anything is written to err.
TEST_F(LoginTest, ChoosesTheProviderFromTheArgumentOrTheOnlyOneRegistered) {
  struct Case {
    std::vector<std::string> registered;
    std::optional<std::string> argument;
    std::optional<std::string> error;
    std::string err_start;
  };
  const std::vector<Case> cases{
      {{"aws"}, std::nullopt, std::nullopt, "Logging in to Name of aws...\n"},
      {{"aws", "gcp"}, "gcp", std::nullopt, "Logging in to Name of gcp...\n"},
      {{"aws", "gcp"},
       std::nullopt,
       "Specify a provider: tvk login <provider>",
       "Available providers: aws, gcp\n"},
      {{"aws"}, "azure", "Unknown provider: azure", ""},
  };
  for (const auto& c : cases) {
    registry = {};
    for (const auto& id : c.registered) {
      add(id, "Name of " + id)->push_login(session(id));
    }
    const Outcome outcome = run(c.argument);
    EXPECT_EQ(outcome.error, c.error) << outcome.err;
    // Only the start of err is compared for successful cases, because later lines depend on
    // listings that these cases do not set up.
    EXPECT_EQ(outcome.err.substr(0, c.err_start.size()), c.err_start);
    if (c.error) {
      EXPECT_EQ(outcome.err, c.err_start);
      EXPECT_EQ(outcome.restarts, 0);
    }
  }
}

// The stored default 111/Admin is listed again, so it settles with the fresh name and region
// instead of "Old name" and us-east-1. It gains the "dangerous" tag in both the stored default and
// the cache, the alias shows as "(prod)" in the listing, and the needs-login flag is cleared.
TEST_F(LoginTest, SuccessfulLoginStoresListsCachesExportsRestartsAndAudits) {
  auto plugin = add("aws", "Fake Cloud");
  core::mark_needs_login(env.config_dir(), "aws");
  plugin->push_login(session());
  Context prod = aws_context("111/Admin", "Prod admin", "eu-west-1");
  prod.metadata = {{"account_name", "Production"}, {"alias", "prod"}};
  const Context dev = aws_context("222/Dev", "Dev", "");
  plugin->push_contexts(std::vector<Context>{prod, dev});
  // The stored default has a stale name and region on purpose, so the expectations show the listed
  // fields replace them.
  core::write_default_context(env.config_dir(), aws_context("111/Admin", "Old name", "us-east-1"));

  const Outcome outcome = run("aws");
  ASSERT_EQ(outcome.error, std::nullopt);
  EXPECT_EQ(outcome.err, "Logging in to Fake Cloud...\n"
                         "Discovering available contexts...\n"
                         "Authenticated as Fake Cloud — 2 context(s) available\n"
                         "  Prod admin eu-west-1 (prod)\n"
                         "  Dev \n"
                         "Default context: Prod admin (eu-west-1)\n"
                         "Session valid until 2026-01-31 17:05 UTC\n");
  // The stored default's fresh fields, tagged, exported and stored.
  const std::string token = core::load_or_create_session_token(env.config_dir());
  // Segments come first, then the region under both names, then the daemon URL for the default's
  // id and a bearer token equal to what load_or_create_session_token returns.
  EXPECT_EQ(outcome.out, "export VORN_VANTOR_SEGMENTS=\"aws:Prod-admin:red:0\"\n"
                         "export AWS_REGION=\"eu-west-1\"\n"
                         "export AWS_DEFAULT_REGION=\"eu-west-1\"\n"
                         "export AWS_CONTAINER_CREDENTIALS_FULL_URI=\"http://localhost:9911/"
                         "credentials/111/Admin\"\n"
                         "export AWS_CONTAINER_AUTHORIZATION_TOKEN=\"Bearer " +
                             token + "\"\n");
  // The cache holds the tagged default too, in listing order, followed by the untagged dev
  // context.
  Context tagged = prod;
  tagged.tags = {"dangerous"};
  EXPECT_EQ(core::load_default_context(env.config_dir(), "aws"), tagged);
  EXPECT_EQ(core::read_context_cache(env.config_dir(), "aws"), (std::vector<Context>{tagged, dev}));
  EXPECT_EQ(core::Vault(env.config_dir()).load_tokens("aws"), session());
  EXPECT_FALSE(core::needs_login_flagged(env.config_dir(), "aws"));
  EXPECT_EQ(outcome.restarts, 1);
  EXPECT_EQ(audit_lines(), std::vector<std::string>{"LOGIN\taws\tFake Cloud"});
}

// A stored default that is still listed wins and takes the listed fields ("Fresh b"). A stored
// default that is gone is ignored. A single listed context is chosen, and several with no usable
// stored default settle to nothing.
TEST_F(LoginTest, SettlesTheDefaultFromTheStoredOneOrTheOnlyContext) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::vector<std::string> listed;
    std::optional<std::string> settled;
  };
  const std::vector<Case> cases{
      {"stored default listed", "b", {"a", "b"}, "b"},
      {"stored default gone, several", "gone", {"a", "b"}, std::nullopt},
      {"stored default gone, one left", "gone", {"a"}, "a"},
      {"nothing stored, one", std::nullopt, {"a"}, "a"},
      {"nothing stored, several", std::nullopt, {"a", "b"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Context> listed;
    for (const auto& id : c.listed) {
      listed.push_back(aws_context(id, "Fresh " + id, "eu-west-1"));
    }
    std::optional<Context> stored;
    if (c.stored) {
      stored = aws_context(*c.stored, "Stale", "us-east-1");
    }
    const auto settled = settle_default_context(stored, listed);
    ASSERT_EQ(settled.has_value(), c.settled.has_value());
    if (settled) {
      EXPECT_EQ(settled->id, *c.settled);
      EXPECT_EQ(settled->display_name, "Fresh " + *c.settled);
    }
  }
}

// Nothing settles here: the stored default is gone and two contexts are listed. The aws segment is
// dropped while gcp's stays, and the pick hint is printed.
TEST_F(LoginTest, WithoutADefaultTheSegmentIsDroppedAndTheOldDefaultStays) {
  vars.set("VORN_VANTOR_SEGMENTS", "aws:Old:green:0 gcp:proj:blue:0");
  auto plugin = add("aws", "Fake Cloud");
  plugin->push_login(session());
  plugin->push_contexts(
      std::vector<Context>{aws_context("1/A", "A", "x"), aws_context("2/B", "B", "y")});
  const Context old = aws_context("9/Gone", "Old", "us-east-1");
  core::write_default_context(env.config_dir(), old);

  const Outcome outcome = run("aws");
  ASSERT_EQ(outcome.error, std::nullopt);
  EXPECT_EQ(outcome.out, "export VORN_VANTOR_SEGMENTS=\"gcp:proj:blue:0\"\n");
  EXPECT_THAT(outcome.err, HasSubstr("  B y\n"
                                     "Run: tvk use aws <context> --default to pick your default\n"
                                     "Session valid until 2026-01-31 17:05 UTC\n"));
  // The stale default file is left as it was, not deleted or replaced.
  EXPECT_EQ(core::load_default_context(env.config_dir(), "aws"), old);
}

TEST_F(LoginTest, WithoutShellOutputNeitherExportsNorTheDefaultHintAreWritten) {
  // As init runs it: several contexts (the hint), then one (exports), then a failed listing.
  auto plugin = add("aws", "Fake Cloud");
  plugin->push_login(session());
  plugin->push_contexts(
      std::vector<Context>{aws_context("1/A", "A", "x"), aws_context("2/B", "B", "y")});
  plugin->push_login(session());
  plugin->push_contexts(std::vector<Context>{aws_context("1/A", "A", "x")});
  plugin->push_login(session());
  plugin->push_contexts(plugin::ProviderError::network("connection refused"));
  // The three rounds queued above are used in order, one login and one listing per run. All three
  // runs share one config folder, which is why the check after the loop applies.
  for (const char* round : {"several", "one context", "listing failed"}) {
    SCOPED_TRACE(round);
    const Outcome outcome = run("aws", "", false);
    ASSERT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(outcome.out, "");
    EXPECT_THAT(outcome.err, Not(HasSubstr("tvk use aws")));
    EXPECT_THAT(outcome.err, HasSubstr("Session valid until "));
  }
  // The settled default is still stored and named.
  EXPECT_EQ(core::load_default_context(env.config_dir(), "aws")->id, "1/A");
}

// Only the listing fails: tokens are stored, the daemon is restarted and the login is audited, but
// nothing is cached and the old default is kept.
TEST_F(LoginTest, FailedListingStillEndsTheLoginSuccessfully) {
  vars.set("VORN_VANTOR_SEGMENTS", "aws:Old:green:0");
  auto plugin = add("aws", "Fake Cloud");
  plugin->push_login(session());
  plugin->push_contexts(plugin::ProviderError::network("connection refused"));
  const Context old = aws_context("9/Old", "Old", "us-east-1");
  core::write_default_context(env.config_dir(), old);

  const Outcome outcome = run("aws");
  ASSERT_EQ(outcome.error, std::nullopt);
  EXPECT_EQ(outcome.err, "Logging in to Fake Cloud...\n"
                         "Discovering available contexts...\n"
                         "Warning: Failed to list contexts: network error: connection refused\n"
                         "You can try: tvk sync aws\n"
                         "Session valid until 2026-01-31 17:05 UTC\n");
  // The only segment belonged to aws, so removing it leaves an empty value that is still exported.
  EXPECT_EQ(outcome.out, "export VORN_VANTOR_SEGMENTS=\"\"\n");
  EXPECT_EQ(core::Vault(env.config_dir()).load_tokens("aws"), session());
  EXPECT_EQ(core::read_context_cache(env.config_dir(), "aws"), std::nullopt);
  EXPECT_EQ(core::load_default_context(env.config_dir(), "aws"), old);
  EXPECT_EQ(outcome.restarts, 1);
  EXPECT_EQ(audit_lines(), std::vector<std::string>{"LOGIN\taws\tFake Cloud"});
}

// The login error includes the provider's error text and the display name.
TEST_F(LoginTest, FailedSignInStoresNothingAndNamesTheProvider) {
  auto plugin = add("aws", "Fake Cloud");
  const auto before =
      testing::fake_tokens("old", at("2026-01-01T00:00:00Z"), at("2026-01-02T00:00:00Z"));
  core::Vault(env.config_dir()).store_tokens("aws", before);
  plugin->push_login(plugin::ProviderError::login_failed("access denied"));

  const Outcome outcome = run("aws");
  EXPECT_EQ(outcome.error, "Fake Cloud login failed: login failed: access denied");
  EXPECT_EQ(outcome.err, "Logging in to Fake Cloud...\n");
  EXPECT_EQ(outcome.out, "");
  // Earlier tokens stay in the vault, so a failed sign-in does not remove a working session.
  EXPECT_EQ(core::Vault(env.config_dir()).load_tokens("aws"), before);
  EXPECT_EQ(plugin->calls(FakePlugin::Op::ListContexts), 0);
  EXPECT_EQ(outcome.restarts, 0);
  EXPECT_EQ(audit_lines(), std::vector<std::string>{});
}

// Each case starts from an empty config folder with one blocker: a file named "cache" where a
// folder is needed, or a non-empty folder where defaults/aws.json should go. Either way the login
// still succeeds, exports and audits.
TEST_F(LoginTest, CacheAndDefaultStoreFailuresOnlyWarn) {
  struct Case {
    fs::path blocker; // made a directory or file so that the write fails
    bool as_directory;
    std::string warning;
  };
  const std::vector<Case> cases{
      {env.config_dir() / "cache", false, "Failed to cache contexts: "},
      {env.config_dir() / "defaults" / "aws.json", true, "Failed to save default context: "},
  };
  for (const auto& c : cases) {
    fs::remove_all(env.config_dir());
    if (c.as_directory) {
      fs::create_directories(c.blocker / "inside");
    } else {
      env.write_file(c.blocker, "not a directory");
    }
    registry = {};
    auto plugin = add("aws", "Fake Cloud");
    plugin->push_login(session());
    plugin->push_contexts(std::vector<Context>{aws_context("1/A", "A", "x")});
    // A new capture for each case, so matching counts only the lines from this case's run.
    testing::LogCapture logs;

    const Outcome outcome = run("aws");
    EXPECT_EQ(outcome.error, std::nullopt) << c.warning;
    EXPECT_EQ(logs.matching(c.warning).size(), 1u) << c.warning;
    // The warning is logged once, on a line that names vantor::cli::login.
    EXPECT_THAT(logs.matching(c.warning).front(), HasSubstr("vantor::cli::login"));
    EXPECT_THAT(outcome.out, HasSubstr("export VORN_VANTOR_SEGMENTS=\"aws:A:green:0\"\n"));
    EXPECT_EQ(audit_lines(), std::vector<std::string>{"LOGIN\taws\tFake Cloud"});
  }
}

// Answers are trimmed of surrounding spaces. A blank region line, or input that ends after the
// URL, falls back to us-east-1. The sign-in gets the typed values, and the file keeps its other
// tables, its port and its 0640 mode.
TEST_F(LoginTest, AwsSetupAsksRecordsTheAnswersAndSignsInWithThem) {
  struct Case {
    std::string input;
    std::string region;
  };
  const std::vector<Case> cases{
      {"  https://corp.awsapps.com/start  \n  eu-west-1 \n", "eu-west-1"},
      {"https://corp.awsapps.com/start\n\n", "us-east-1"},
      {"https://corp.awsapps.com/start\n", "us-east-1"}, // input ends
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const fs::path file = env.write_file(env.config_dir() / "config.toml",
                                         "# mine\n[prompt]\nlayout = \"inline\"\n\n"
                                         "[providers.aws]\nport = 9000\nstart_url = \"\"\n");
    fs::permissions(file, fs::perms(0640), fs::perm_options::replace);
    // The start URL is emptied in memory as well as in the file at the start of every case, so
    // each case starts unconfigured.
    config.providers["aws"].settings.insert_or_assign("start_url", "");
    registry = {};
    auto plugin = add("aws", "Fake Cloud");
    plugin->push_login(session());
    // The listing fails on purpose; only the set-up part of err, before "Logging in", is compared
    // below.
    plugin->push_contexts(plugin::ProviderError::no_contexts_available());

    const Outcome outcome = run(std::nullopt, c.input);
    ASSERT_EQ(outcome.error, std::nullopt);
    // Typed answers are not echoed, so the two prompts run together on one line, and one newline
    // ends them before the "Config saved" line.
    EXPECT_EQ(outcome.err.substr(0, outcome.err.find("Logging in")),
              "AWS Identity Center not configured. Let's set it up.\n\n"
              "Enter your SSO start URL (e.g., https://my-company.awsapps.com/start): "
              "Enter your SSO region [us-east-1]: \n"
              "Config saved to " +
                  file.string() + "\n\n");
    ASSERT_EQ(plugin->logins->size(), 1u);
    EXPECT_EQ(plugin->logins->front().setting_text("start_url"), "https://corp.awsapps.com/start");
    EXPECT_EQ(plugin->logins->front().setting_text("region"), c.region);

    const toml::table saved = toml::parse_file(file.string());
    EXPECT_EQ(saved["providers"]["aws"]["enabled"].value<bool>(), true);
    EXPECT_EQ(saved["providers"]["aws"]["start_url"].value<std::string>(),
              "https://corp.awsapps.com/start");
    EXPECT_EQ(saved["providers"]["aws"]["region"].value<std::string>(), c.region);
    EXPECT_EQ(saved["providers"]["aws"]["port"].value<int>(), 9000);
    EXPECT_EQ(saved["prompt"]["layout"].value<std::string>(), "inline");
    // The mode set to 0640 above survives the rewrite of the config.
    EXPECT_EQ(testing::file_mode(file), 0640u);
  }
}

// With no provider settings and a blank answer, set-up fails before any sign-in and before
// config.toml is created.
TEST_F(LoginTest, AwsSetupRequiresAStartUrl) {
  config.providers.clear();
  auto plugin = add("aws", "Fake Cloud");
  plugin->push_login(session());

  // Only the first line is read, and it is blank once trimmed; there is no second line for the
  // region.
  const Outcome outcome = run("aws", "   \n");
  EXPECT_EQ(outcome.error, "SSO start URL is required");
  EXPECT_EQ(plugin->logins->size(), 0u);
  EXPECT_FALSE(fs::exists(env.config_dir() / "config.toml"));
}

// Set-up runs only for aws, and only when start_url is missing or empty; gcp never asks even
// without settings. Every case logs in with an empty context list, which still ends without an
// error.
TEST_F(LoginTest, AwsSetupOnlyWithoutAStartUrlAndOnlyForAws) {
  struct Case {
    std::string id;
    std::optional<std::string> start_url;
    bool asks;
  };
  const std::vector<Case> cases{
      {"aws", "https://team.awsapps.com/start", false},
      {"aws", "", true},
      {"aws", std::nullopt, true},
      {"gcp", std::nullopt, false},
  };
  for (const auto& c : cases) {
    config.providers.clear();
    if (c.start_url) {
      config.providers[c.id].settings.insert_or_assign("start_url", *c.start_url);
    }
    registry = {};
    auto plugin = add(c.id, "Fake Cloud");
    plugin->push_login(session(c.id));
    plugin->push_contexts(std::vector<Context>{});
    const Outcome outcome = run(c.id, "https://typed.awsapps.com/start\n\n");
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(outcome.err.starts_with("AWS Identity Center not configured."), c.asks)
        << c.id << " " << c.start_url.value_or("<none>");
  }
}

// A stream whose reads fail outright.
class BrokenBuffer : public std::streambuf {
protected:
  // Every read attempt throws, so any read from this buffer fails.
  int_type underflow() override { throw std::runtime_error("I/O error"); }
};

// The label goes to err, followed by "[default]" when there is one. Only the first line is taken,
// with spaces and tabs trimmed. A blank or missing line gives the default, or an empty string when
// there is none.
TEST(PromptLine, WritesTheLabelAndTrimsTheAnswerOrFallsBackToTheDefault) {
  struct Case {
    std::optional<std::string_view> default_value;
    std::string input;
    std::string label_written;
    std::string answer;
  };
  const std::vector<Case> cases{
      {std::nullopt, "  typed \t\nnext\n", "Name: ", "typed"},
      {std::nullopt, "", "Name: ", ""},
      {"dflt", "\n", "Name [dflt]: ", "dflt"},
      {"dflt", "", "Name [dflt]: ", "dflt"},
      {"dflt", "other\n", "Name [dflt]: ", "other"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream err;
    EXPECT_EQ(prompt_line("Name", c.default_value, in, err), c.answer) << c.input;
    EXPECT_EQ(err.str(), c.label_written);
  }

  // The expected exception shows a failed read is not treated as empty input that falls back to
  // "dflt".
  BrokenBuffer broken;
  std::istream in(&broken);
  std::ostringstream err;
  EXPECT_THROW(prompt_line("Name", "dflt", in, err), std::exception);
}

} // namespace
} // namespace vantor::cli

namespace vantor::cli {
namespace {

// With standard input on a pipe, a prompt takes its own line and leaves the next one for
// whoever reads after it (the confirmation of `use` reads the descriptor directly).
TEST(PromptLine, TakesOnlyItsLineFromStandardInput) {
  // Standard input is replaced by a pipe holding two lines. After prompt_line takes the first, a
  // raw read on descriptor 0 must still find "y\n", so the prompt must not read ahead past its own
  // line.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "https://example.test/start\ny\n";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  // The real standard input is saved so it can be put back after the raw read. Standard error is
  // captured so the label does not reach the test output.
  const int saved = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  ::testing::internal::CaptureStderr();
  const std::string answer = prompt_line("Start URL", std::nullopt);
  ::testing::internal::GetCapturedStderr();
  // 16 bytes is room enough for the expected "y\n".
  char rest[16] = {};
  const ssize_t n = ::read(STDIN_FILENO, rest, sizeof rest);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_EQ(answer, "https://example.test/start");
  // A failed or empty read (n at most zero) becomes an empty string rather than a negative length.
  EXPECT_EQ(std::string(rest, n > 0 ? static_cast<std::size_t>(n) : 0), "y\n");
}

} // namespace
} // namespace vantor::cli
