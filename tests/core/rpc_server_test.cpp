/*
 * Tests the daemon's line-based RPC server, its Unix socket listener and the matching client, from
 * parsed request text down to socket behaviour. RpcFixture builds a DaemonState for three
 * providers on a private io_context, and answer() runs one request line through answer_rpc_line to
 * its reply text. RunningServer starts serve_rpc on a thread over the same fixture, LineClient
 * talks to it with blocking calls bounded by 5 s polls, and the destructors cancel and join in a
 * fixed order. Client tests aim send_rpc_request at the real server, at nothing, or at
 * scripted_server, which answers one connection with canned bytes.
 */
#include "core/rpc_server.hpp"

#include "core/daemon_support.hpp"
#include "core/rpc_client.hpp"
#include "core/vault.hpp"
#include "util/error_report.hpp"
#include "util/json_lines.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantor::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugin::Context;
using plugin::ProviderError;
using test::drive;
using test::test_time;
using testing::fake_credentials;
using testing::fake_tokens;
using testing::FakePlugin;
using testing::FakePluginOptions;
using Op = testing::FakePlugin::Op;

// Only provider, id and display name are set; every other Context member keeps its default, which
// serialises as empty metadata, empty region and empty arrays, as kDevJson shows.
Context make_context(std::string provider, std::string id, std::string name) {
  Context context;
  context.provider_id = std::move(provider);
  context.id = std::move(id);
  context.display_name = std::move(name);
  return context;
}

// The Context objects of the fixture as the server writes them.
const std::string kAdminJson =
    R"({"display_name":"Prod Admin","id":"111/Admin","metadata":{"account_id":"111","role_name":"Admin"},"provider_id":"aws","region":"eu-west-1","searchable_fields":["prod"],"tags":["dangerous"]})";
// The expected text lists members in sorted key order, so the admin metadata inserted as role_name
// then account_id appears in kAdminJson with account_id first.
const std::string kDevJson =
    R"({"display_name":"Dev","id":"222/Dev","metadata":{},"provider_id":"aws","region":"","searchable_fields":[],"tags":[]})";
// The only context of "old", which is also its active context, so it appears both in list_contexts
// and inside kStatus.
const std::string kOldJson =
    R"({"display_name":"Old","id":"o-1","metadata":{},"provider_id":"old","region":"","searchable_fields":[],"tags":[]})";

// Three providers: "aws" (registered, signed in, active context with fresh credentials), "gcp"
// (registered, no re-authentication, signed out, no active context) and "old" (a state without
// a plug-in, whose active context's credentials have expired).
struct RpcFixture {
  testing::TestEnv env;
  asio::io_context io;
  // Fixed wall clock that DaemonState reads through the lambda given at creation; every expiry in
  // the fixture is an offset from it, so the rendered times in kStatus and get_credentials never
  // change between runs.
  plugin::Timestamp now = test_time();
  std::shared_ptr<FakePlugin> aws;
  std::shared_ptr<FakePlugin> gcp;
  std::shared_ptr<DaemonState> state;
  // The tracker's clock reads the monotonic member on each call, so a test moves the tracker's
  // time just by changing that field.
  ReauthTracker tracker{[this] { return monotonic; }};
  // Advanced by hand, as ReauthSoonAfterTheLastAttemptStartsNothing does with += 10s; nothing else
  // changes it.
  MonotonicTime monotonic = MonotonicTime() + std::chrono::hours(1);
  // Summaries handed to the reauth notify hook, in the order they arrive.
  std::vector<std::string> notices;
  // Counts calls of options->shutdown, so a test can see the hook ran exactly once.
  int shutdowns = 0;
  // Shared so socket tests can set idle_timeout or budget after construction; RunningServer::start
  // copies the value then, so changes must come before start().
  std::shared_ptr<RpcOptions> options = std::make_shared<RpcOptions>();

  RpcFixture() {
    // Created up front because several tests check this directory stays empty or read the vault
    // written under it.
    fs::create_directories(env.config_dir());
    aws = std::make_shared<FakePlugin>(FakePluginOptions{});
    FakePluginOptions gcp_options;
    gcp_options.id = "gcp";
    gcp_options.display_name = "Google Cloud";
    // With out-of-band reauth off, a reauth request for gcp answers "gcp does not support
    // out-of-band reauth".
    gcp_options.credential_endpoint = false;
    gcp_options.out_of_band_reauth = false;
    gcp = std::make_shared<FakePlugin>(gcp_options);
    plugin::PluginRegistry registry;
    registry.register_provider(aws);
    registry.register_provider(gcp);

    // Every optional member is filled so that kAdminJson exercises the full serialised form of a
    // Context.
    Context admin = make_context("aws", "111/Admin", "Prod Admin");
    admin.searchable_fields = {"prod"};
    admin.tags = {"dangerous"};
    admin.metadata = {{"role_name", "Admin"}, {"account_id", "111"}};
    admin.region = "eu-west-1";
    ProviderState aws_state;
    aws_state.contexts = std::make_shared<const std::vector<Context>>(
        std::vector<Context>{admin, make_context("aws", "222/Dev", "Dev")});
    aws_state.active_context = admin;
    // The two expiries surface in status as session_expires_at (one hour ahead) and
    // refresh_expires_at; the extra 500 ms makes the latter print with milliseconds while the
    // others print whole seconds.
    aws_state.tokens = fake_tokens("old-access", now + 1h, now + 24h + 500ms);
    aws_state.status = SessionStatus::active();
    // Cached credentials for the active admin context, valid 30 minutes past now; they are what
    // get_credentials returns for aws and what status shows as credential_expires_at.
    aws_state.credential_cache.emplace(
        "111/Admin", std::make_shared<const plugin::ContextCredentials>(
                         fake_credentials("111/Admin", "{\"k\":1}", now + 30min)));

    // No tokens, no active context and a default status, which status renders as "needs_login" and
    // get_credentials answers with "No active context".
    ProviderState gcp_state;
    gcp_state.contexts = std::make_shared<const std::vector<Context>>(
        std::vector<Context>{make_context("gcp", "proj-a", "Project A")});

    ProviderState old_state;
    old_state.contexts = std::make_shared<const std::vector<Context>>(
        std::vector<Context>{make_context("old", "o-1", "Old")});
    old_state.active_context = old_state.contexts->front();
    // Rendered by status as "broken: disk on fire".
    old_state.status = SessionStatus::broken("disk on fire");
    // These credentials expire exactly at now, and get_credentials treats them as unusable,
    // answering "Credentials not yet cached".
    old_state.credential_cache.emplace("o-1", std::make_shared<const plugin::ContextCredentials>(
                                                  fake_credentials("o-1", "x", now, "old")));

    // "old" has a state but no registered plug-in: status, list_contexts and get_credentials still
    // serve it, while refresh and reauth answer "Provider not found: old".
    std::map<std::string, ProviderState> states;
    states.emplace("aws", std::move(aws_state));
    states.emplace("gcp", std::move(gcp_state));
    states.emplace("old", std::move(old_state));
    ReauthWorld reauth;
    // Keeps only the summary argument and drops the second one.
    reauth.notify = [this](std::string summary, std::string) { notices.push_back(summary); };
    reauth.tracker = &tracker;
    state = DaemonState::create(io.get_executor(),
                                DaemonStateInit{Config{}, std::move(registry), std::move(states),
                                                env.config_dir(), DaemonLimits{},
                                                [this] { return now; }},
                                std::move(reauth));
    // Installed on the shared options, so both answer() and a started RunningServer count into
    // shutdowns.
    options->shutdown = [this] { ++shutdowns; };
  }

  // The state is released first; the io_context is then restarted, because an earlier run may have
  // stopped it, and run for up to 2 s so handlers still queued on it can finish before the
  // fixture's members are destroyed.
  ~RpcFixture() {
    state.reset();
    io.restart();
    io.run_for(std::chrono::seconds(2));
  }

  // Runs answer_rpc_line on the fixture's io_context through drive and returns the reply line,
  // including its trailing line feed.
  std::string answer(const std::string& line) {
    return drive(io, answer_rpc_line(state, line, options));
  }
};

// ---------------------------------------------------------------------------------------------
// Lines in, lines out

struct LineCase {
  // Used both as the generated test name and, through PrintTo, as the failure label.
  const char* name;
  std::string in;
  std::string out;
};

// Makes googletest print the case by its name instead of dumping the struct's bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class RpcLineTest : public ::testing::TestWithParam<LineCase> {};

// A fresh fixture per case keeps the effects of switch_context and pin_session from leaking into
// later cases.
TEST_P(RpcLineTest, AnswersExactly) {
  RpcFixture fixture;
  EXPECT_EQ(fixture.answer(GetParam().in), GetParam().out);
}

// Providers appear keyed and sorted by id. gcp carries only its count, display name and status.
// "old", which has no registered plug-in, has no display_name, and because it has no tokens it
// also lacks the session and refresh times.
const std::string kStatus =
    R"({"result":{"aws":{"active_context":)" + kAdminJson +
    R"(,"context_count":2,"credential_expires_at":"2023-11-14T22:43:20+00:00","display_name":"Fake Cloud","refresh_expires_at":"2023-11-15T22:13:20.500+00:00","session_expires_at":"2023-11-14T23:13:20+00:00","status":"active"},)"
    R"("gcp":{"context_count":1,"display_name":"Google Cloud","status":"needs_login"},)"
    R"("old":{"active_context":)" +
    kOldJson +
    R"(,"context_count":1,"credential_expires_at":"2023-11-14T22:13:20+00:00","status":"broken: disk on fire"}}})"
    "\n";

const std::string kProject =
    R"({"display_name":"Project A","id":"proj-a","metadata":{},"provider_id":"gcp","region":"","searchable_fields":[],"tags":[]})";

// Notable rules: a request is an object or a two-element array [method, params]; unknown members
// and surrounding white space are ignored, but a duplicate member or trailing data is rejected
// with its column. status ignores its params, and list_contexts treats non-object params as none.
// terminal_id is capped at 256 bytes, and unpinning a never-pinned terminal still succeeds. The
// last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Requests, RpcLineTest,
    ::testing::Values(
        // Forms of a request
        LineCase{"object_without_params", "{\"method\":\"ping\"}\n", "{\"result\":\"pong\"}\n"},
        LineCase{"array_form", "[\"ping\"]\n", "{\"result\":\"pong\"}\n"},
        LineCase{"array_with_params", "[\"list_contexts\",{\"provider\":\"old\"}]\n",
                 "{\"result\":[" + kOldJson + "]}\n"},
        LineCase{"white_space_and_unknown_member", "  {\"id\":7,\"method\":\"ping\"} \r\n",
                 "{\"result\":\"pong\"}\n"},
        LineCase{"no_line_feed", "{\"method\":\"ping\"}", "{\"result\":\"pong\"}\n"},
        LineCase{"duplicate_member", "{\"method\":\"ping\",\"method\":\"status\"}\n",
                 "{\"error\":\"Invalid request: duplicate field `method` at line 1 column "
                 "25\"}\n"},
        LineCase{"trailing_data", "{\"method\":\"ping\"} {}\n",
                 "{\"error\":\"Invalid request: trailing characters at line 1 column 19\"}\n"},
        LineCase{"blank_line", "\n",
                 "{\"error\":\"Invalid request: syntax error while parsing value - unexpected "
                 "end of input; expected '[', '{', or a literal at line 1 column 1\"}\n"},
        LineCase{"number", "5\n",
                 "{\"error\":\"Invalid request: invalid type: integer `5`, expected struct "
                 "RpcRequest\"}\n"},
        LineCase{"missing_method", "{\"params\":{}}\n",
                 "{\"error\":\"Invalid request: missing field `method`\"}\n"},
        LineCase{"method_not_text", "{\"method\":1}\n",
                 "{\"error\":\"Invalid request: invalid type: integer `1`, expected a "
                 "string\"}\n"},
        LineCase{"empty_array", "[]\n",
                 "{\"error\":\"Invalid request: invalid length 0, expected struct RpcRequest "
                 "with 2 elements\"}\n"},
        LineCase{"unknown_method", "{\"method\":\"Ping\"}\n",
                 "{\"error\":\"Unknown method: Ping\"}\n"},
        // status takes no parameters
        LineCase{"status", "{\"method\":\"status\",\"params\":5}\n", kStatus},
        // list_contexts
        LineCase{"list_contexts_all", "{\"method\":\"list_contexts\"}\n",
                 "{\"result\":[" + kAdminJson + "," + kDevJson + "," + kProject + "," + kOldJson +
                     "]}\n"},
        LineCase{"list_contexts_params_not_object",
                 "{\"method\":\"list_contexts\",\"params\":\"gcp\"}\n",
                 "{\"result\":[" + kAdminJson + "," + kDevJson + "," + kProject + "," + kOldJson +
                     "]}\n"},
        LineCase{"list_contexts_one",
                 "{\"method\":\"list_contexts\",\"params\":{\"provider\":\"gcp\"}}\n",
                 "{\"result\":[" + kProject + "]}\n"},
        LineCase{"list_contexts_unknown",
                 "{\"method\":\"list_contexts\",\"params\":{\"provider\":\"zzz\"}}\n",
                 "{\"result\":[]}\n"},
        // switch_context
        LineCase{
            "switch_context",
            R"({"method":"switch_context","params":{"provider":"aws","context_id":"222/Dev"}})",
            "{\"result\":" + kDevJson + "}\n"},
        LineCase{"switch_context_no_provider",
                 R"({"method":"switch_context","params":{"context_id":"222/Dev"}})",
                 "{\"error\":\"Missing 'provider' param\"}\n"},
        LineCase{"switch_context_id_number",
                 R"({"method":"switch_context","params":{"provider":"aws","context_id":123}})",
                 "{\"error\":\"Invalid 'context_id' param: expected a string\"}\n"},
        LineCase{"switch_context_id_null",
                 R"({"method":"switch_context","params":{"provider":"aws","context_id":null}})",
                 "{\"error\":\"Invalid 'context_id' param: expected a string\"}\n"},
        LineCase{"list_contexts_provider_number",
                 R"({"method":"list_contexts","params":{"provider":5}})",
                 "{\"error\":\"Invalid 'provider' param: expected a string\"}\n"},
        LineCase{"switch_context_unknown_provider",
                 R"({"method":"switch_context","params":{"provider":"zzz","context_id":"1"}})",
                 "{\"error\":\"Provider not found: zzz\"}\n"},
        LineCase{"switch_context_unknown_context",
                 R"({"method":"switch_context","params":{"provider":"aws","context_id":"333/X"}})",
                 "{\"error\":\"Context not found: 333/X\"}\n"},
        // get_credentials
        LineCase{"get_credentials", R"({"method":"get_credentials","params":{"provider":"aws"}})",
                 "{\"result\":{\"context_id\":\"111/Admin\",\"expires_at\":\"2023-11-14T22:43:"
                 "20Z\",\"payload\":\"eyJrIjoxfQ==\",\"provider_id\":\"aws\"}}\n"},
        LineCase{"get_credentials_no_params", R"({"method":"get_credentials"})",
                 "{\"error\":\"Missing 'provider' param\"}\n"},
        LineCase{"get_credentials_unknown",
                 R"({"method":"get_credentials","params":{"provider":"zzz"}})",
                 "{\"error\":\"Provider not found: zzz\"}\n"},
        LineCase{"get_credentials_no_active",
                 R"({"method":"get_credentials","params":{"provider":"gcp"}})",
                 "{\"error\":\"No active context\"}\n"},
        LineCase{"get_credentials_expired",
                 R"({"method":"get_credentials","params":{"provider":"old"}})",
                 "{\"error\":\"Credentials not yet cached\"}\n"},
        // refresh (success and provider failures below)
        LineCase{"refresh_no_provider", R"({"method":"refresh","params":{}})",
                 "{\"error\":\"Missing 'provider' param\"}\n"},
        LineCase{"refresh_not_registered", R"({"method":"refresh","params":{"provider":"old"}})",
                 "{\"error\":\"Provider not found: old\"}\n"},
        LineCase{"refresh_no_tokens", R"({"method":"refresh","params":{"provider":"gcp"}})",
                 "{\"error\":\"No tokens available — run vorn-vantor login\"}\n"},
        // reauth (attempts below)
        LineCase{"reauth_no_provider", R"({"method":"reauth","params":null})",
                 "{\"error\":\"Missing 'provider' param\"}\n"},
        LineCase{"reauth_unknown", R"({"method":"reauth","params":{"provider":"old"}})",
                 "{\"error\":\"Provider not found: old\"}\n"},
        LineCase{"reauth_unsupported", R"({"method":"reauth","params":{"provider":"gcp"}})",
                 "{\"error\":\"gcp does not support out-of-band reauth\"}\n"},
        // pins
        LineCase{
            "pin_session",
            R"({"method":"pin_session","params":{"provider":"aws","terminal_id":"t1","context_id":"222/Dev"}})",
            "{\"result\":\"pinned\"}\n"},
        LineCase{"pin_session_no_terminal",
                 R"({"method":"pin_session","params":{"provider":"aws","context_id":"222/Dev"}})",
                 "{\"error\":\"Missing 'terminal_id' param\"}\n"},
        LineCase{"pin_session_no_context_id",
                 R"({"method":"pin_session","params":{"provider":"zzz","terminal_id":"t1"}})",
                 "{\"error\":\"Missing 'context_id' param\"}\n"},
        LineCase{
            "pin_session_unknown_provider",
            R"({"method":"pin_session","params":{"provider":"zzz","terminal_id":"t1","context_id":"1"}})",
            "{\"error\":\"Provider not found: zzz\"}\n"},
        LineCase{
            "pin_session_unknown_context",
            R"({"method":"pin_session","params":{"provider":"aws","terminal_id":"t1","context_id":"proj-a"}})",
            "{\"error\":\"Context not found: proj-a\"}\n"},
        LineCase{"pin_session_terminal_id_too_long",
                 R"({"method":"pin_session","params":{"provider":"aws","terminal_id":")" +
                     std::string(257, 't') + R"(","context_id":"222/Dev"}})",
                 "{\"error\":\"Invalid 'terminal_id' param: longer than 256 bytes\"}\n"},
        LineCase{"unpin_never_pinned",
                 R"({"method":"unpin_session","params":{"provider":"aws","terminal_id":"t9"}})",
                 "{\"result\":\"unpinned\"}\n"},
        LineCase{"unpin_unknown_provider",
                 R"({"method":"unpin_session","params":{"provider":"zzz","terminal_id":"t9"}})",
                 "{\"error\":\"Provider not found: zzz\"}\n"},
        LineCase{"unpin_no_terminal", R"({"method":"unpin_session","params":{"provider":"aws"}})",
                 "{\"error\":\"Missing 'terminal_id' param\"}\n"},
        LineCase{"shutdown", "[\"shutdown\",{}]\n", "{\"result\":\"shutting down\"}\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------------
// What the methods change

TEST(RpcMethods, SwitchAndPinChangeOnlyMemory) {
  // Drives a series of switch and pin requests, then checks that only the in-memory provider state
  // changed.
  RpcFixture fixture;
  fixture.answer(
      R"({"method":"switch_context","params":{"provider":"aws","context_id":"222/Dev"}})");
  // Pinning t1 twice replaces its pin instead of adding a second one, which is why exactly one pin
  // remains at the end.
  fixture.answer(
      R"({"method":"pin_session","params":{"provider":"aws","terminal_id":"t1","context_id":"111/Admin"}})");
  fixture.answer(
      R"({"method":"pin_session","params":{"provider":"aws","terminal_id":"t1","context_id":"222/Dev"}})");
  // t2 is pinned and then unpinned, so it leaves no trace in pinned_sessions.
  fixture.answer(
      R"({"method":"pin_session","params":{"provider":"aws","terminal_id":"t2","context_id":"111/Admin"}})");
  fixture.answer(R"({"method":"unpin_session","params":{"provider":"aws","terminal_id":"t2"}})");

  // Reads the provider state after the requests; the assertions below inspect this copy.
  auto aws = fixture.state->provider_state("aws");
  ASSERT_TRUE(aws->active_context);
  EXPECT_EQ(aws->active_context->id, "222/Dev");
  ASSERT_EQ(aws->pinned_sessions.size(), 1u);
  EXPECT_EQ(aws->pinned_sessions.at("t1").id, "222/Dev");
  // Nothing written: no default context, no audit line.
  EXPECT_TRUE(fs::is_empty(fixture.env.config_dir()));
  // The cache holds credentials only for 111/Admin, so once 222/Dev is active, get_credentials has
  // nothing for it.
  EXPECT_EQ(fixture.answer(R"({"method":"get_credentials","params":{"provider":"aws"}})"),
            "{\"error\":\"Credentials not yet cached\"}\n");
}

// Checks the per-provider pin limit: a new terminal is refused once the limit is reached, while a
// terminal that already has a pin may still move it.
TEST(RpcMethods, PinsAreBoundedPerProvider) {
  RpcFixture fixture;
  auto pin = [&](std::size_t terminal) {
    return fixture.answer(R"({"method":"pin_session","params":{"provider":"aws","terminal_id":"t)" +
                          std::to_string(terminal) + R"(","context_id":"222/Dev"}})");
  };
  // Pins terminals t0 through t(kMaxPinnedSessions-1), filling the limit that the error message
  // gives as 1024.
  for (std::size_t i = 0; i < kMaxPinnedSessions; ++i) {
    ASSERT_EQ(pin(i), "{\"result\":\"pinned\"}\n") << i;
  }
  // t1024 is a new terminal, so it is refused with the limit in the message.
  EXPECT_EQ(pin(kMaxPinnedSessions),
            "{\"error\":\"Too many pinned sessions for aws (at most 1024)\"}\n");
  // A terminal that has a pin may still move it, and an unpin makes room again.
  EXPECT_EQ(pin(7), "{\"result\":\"pinned\"}\n");
  // Removing t7's pin frees one slot, which t1024 then takes, leaving the count back at the limit.
  fixture.answer(R"({"method":"unpin_session","params":{"provider":"aws","terminal_id":"t7"}})");
  EXPECT_EQ(pin(kMaxPinnedSessions), "{\"result\":\"pinned\"}\n");
  EXPECT_EQ(fixture.state->provider_state("aws")->pinned_sessions.size(), kMaxPinnedSessions);
}

TEST(RpcMethods, RefreshStoresAndReplacesTokens) {
  RpcFixture fixture;
  const auto fresh = fake_tokens("new-access", fixture.now + 2h, fixture.now + 48h);
  // Queues the result the fake plug-in returns on its next refresh call.
  fixture.aws->push_refresh(fresh);

  EXPECT_EQ(fixture.answer(R"({"method":"refresh","params":{"provider":"aws"}})"),
            "{\"result\":\"refreshed\"}\n");
  // The new tokens must be both in memory and in the vault, and the status must be active.
  EXPECT_EQ(fixture.state->provider_state("aws")->tokens, fresh);
  EXPECT_EQ(Vault(fixture.env.config_dir()).load_tokens("aws"), fresh);
  EXPECT_EQ(fixture.state->provider_state("aws")->status, SessionStatus::active());
}

TEST(RpcMethods, RefreshFailureKeepsTokens) {
  struct Case {
    plugin::Result<plugin::AuthTokens> result;
    std::string out;
  };
  // Both provider errors are prefixed with "Refresh failed: " and the provider's own text.
  const std::vector<Case> cases = {
      {ProviderError::refresh_token_expired(),
       "{\"error\":\"Refresh failed: refresh token expired — re-authentication required\"}\n"},
      {ProviderError::network("connection reset"),
       "{\"error\":\"Refresh failed: network error: connection reset\"}\n"},
  };
  for (const auto& c : cases) {
    // A new fixture per case, so each one starts from the fixture's original tokens.
    RpcFixture fixture;
    const auto before = fixture.state->provider_state("aws")->tokens;
    fixture.aws->push_refresh(c.result);
    EXPECT_EQ(fixture.answer(R"({"method":"refresh","params":{"provider":"aws"}})"), c.out);
    EXPECT_EQ(fixture.state->provider_state("aws")->tokens, before);
    // The fixture never writes the vault, so after a failed refresh it still holds no tokens for
    // aws.
    EXPECT_FALSE(Vault(fixture.env.config_dir()).load_tokens("aws"));
  }
}

TEST(RpcMethods, RefreshWhoseStoreFailsSaysSo) {
  RpcFixture fixture;
  // A file where the vault directory belongs makes every store fail.
  fixture.env.write_file(fixture.env.config_dir() / "vault", "in the way");
  // The plug-in side of the refresh succeeds; only writing to the vault fails.
  fixture.aws->push_refresh(fake_tokens("new-access", fixture.now + 2h, fixture.now + 48h));

  const std::string out = fixture.answer(R"({"method":"refresh","params":{"provider":"aws"}})");
  // Only the prefix is fixed; the cause that follows comes from the file system.
  EXPECT_TRUE(out.starts_with("{\"error\":\"Failed to store refreshed tokens: ")) << out;
  // A refresh token may have rotated: the new tokens are the only usable copy, so they are kept.
  EXPECT_EQ(fixture.state->provider_state("aws")->tokens->secret("access_token"), "new-access");
}

// Checks that a reauth request starts the attempt without waiting for it, that a second request
// during the attempt does not start another, and what the finished attempt leaves behind.
TEST(RpcMethods, ReauthStartsOneAttempt) {
  RpcFixture fixture;
  const auto fresh = fake_tokens("reauthed", fixture.now + 2h, fixture.now + 48h);
  // The 500 ms delay keeps the attempt running while the second request arrives.
  fixture.aws->push_reauth(fresh, 500ms);
  fixture.state->set_status("aws", SessionStatus::needs_login());

  const std::string request = R"({"method":"reauth","params":{"provider":"aws"}})";
  // Both replies report an attempt in progress, yet the call count below shows only one reached
  // the plug-in.
  EXPECT_EQ(fixture.answer(request), "{\"result\":{\"in_progress\":true,\"triggered\":true}}\n");
  EXPECT_EQ(fixture.answer(request), "{\"result\":{\"in_progress\":true,\"triggered\":true}}\n");

  // answer() leaves the io_context stopped; restarting and running it for 2 s lets the 500 ms
  // attempt complete.
  fixture.io.restart();
  fixture.io.run_for(2s);
  EXPECT_EQ(fixture.aws->calls(Op::Reauth), 1);
  EXPECT_FALSE(fixture.tracker.in_progress("aws"));
  auto aws = fixture.state->provider_state("aws");
  EXPECT_EQ(aws->tokens, fresh);
  EXPECT_EQ(aws->status, SessionStatus::active());
  EXPECT_EQ(Vault(fixture.env.config_dir()).load_tokens("aws"), fresh);
  // A start and an end notice, in that order.
  EXPECT_EQ(fixture.notices, (std::vector<std::string>{"vorn-vantor: Re-authenticating",
                                                       "vorn-vantor: Session Restored"}));
}

TEST(RpcMethods, ReauthSoonAfterTheLastAttemptStartsNothing) {
  RpcFixture fixture;
  // An attempt that ended 10 s ago.
  { auto attempt = fixture.tracker.try_begin("aws"); }
  // Moves the tracker's clock 10 s past that end.
  fixture.monotonic += 10s;

  // The request is acknowledged as triggered, but with no attempt in progress, and the plug-in is
  // never called.
  EXPECT_EQ(fixture.answer(R"({"method":"reauth","params":{"provider":"aws"}})"),
            "{\"result\":{\"in_progress\":false,\"triggered\":true}}\n");
  fixture.io.restart();
  fixture.io.run_for(100ms);
  EXPECT_EQ(fixture.aws->calls(Op::Reauth), 0);
}

TEST(RpcMethods, ShutdownRunsItsHookBeforeAnswering) {
  RpcFixture fixture;
  // The count is checked right after the reply, so the hook must already have run when the answer
  // was produced.
  EXPECT_EQ(fixture.answer("{\"method\":\"shutdown\"}"), "{\"result\":\"shutting down\"}\n");
  EXPECT_EQ(fixture.shutdowns, 1);
}

// ---------------------------------------------------------------------------------------------
// The socket

// A blocking client with bounded waits.
class LineClient {
public:
  // sun_path is zero-filled and strncpy copies at most one byte less than its size, so the path
  // stays terminated; a failed connect leaves connected_ false but keeps the descriptor, which the
  // destructor closes.
  explicit LineClient(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~LineClient() { ::close(fd_); }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool connected() const { return connected_; }

  // Loops because send may accept only part of the buffer; MSG_NOSIGNAL turns a peer that has
  // closed into an error return instead of SIGPIPE, and any error or zero return ends the loop
  // silently.
  void send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        return;
      }
      sent += std::size_t(n);
    }
  }

  // The next line with its "\n"; none at the end of the stream or after 5 s.
  std::optional<std::string> line() {
    // Returns a complete line from bytes already buffered before reading more, so several replies
    // arriving in one recv come out one at a time.
    for (;;) {
      if (auto at = pending_.find('\n'); at != std::string::npos) {
        std::string out = pending_.substr(0, at + 1);
        pending_.erase(0, at + 1);
        return out;
      }
      if (!fill()) {
        return std::nullopt;
      }
    }
  }

  // True when the server closed the connection (with nothing more to read).
  bool closed() { return pending_.empty() && !fill(); }

private:
  // Waits up to 5000 ms for data, then reads up to 64 KiB; a timeout, error or end of stream (recv
  // returning 0) all report false.
  bool fill() {
    pollfd poller{fd_, POLLIN, 0};
    if (::poll(&poller, 1, 5000) <= 0) {
      return false;
    }
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      return false;
    }
    pending_.append(buffer, std::size_t(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  // Bytes received but not yet returned by line().
  std::string pending_;
};

// The fixture's io_context run by a thread, with serve_rpc started on it.
struct RunningServer {
  // Declared first because path and guard read fixture members during their own initialisation.
  RpcFixture fixture;
  fs::path path = fixture.env.config_dir() / "daemon.sock";
  // Keeps io.run() on the runner thread from returning when the io_context momentarily has no
  // work.
  asio::executor_work_guard<asio::io_context::executor_type> guard =
      asio::make_work_guard(fixture.io);
  // Fulfilled by serve_rpc's completion handler, whether it ends through cancellation or its own
  // failure.
  std::promise<void> ended;
  std::future<void> ended_future = ended.get_future();
  // The completion handler holds its own copy of this pointer, so the signal stays alive for as
  // long as the handler does.
  std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
  std::thread runner;

  void start() {
    // Copied here, so any option a test wants must be set on fixture.options before start().
    RpcOptions options = *fixture.options;
    // Binding the signal's slot lets the destructor cancel serve_rpc; the handler ignores the
    // exception and only reports the end.
    asio::co_spawn(
        fixture.io, serve_rpc(fixture.state, std::move(options)),
        asio::bind_cancellation_slot(
            cancel->slot(), [this, keep = cancel](std::exception_ptr) { ended.set_value(); }));
    runner = std::thread([this] { fixture.io.run(); });
  }

  // Waits (bounded) until the socket answers.
  bool wait_listening() {
    // Up to 200 tries 10 ms apart, about 2 s in all; each try opens and closes a connection that
    // the server sees, which the budget test has to wait out.
    for (int i = 0; i < 200; ++i) {
      if (LineClient(path).connected()) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Emitting is posted so it runs on the io_context's own thread instead of the test thread; the
  // wait for the end is bounded at 5 s.
  ~RunningServer() {
    if (runner.joinable()) {
      asio::post(fixture.io,
                 [signal = cancel] { signal->emit(asio::cancellation_type::terminal); });
      ended_future.wait_for(5s);
    }
    // Once the guard is released and the context stopped, io.run() returns and the runner thread
    // can be joined.
    guard.reset();
    fixture.io.stop();
    if (runner.joinable()) {
      runner.join();
    }
  }
};

// A socket file nobody listens on, as a daemon that was killed leaves it.
void leave_stale_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

TEST(RpcSocket, ServesSeveralRequestsPerConnectionOnAPrivateSocket) {
  // Set up before the server so the listener's start-up log line is captured.
  test::LogLines logs;
  RunningServer server;
  server.start();
  ASSERT_TRUE(server.wait_listening());

  // The socket file must be readable and writable only by its owner.
  EXPECT_EQ(testing::file_mode(server.path), 0600u);
  EXPECT_EQ(logs.awaiting("RPC listener started on " + server.path.string()).size(), 1u);

  LineClient client(server.path);
  ASSERT_TRUE(client.connected());
  // Three requests in one write, the middle one blank: the blank line gets a parse error, yet the
  // connection keeps serving the requests around it.
  client.send("{\"method\":\"ping\"}\n\n[\"list_contexts\",{\"provider\":\"old\"}]\n");
  EXPECT_EQ(client.line(), "{\"result\":\"pong\"}\n");
  EXPECT_EQ(client.line(), "{\"error\":\"Invalid request: syntax error while parsing value - "
                           "unexpected end of input; expected '[', '{', or a literal at line 1 "
                           "column 1\"}\n");
  EXPECT_EQ(client.line(), "{\"result\":[" + kOldJson + "]}\n");
  // A fourth request on the same connection, after the first batch has been answered.
  client.send("[\"ping\"]\n");
  EXPECT_EQ(client.line(), "{\"result\":\"pong\"}\n");
}

TEST(RpcSocket, ReplacesAStaleSocketFile) {
  RunningServer server;
  leave_stale_socket(server.path);
  // Confirms the stale file refuses connections before the server replaces it.
  ASSERT_FALSE(LineClient(server.path).connected());
  server.start();
  ASSERT_TRUE(server.wait_listening());
  EXPECT_EQ(testing::file_mode(server.path), 0600u);
}

TEST(RpcSocket, LeavesOtherFilesAtThePathAlone) {
  struct Case {
    const char* name;
    bool live_socket;
    std::string cause;
  };
  for (const Case& c :
       {Case{"regular file", false, "it is not a socket; left in place"},
        Case{"live socket", true, "another process is listening on it; left in place"}}) {
    SCOPED_TRACE(c.name);
    test::LogLines logs;
    RunningServer server;
    std::optional<asio::io_context> other;
    std::optional<asio::local::stream_protocol::acceptor> listener;
    if (c.live_socket) {
      other.emplace();
      // A listening acceptor on another io_context that is never run; the kernel still completes
      // connects against its backlog, so the path looks live.
      listener.emplace(*other, asio::local::stream_protocol::endpoint(server.path.string()));
    } else {
      server.fixture.env.write_file(server.path, "keep me");
    }
    server.start();
    // serve_rpc ends on its own here, setting ended long before the destructor would cancel it.
    ASSERT_EQ(server.ended_future.wait_for(5s), std::future_status::ready);

    EXPECT_EQ(logs.matching("RPC listener failed: Failed to remove stale socket: " +
                            server.path.string() + ": " + c.cause)
                  .size(),
              1u);
    // Afterwards the other listener must still answer, or the regular file must keep its contents.
    if (c.live_socket) {
      EXPECT_TRUE(LineClient(server.path).connected());
    } else {
      EXPECT_EQ(testing::read_file(server.path), "keep me");
    }
  }
}

TEST(RpcSocket, IdleConnectionIsClosedActiveOneIsNot) {
  RunningServer server;
  // Set before start() because start copies the options.
  server.fixture.options->idle_timeout = 300ms;
  server.start();
  ASSERT_TRUE(server.wait_listening());
  LineClient idle(server.path);
  LineClient busy(server.path);
  // Requests spaced closer than the time-out keep a connection open however long it lives.
  for (int i = 0; i < 4; ++i) {
    // Four pings 150 ms apart span 600 ms, twice the time-out, yet each gap stays below 300 ms.
    busy.send("{\"method\":\"ping\"}\n");
    EXPECT_EQ(busy.line(), "{\"result\":\"pong\"}\n");
    std::this_thread::sleep_for(150ms);
  }
  // closed() also gives up after 5 s of silence: the end must come well before that.
  const auto asked = std::chrono::steady_clock::now();
  // idle never sent anything, so the server must have closed it by now.
  EXPECT_TRUE(idle.closed());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  busy.send("{\"method\":\"ping\"}\n");
  EXPECT_EQ(busy.line(), "{\"result\":\"pong\"}\n");
}

TEST(RpcSocket, PastItsBudgetTheOldestIdleConnectionMakesRoom) {
  RunningServer server;
  // Allows two open connections at a time.
  auto budget = std::make_shared<ConnectionBudget>(2);
  server.fixture.options->budget = budget;
  server.start();
  ASSERT_TRUE(server.wait_listening());
  // The probes of wait_listening are gone before the test's own connections come.
  for (int i = 0; i < 200 && budget->open() != 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(budget->open(), 0u);
  const std::string ping = "{\"method\":\"ping\"}\n";
  const std::string pong = "{\"result\":\"pong\"}\n";
  LineClient oldest(server.path);
  oldest.send(ping);
  EXPECT_EQ(oldest.line(), pong);
  LineClient older(server.path);
  older.send(ping);
  EXPECT_EQ(older.line(), pong);

  // A third connection exceeds the budget of two; the oldest idle connection is the one the server
  // closes to make room.
  LineClient newest(server.path);
  newest.send(ping);
  EXPECT_EQ(newest.line(), pong);
  EXPECT_TRUE(oldest.closed());
  // The second connection is untouched and still answers.
  older.send(ping);
  EXPECT_EQ(older.line(), pong);
  EXPECT_EQ(budget->open(), 2u);
}

TEST(RpcSocket, TooLongLineGetsAnErrorAndTheConnectionCloses) {
  RunningServer server;
  server.start();
  ASSERT_TRUE(server.wait_listening());
  LineClient client(server.path);
  // Sent from another thread because the write can block once the server stops reading; the spaces
  // carry no line feed, so the line never ends within the limit.
  std::thread writer([&] { client.send(std::string(kMaxRpcLineBytes + 10, ' ')); });
  EXPECT_EQ(client.line(),
            "{\"error\":\"Invalid request: request line longer than 1048576 bytes\"}\n");
  // After the error reply the server closes the connection, which also lets the blocked writer
  // return so the join below completes.
  EXPECT_TRUE(client.closed());
  writer.join();
}

TEST(RpcSocket, InvalidUtf8ClosesTheConnection) {
  RunningServer server;
  server.start();
  ASSERT_TRUE(server.wait_listening());
  LineClient client(server.path);
  // The method string holds a byte that is not valid UTF-8.
  client.send("{\"method\":\"\xff\"}\n");
  // closed() holds only if nothing at all arrives, so the server closes this connection without
  // sending a reply line.
  EXPECT_TRUE(client.closed());
}

// ---------------------------------------------------------------------------------------------
// The client

std::string error_chain(const std::exception_ptr& error) {
  // Joins the messages of the exception chain, each ending in a line feed, so a whole chain
  // compares as one string.
  std::string text;
  for (const auto& message : util::error_messages(error)) {
    text += message + "\n";
  }
  return text;
}

TEST(RpcClient, TalksToTheServer) {
  RunningServer server;
  server.start();
  ASSERT_TRUE(server.wait_listening());
  asio::io_context io;
  // The socket path plus a 5 s limit on the exchange.
  RpcClientOptions options{server.path, 5s};

  // A null params value still gets a reply.
  EXPECT_EQ(drive(io, send_rpc_request("ping", nullptr, options)), nlohmann::json("pong"));
  EXPECT_EQ(drive(io, send_rpc_request("list_contexts", {{"provider", "old"}}, options)).dump(),
            "[" + kOldJson + "]");
  // An error reply from the server surfaces as an exception whose message chain is exactly the
  // server's error text.
  try {
    drive(io, send_rpc_request("reauth", {{"provider", "zzz"}}, options));
    ADD_FAILURE() << "no error";
  } catch (...) {
    EXPECT_EQ(error_chain(std::current_exception()), "Provider not found: zzz\n");
  }
}

TEST(RpcClient, NoDaemon) {
  testing::TestEnv env;
  const fs::path path = env.root() / "daemon.sock";
  // First with no file at the path, then with a stale socket file: both give the same first
  // message, and the second message, the underlying cause, is not compared.
  for (bool stale : {false, true}) {
    if (stale) {
      leave_stale_socket(path);
    }
    asio::io_context io;
    try {
      drive(io, send_rpc_request("ping", nullptr, RpcClientOptions{path, 5s}));
      ADD_FAILURE() << "no error";
    } catch (...) {
      const auto messages = util::error_messages(std::current_exception());
      ASSERT_EQ(messages.size(), 2u);
      EXPECT_EQ(messages[0], "Failed to connect to daemon at " + path.string() +
                                 ". Is it running? Try: vorn-vantor serve");
    }
  }
}

// A one-connection server that records the request line and answers `reply` (nothing: keeps
// the connection open without answering).
asio::awaitable<void> scripted_server(asio::local::stream_protocol::acceptor& acceptor,
                                      std::optional<std::string> reply, std::string& request) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  std::string pending;
  // Reads one request line of at most 4096 bytes, keeping any extra bytes in pending.
  auto reading = util::async_read_line(socket, pending, 4096);
  auto read = co_await std::move(reading);
  request = read.line;
  // With no reply the connection stays open for 10 s; as_tuple keeps a cancelled or failed wait
  // from throwing.
  if (!reply) {
    asio::steady_timer hold(socket.get_executor(), 10s);
    co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  // After the write the coroutine returns and the socket, going out of scope, closes the
  // connection.
  co_await asio::async_write(socket, asio::buffer(*reply), asio::use_awaitable);
}

TEST(RpcClient, BadOrMissingReplies) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;
    std::string chain;
  };
  // An empty reply and text that is not JSON are both invalid; silence ends in the 200 ms limit; a
  // JSON object with neither result nor error yields a null result instead of an error.
  const std::vector<Case> cases = {
      {"empty", std::string(), "Invalid response from daemon\n"},
      {"not_json", std::string("pong\n"), "Invalid response from daemon\n"},
      {"no_answer", std::nullopt, "Invalid response from daemon\nno answer within 200 ms\n"},
      {"result_absent", std::string("{\"other\":1}\n"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestEnv env;
    const fs::path path = env.root() / "fake.sock";
    asio::io_context io;
    // Binds a fresh path under the case's own environment, so cases never share a socket file.
    asio::local::stream_protocol::acceptor acceptor(io,
                                                    asio::local::stream_protocol::endpoint(path));
    std::string request;
    // Runs on the same io_context that drive uses for the client, so the server and the client
    // interleave on one thread.
    asio::co_spawn(io, scripted_server(acceptor, c.reply, request), asio::detached);
    try {
      const auto result = drive(
          io, send_rpc_request("reauth", {{"provider", "aws"}}, RpcClientOptions{path, 200ms}));
      // Only the case with an empty expected chain may reach this point.
      EXPECT_EQ(c.chain, "");
      EXPECT_TRUE(result.is_null());
    } catch (...) {
      const std::string chain = error_chain(std::current_exception());
      EXPECT_TRUE(chain.starts_with(c.chain)) << chain;
      EXPECT_NE(c.chain, "");
    }
    // Every case, even one that fails, must first have sent the request as an object with method
    // before params, ending in a line feed.
    EXPECT_EQ(request, "{\"method\":\"reauth\",\"params\":{\"provider\":\"aws\"}}\n");
  }
}

} // namespace
} // namespace vantor::core
