/*
 * Exercises the gcloud runner. It covers finding gcloud on PATH, captured, interactive and
 * background runs, how stderr, an exit status or a signal becomes a ProviderError, and time limits
 * on hanging runs. It also covers parsing the projects list and the awaitable wrappers for
 * blocking runs. Most tests use GcloudFixture, whose fake gcloud answers scripted replies per
 * argument list and records each call's arguments, pid and stdin and stdout targets. Tests script
 * replies with on or otherwise, call the function, then inspect calls().
 */
#include "providers/gcp/gcloud.hpp"

#include "fakes/fake_gcloud.hpp"
#include "gcloud_fixture.hpp"
#include "support/print_provider_error.hpp"
#include "support/process_probe.hpp"
#include "support/test_env.hpp"
#include "util/unicode.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

namespace vantor::providers::gcp {
namespace {

using plugin::ProviderError;
using Kind = plugin::ProviderError::Kind;
using testing::GcloudReply;
using testing::ScopedPath;
using testing::TestEnv;

// The message every entry point must return when no gcloud can be found.
const std::string not_found_text = "gcloud not found on PATH. Install the Google Cloud SDK: "
                                   "https://cloud.google.com/sdk/docs/install";

using GcloudTest = GcloudFixture;

// Every public entry point, both sign-ins included, looks for gcloud first and returns the same
// not-found error.
TEST(GcloudMissing, EveryEntryPointSaysNotFound) {
  TestEnv env;
  // Only an empty folder on PATH: no gcloud anywhere.
  ScopedPath path(env.bin_dir().string());
  EXPECT_FALSE(check_gcloud_installed());
  EXPECT_EQ(gcloud_not_found_error(), ProviderError::other(not_found_text));
  EXPECT_EQ(run_gcloud({"auth", "list"}).error(), gcloud_not_found_error());
  EXPECT_EQ(run_gcloud_interactive(gcloud_login_args()).error(), gcloud_not_found_error());
  EXPECT_EQ(gcloud_print_access_token().error(), gcloud_not_found_error());
  EXPECT_EQ(run_gcloud_projects_list().error(), gcloud_not_found_error());
  EXPECT_EQ(run_gcloud_adc_login().error(), gcloud_not_found_error());
}

// The check runs gcloud --version with stdin and stdout both on /dev/null, and a non-zero exit
// means not installed.
TEST_F(GcloudTest, InstalledCheck) {
  EXPECT_TRUE(check_gcloud_installed());
  gcloud.on({"--version"}, {.exit_code = 1});
  EXPECT_FALSE(check_gcloud_installed());
  const auto calls = gcloud.calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"--version"});
  EXPECT_EQ(calls[0].stdin_target, "/dev/null");
  EXPECT_EQ(calls[0].stdout_target, "/dev/null");
}

// Captured output comes back untrimmed, and each invalid UTF-8 byte becomes the three-byte
// replacement sequence. Stdout is a pipe while stdin stays on /dev/null.
TEST_F(GcloudTest, CapturedRunReturnsOutputUntrimmedWithInvalidBytesReplaced) {
  gcloud.on(gcloud_active_account_args(), {.out = "  me@example.com\n"});
  auto account = run_gcloud(gcloud_active_account_args());
  ASSERT_TRUE(account.ok());
  EXPECT_EQ(account.value(), "  me@example.com\n");

  gcloud.on({"config", "get", "bytes"}, {.out = "ok\xFF\xFE!"});
  auto bytes = run_gcloud({"config", "get", "bytes"});
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes.value(), "ok\xEF\xBF\xBD\xEF\xBF\xBD!");

  const auto calls = gcloud.calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"auth", "list", "--filter=status:ACTIVE",
                                                     "--format=value(account)"}));
  EXPECT_EQ(calls[0].stdin_target, "/dev/null");
  EXPECT_EQ(calls[0].stdout_target.rfind("pipe:", 0), 0U) << calls[0].stdout_target;
}

// A failure's stderr is trimmed and classified. With no stderr, the message names the command and
// its exit status or signal; after a signal, any stderr follows a colon.
TEST_F(GcloudTest, FailedRunsAreClassified) {
  struct Case {
    GcloudReply reply;
    ProviderError expected;
  };
  const Case cases[] = {
      {{.err = "ERROR: Reauthentication required.\n", .exit_code = 1},
       ProviderError::refresh_token_expired()},
      {{.err = "  ERROR: Connection reset by peer  \n", .exit_code = 1},
       ProviderError::network("ERROR: Connection reset by peer")},
      // A failure gcloud says nothing about is named with the command and how it ended.
      {{.exit_code = 2},
       ProviderError::other("`gcloud projects describe x` exited with status 2 and no message")},
      {{.err = "\nSomething odd\n", .exit_code = 1}, ProviderError::other("Something odd")},
      {{.err = "killed midway", .signal = "TERM"},
       ProviderError::other("`gcloud projects describe x` was killed by SIGTERM: killed midway")},
      {{.signal = "KILL"}, ProviderError::other("`gcloud projects describe x` was killed by SIGKILL")},
      // What the signal's text says still counts.
      {{.err = "Reauthentication required", .signal = "TERM"},
       ProviderError::refresh_token_expired()},
      {{.err = "bad \xFF byte", .exit_code = 1}, ProviderError::other("bad \xEF\xBF\xBD byte")},
  };
  for (const auto& c : cases) {
    // otherwise sets the reply for any arguments, so each row replaces the last.
    gcloud.otherwise(c.reply);
    auto result = run_gcloud({"projects", "describe", "x"});
    ASSERT_FALSE(result.ok()) << c.reply.err;
    EXPECT_EQ(result.error(), c.expected) << c.reply.err;
  }
}

// classify_gcloud_failure matches plain, case-insensitive substrings in order. Offline and
// connection-while-refreshing phrases are network errors even when their text advises gcloud auth
// login. Then sign-in phrases give refresh_token_expired, then looser network words apply, and
// anything else is other with the text kept.
TEST(GcloudClassify, PhraseLists) {
  struct Case {
    std::string err;
    ProviderError expected;
  };
  // Fills the {} placeholder of a canned gcloud message with a command name, as the real tool
  // prints it.
  const auto real = [](const char* text) {
    std::string filled(text);
    filled.replace(filled.find("{}"), 2, "gcloud.projects.list");
    return filled;
  };
  const std::string offline = real(testing::gcloud_says::kOffline);
  const Case cases[] = {
      // What gcloud prints offline advises a new sign-in, but the service was not reached.
      {offline, ProviderError::network(std::string(util::trim_ascii(offline)))},
      {"ERROR: problem refreshing: ConnectionError: Failed to establish a new connection. "
       "Please run: gcloud auth login",
       ProviderError::network("ERROR: problem refreshing: ConnectionError: Failed to establish a "
                              "new connection. Please run: gcloud auth login")},
      {"Temporary failure in name resolution; gcloud auth login",
       ProviderError::network("Temporary failure in name resolution; gcloud auth login")},
      {"There was a problem refreshing: Max retries exceeded",
       ProviderError::network("There was a problem refreshing: Max retries exceeded")},
      {"There was a problem refreshing your current auth tokens: read timed out",
       ProviderError::network("There was a problem refreshing your current auth tokens: read "
                              "timed out")},
      // A refusal of the credentials themselves needs a sign-in.
      {real(testing::gcloud_says::kReauth), ProviderError::refresh_token_expired()},
      {real(testing::gcloud_says::kSignedOut), ProviderError::refresh_token_expired()},
      // Then the sign-in list is searched before the looser network words.
      {"network trouble: invalid_grant", ProviderError::refresh_token_expired()},
      {"Please run:\n\n  $ gcloud auth login\n", ProviderError::refresh_token_expired()},
      {"You do not currently have an active account selected.",
       ProviderError::refresh_token_expired()},
      {"Your default credentials were not found.", ProviderError::refresh_token_expired()},
      {"ERROR: (gcloud) There was a problem refreshing your current auth tokens",
       ProviderError::refresh_token_expired()},
      // Plain substrings: "reauth" inside a longer word counts.
      {"prereauthorize", ProviderError::refresh_token_expired()},
      {"Request TIMED OUT", ProviderError::network("Request TIMED OUT")},
      {"Could not reach the server", ProviderError::network("Could not reach the server")},
      {"NETWORK is unreachable", ProviderError::network("NETWORK is unreachable")},
      // Lower-casing is Unicode-aware: a capital with a diacritic before the phrase.
      {"Échec: CONNECTION refused", ProviderError::network("Échec: CONNECTION refused")},
      {"permission denied", ProviderError::other("permission denied")},
      {"", ProviderError::other("")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_gcloud_failure(c.err), c.expected) << c.err;
  }
}

// A gcloud that never answers is stopped at the limit, its whole group with it, and the error
// names the command; the interactive sign-in has no such limit.
TEST_F(GcloudTest, AHangingRunIsStoppedAtItsLimit) {
  // require_gcloud and check_gcloud_installed take the same 1 s limit and fail the same way.
  gcloud.otherwise({.hang = true});
  const auto run = run_gcloud({"projects", "describe", "x"}, 1000ms);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error(), ProviderError::network("`gcloud projects describe x` did not answer "
                                                "within 1s and was stopped"));
  EXPECT_EQ(require_gcloud(1000ms).error(),
            ProviderError::network("`gcloud --version` did not answer within 1s and was stopped"));
  EXPECT_FALSE(check_gcloud_installed(1000ms));
  // process_gone checks each pid the fake recorded, so a child left running fails the test.
  for (const auto& call : gcloud.calls()) {
    EXPECT_TRUE(testing::process_gone(call.pid)) << call.pid;
  }
}

// The token is trimmed of surrounding whitespace. All-whitespace output reads as an expired
// refresh token, and a failed run is classified like any other.
TEST_F(GcloudTest, PrintAccessToken) {
  const std::vector<std::string> args = {"auth", "application-default", "print-access-token"};
  gcloud.on(args, {.out = "\n ya29.token \n"});
  auto token = gcloud_print_access_token();
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token.value(), "ya29.token");
  EXPECT_EQ(gcloud.calls().at(0).args, args);

  gcloud.on(args, {.out = " \n\t\n"});
  EXPECT_EQ(gcloud_print_access_token().error(), ProviderError::refresh_token_expired());

  gcloud.on(args, {.err = "ERROR: connection reset\n", .exit_code = 1});
  EXPECT_EQ(gcloud_print_access_token().error(), ProviderError::network("ERROR: connection reset"));
}

// The list must be a JSON array of objects, each with a string projectId; name and number are
// optional strings, and labels map strings to strings. Surrounding whitespace is accepted.
// Duplicate keys, null or wrong-typed members, trailing text and empty input all give Other errors
// with the parse prefix.
TEST(GcloudProjects, Parse) {
  const auto full =
      parse_gcloud_projects(R"( [{"projectId":"shop-prd-1","name":"Shop","projectNumber":"123",)"
                            R"("labels":{"env":"prod","team":"web"},"lifecycleState":"ACTIVE"},)"
                            R"({"projectId":"bare"}] )"
                            "\n");
  ASSERT_TRUE(full.ok()) << full.error().display();
  ASSERT_EQ(full.value().size(), 2U);
  EXPECT_EQ(full.value()[0],
            (Project{"shop-prd-1", "Shop", "123", {{"env", "prod"}, {"team", "web"}}}));
  EXPECT_EQ(full.value()[1], (Project{"bare", "", "", {}}));
  EXPECT_TRUE(parse_gcloud_projects("[]").value().empty());

  const char* bad[] = {
      R"([{"name":"no id"}])",
      R"({"projectId":"not-an-array"})",
      R"([{"projectId":"a","projectId":"b"}])",
      R"([{"projectId":"a","name":null}])",
      R"([{"projectId":7}])",
      R"([{"projectId":"a","labels":{"k":1}}])",
      R"([{"projectId":"a"}] trailing)",
      R"(["just text"])",
      "",
  };
  for (const char* text : bad) {
    auto result = parse_gcloud_projects(text);
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(result.error().kind(), Kind::Other) << text;
    EXPECT_EQ(result.error().message().rfind("failed to parse gcloud projects list: ", 0), 0U)
        << result.error().message();
  }
}

// Only active projects are listed, as JSON. A missing name or number leaves that field empty, and
// an invalid_grant failure becomes refresh_token_expired.
TEST_F(GcloudTest, ProjectsListRun) {
  const std::vector<std::string> args = {"projects", "list", "--filter=lifecycleState:ACTIVE",
                                         "--format=json"};
  gcloud.on(args, {.out = R"([{"projectId":"p1","name":"One"}])"});
  auto projects = run_gcloud_projects_list();
  ASSERT_TRUE(projects.ok());
  EXPECT_EQ(projects.value(), (std::vector<Project>{{"p1", "One", "", {}}}));
  EXPECT_EQ(gcloud.calls().at(0).args, args);

  gcloud.on(args, {.err = "ERROR: invalid_grant", .exit_code = 1});
  EXPECT_EQ(run_gcloud_projects_list().error(), ProviderError::refresh_token_expired());
}

TEST_F(GcloudTest, InteractiveRuns) {
  gcloud.on(gcloud_login_args(), {});
  EXPECT_TRUE(run_gcloud_interactive(gcloud_login_args()).ok());
  const auto call = gcloud.calls().at(0);
  EXPECT_EQ(call.args, (std::vector<std::string>{"auth", "login"}));
  // Standard input is ours; standard output is our standard error, never our standard output.
  EXPECT_EQ(call.stdin_target, own_fd_target(0));
  EXPECT_EQ(call.stdout_target, own_fd_target(2));

  struct Case {
    GcloudReply reply;
    std::string message;
  };
  // A non-zero exit becomes login_failed naming the command and status, and a killed run reports
  // status -1.
  const Case cases[] = {
      {{.exit_code = 3}, "`gcloud auth application-default login` exited with status 3"},
      {{.signal = "KILL"}, "`gcloud auth application-default login` exited with status -1"},
  };
  for (const auto& c : cases) {
    gcloud.on(gcloud_adc_login_args(), c.reply);
    auto result = run_gcloud_interactive(gcloud_adc_login_args());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), ProviderError::login_failed(c.message));
  }
}

// Background ADC login runs gcloud --version first, then the login with --launch-browser and stdin
// on /dev/null. An exit or signal gives login_failed with the status, -1 for a signal. A hang is
// stopped at the limit, and a failing version check gives the not-found error.
TEST_F(GcloudTest, BackgroundAdcLogin) {
  const std::vector<std::string> args = {"auth", "application-default", "login",
                                         "--launch-browser"};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_gcloud_adc_login().ok());
  // Ended at once: no polling pause.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto calls = gcloud.calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"--version"});
  EXPECT_EQ(calls[1].args, args);
  EXPECT_EQ(calls[1].stdin_target, "/dev/null");

  gcloud.on(args, {.exit_code = 5});
  EXPECT_EQ(run_gcloud_adc_login().error(),
            ProviderError::login_failed("gcloud ADC login exited with status 5"));
  gcloud.on(args, {.signal = "TERM"});
  EXPECT_EQ(run_gcloud_adc_login().error(),
            ProviderError::login_failed("gcloud ADC login exited with status -1"));

  gcloud.on(args, {.hang = true});
  EXPECT_EQ(run_gcloud_adc_login(1000ms).error(),
            ProviderError::login_failed("gcloud ADC login timed out after 1s"));
  const pid_t hung = gcloud.calls().back().pid;
  // Killed and reaped.
  EXPECT_NE(::kill(hung, 0), 0);

  gcloud.on({"--version"}, {.exit_code = 1});
  EXPECT_EQ(run_gcloud_adc_login().error(), gcloud_not_found_error());
}

namespace asio = boost::asio;

// Runs one coroutine on a private io_context until it finishes and returns its result; an
// exception it throws is rethrown by future.get().
template <class T> T run_on(asio::awaitable<T> coroutine) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(coroutine), asio::use_future);
  io.run();
  return future.get();
}

// co_spawn wants a default-constructible result.
template <class T> asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> coroutine) {
  co_return co_await std::move(coroutine);
}

// An exception thrown by the blocking task becomes an Other error prefixed 'gcloud task failed: '.
// An error the task returns is passed through unchanged.
TEST_F(GcloudTest, BlockingRunsOnThePool) {
  gcloud.on({"auth", "application-default", "print-access-token"}, {.out = "tok\n"});
  auto token = run_on(optional_of(fetch_gcloud_access_token()));
  ASSERT_TRUE(token->ok());
  EXPECT_EQ(token->value(), "tok");

  auto projects = run_on(optional_of(run_gcloud_blocking(
      []() -> plugin::Result<std::vector<Project>> { throw std::runtime_error("boom"); })));
  EXPECT_EQ(projects->error(), ProviderError::other("gcloud task failed: boom"));

  auto passed = run_on(optional_of(run_gcloud_blocking(
      []() -> plugin::Result<int> { return ProviderError::no_contexts_available(); })));
  EXPECT_EQ(passed->error(), ProviderError::no_contexts_available());
}

// The token fetch races a 1 s timer with ||, and the timer winning (index 1) cancels the fetch.
// The hung gcloud must then be gone, well inside 10 s.
TEST_F(GcloudTest, AbandonedBlockingRunKillsGcloud) {
  using namespace asio::experimental::awaitable_operators;
  gcloud.on({"auth", "application-default", "print-access-token"}, {.hang = true});
  const auto start = std::chrono::steady_clock::now();
  auto winner = run_on([]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1s);
    auto result = co_await (fetch_gcloud_access_token() || timer.async_wait(asio::use_awaitable));
    co_return result.index();
  }());
  EXPECT_EQ(winner, 1U);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const auto calls = gcloud.calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_TRUE(vantor::testing::process_gone(calls[0].pid));
}

} // namespace
} // namespace vantor::providers::gcp
