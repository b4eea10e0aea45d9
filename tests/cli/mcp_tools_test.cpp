// The MCP server's tools against a private configuration directory: the argument checks of
// run_with_credentials, what it runs with, its stale-session answers and notices, check_session
// and list_contexts.
#include "cli/mcp_tools.hpp"

#include "cli/mcp_fixture.hpp"
#include "core/agent_allowlist.hpp"
#include "core/daemon_control.hpp"
#include "core/state_files.hpp"
#include "support/test_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

namespace vantor::cli {
namespace {

using mcp_test::aws;
namespace fs = std::filesystem;
using mcp_test::json;
using mcp_test::kNow;
using mcp_test::McpTest;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The default is 120000 ms, and integers are clamped to 1000–600000 (5 gives 1000, 10000000 gives
// 600000). A string is read with its spaces trimmed. Floats, negatives and null fall back to the
// default. Plain timeout is used only when timeout_ms is absent: an unreadable timeout_ms ("soon")
// gives the default, not timeout's 3000.
TEST(McpTimeout, ParsingAndClamping) {
  struct Case {
    json arguments;
    long expected;
  };
  const Case cases[] = {
      {json::object(), 120000},
      {{{"timeout_ms", 5}}, 1000},
      {{{"timeout_ms", 10000000}}, 600000},
      {{{"timeout_ms", " 2500 "}}, 2500},
      {{{"timeout_ms", 2500.0}}, 120000},
      {{{"timeout_ms", -3}}, 120000},
      {{{"timeout_ms", "99999999999999999999999"}}, 600000},
      {{{"timeout", 3000}}, 3000},
      {{{"timeout_ms", "soon"}, {"timeout", 3000}}, 120000},
      {{{"timeout_ms", nullptr}}, 120000},
  };
  for (const auto& c : cases) {
    // mcp_timeout returns a duration; count() gives the milliseconds.
    EXPECT_EQ(mcp_timeout(c.arguments).count(), c.expected) << c.arguments.dump();
  }
}

TEST(McpEnv, Checks) {
  struct Case {
    json env;
    std::string error; // empty: accepted
  };
  // A null env is accepted as no variables. Names may not be empty or contain '=' or NUL, and
  // values must be NUL-free strings. Some AWS names such as AWS_PROFILE are refused, while
  // AWS_REGION is accepted (see the run test). Every failure carries code -32602.
  const Case cases[] = {
      {nullptr, ""},
      {{{"B", "2"}, {"A", "1"}}, ""},
      {"A=1", "Parameter `env` must be an object of string values"},
      {json::array(), "Parameter `env` must be an object of string values"},
      {{{"A=B", "x"}}, R"(Invalid env var name: "A=B")"},
      {{{"", "x"}}, R"(Invalid env var name: "")"},
      {{{std::string("A\0B", 3), "x"}}, R"(Invalid env var name: "A\u0000B")"},
      {{{"N", 5}}, R"(env var "N" must be a string value)"},
      // Checked in ascending name order: A's NUL before B's number.
      {{{"B", 5}, {"A", std::string("x\0", 2)}}, R"(env var "A" value contains a NUL byte)"},
      {{{"AWS_PROFILE", "admin"}},
       R"(env var "AWS_PROFILE" may not be set: it would replace the injected credentials)"},
      {{{"AWS_SECRET_ACCESS_KEY", "k"}},
       R"(env var "AWS_SECRET_ACCESS_KEY" may not be set: it would replace the injected credentials)"},
  };
  for (const auto& c : cases) {
    // The value is wrapped in an arguments object, as a tools/call would pass it.
    const auto result = mcp_env(json{{"env", c.env}});
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << c.env.dump();
    } else {
      ASSERT_FALSE(result.ok()) << c.env.dump();
      EXPECT_EQ(result.error(), (McpError{-32602, c.error}));
    }
  }
  // The accepted pairs come back sorted by name, whatever order the object was built in.
  const auto sorted = mcp_env(json{{"env", {{"B", "2"}, {"A", "1"}}}}).value();
  EXPECT_EQ(sorted, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "2"}}));
}

TEST_F(McpTest, ContextResolution) {
  approve_admin();
  // Gives the matched id, or the error message, so that successes and failures fit one comparison.
  auto id_of = [&](std::optional<std::string> pattern) -> std::string {
    auto result = mcp_context(pattern, env.config_dir());
    return result ? result->id : result.error().message;
  };
  // The pattern matches the Read context even though only Admin is approved; approval is checked
  // later, by run_with_credentials.
  EXPECT_EQ(id_of("read"), "1/Read");
  EXPECT_EQ(id_of("nothing"), "No context matching 'nothing'");
  // With no pattern, only a stored AWS default is used; the Google Cloud default written next does
  // not change this.
  EXPECT_EQ(id_of(std::nullopt), "No default context. Run: tvk use <provider> <context> --default");
  // A Google Cloud default next to none or one AWS default does not count.
  core::write_default_context(env.config_dir(),
                              plugin::Context{"gcp", "proj", "proj", {}, {}, {}, ""});
  EXPECT_EQ(id_of(std::nullopt), "No default context. Run: tvk use <provider> <context> --default");
  core::write_default_context(env.config_dir(), aws("1/Read", "prod / Read"));
  EXPECT_EQ(id_of(std::nullopt), "1/Read");
}

TEST_F(McpTest, SessionHealth) {
  // SessionHealth's fields are the access expiry, the refresh expiry, the reason, valid and
  // needs_login. With no tokens stored, both expiries are empty.
  EXPECT_EQ(session_health(env.config_dir(), "aws", kNow),
            (SessionHealth{std::nullopt, std::nullopt, "no stored credentials", false, false}));
  store_session(kNow + 8h);
  EXPECT_EQ(session_health(env.config_dir(), "aws", kNow),
            (SessionHealth{"2030-01-01T01:00:00+00:00", "2030-01-01T08:00:00+00:00", std::nullopt,
                           true, false}));
  // At exactly kNow + 8h the refresh token counts as expired, so validity needs the refresh expiry
  // to lie strictly after now.
  EXPECT_FALSE(session_health(env.config_dir(), "aws", kNow + 8h).valid);
  EXPECT_EQ(session_health(env.config_dir(), "aws", kNow + 8h).reason,
            "the refresh token has expired");
  // The daemon's flag overrides tokens that are still in date: the session is invalid, the
  // expiries are hidden and needs_login is set.
  core::mark_needs_login(env.config_dir(), "aws");
  EXPECT_EQ(session_health(env.config_dir(), "aws", kNow),
            (SessionHealth{std::nullopt, std::nullopt,
                           "the daemon flagged a rejected refresh (the SSO session ended)", false,
                           true}));
}

// Each refusal is checked with the marker's touch as the command. The last assertion shows that no
// case ran anything, including the one where the configuration fails to load.
TEST_F(McpTest, RunRefusesBeforeRunningAnything) {
  approve_admin();
  store_session(kNow + 8h);
  const fs::path marker = env.root() / "ran";
  const std::string touch = "touch " + marker.string();
  struct Case {
    json arguments;
    int code;
    std::string message;
  };
  // A command that is not a string counts as missing. An unapproved context is named by its
  // display name, and a known but blocked env name is refused before the run.
  const Case cases[] = {
      {{{"command", 5}}, -32602, "Missing required parameter: command"},
      {{{"command", touch}, {"context", "read"}},
       -32602,
       "Context 'prod / Read' is not approved for agent access. The user needs to run: tvk "
       "agent allow"},
      {{{"command", touch}, {"context", "zzz"}}, -32602, "No context matching 'zzz'"},
      {{{"command", touch}, {"context", "admin"}, {"env", {{"AWS_ROLE_ARN", "x"}}}},
       -32602,
       R"(env var "AWS_ROLE_ARN" may not be set: it would replace the injected credentials)"},
  };
  for (const auto& c : cases) {
    const json reply = call("run_with_credentials", c.arguments);
    EXPECT_EQ(reply["error"], (json{{"code", c.code}, {"message", c.message}})) << reply.dump();
  }
  // A loader that throws is reported as an internal error (-32603) that carries the exception
  // text.
  world.load_config = []() -> core::Config { throw std::runtime_error("bad toml"); };
  EXPECT_EQ(call("run_with_credentials", {{"command", touch}, {"context", "admin"}})["error"],
            (json{{"code", -32603}, {"message", "Config error: bad toml"}}));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(McpTest, RunInjectsTheAgentEndpointAndAuditsAtTheStart) {
  approve_admin();
  store_session(kNow + 8h);
  // The provider's port from the configuration becomes the port in the injected credential URI:
  // 4321 here.
  world.load_config = [] {
    core::Config config;
    config.providers["aws"].port = 4321;
    return config;
  };
  ::setenv("AWS_ACCESS_KEY_ID", "ambient", 1);
  // The ambient AWS_ACCESS_KEY_ID is set in this process just for the call. The command prints it
  // with an "unset" fallback, so the expected "unset" shows it was removed from the child's
  // environment. The caller's AWS_REGION "mine" is replaced by the context's eu-west-1, while
  // EXTRA passes through.
  const json reply =
      call("run_with_credentials",
           {{"command", "printf '%s|%s|%s|%s|%s' \"$AWS_CONTAINER_CREDENTIALS_FULL_URI\" "
                        "\"$AWS_CONTAINER_AUTHORIZATION_TOKEN\" \"$AWS_REGION\" \"$EXTRA\" "
                        "\"${AWS_ACCESS_KEY_ID-unset}\""},
            {"context", "admin"},
            {"env", {{"EXTRA", "x"}, {"AWS_REGION", "mine"}}}});
  ::unsetenv("AWS_ACCESS_KEY_ID");
  // The bearer token handed to the command is the agent token, which the next check shows differs
  // from the daemon's session token.
  const std::string token = core::load_or_create_agent_token(env.config_dir());
  EXPECT_EQ(reply["result"],
            (json{{"content", json::array({json{{"text", "http://localhost:4321/credentials/"
                                                         "1/Admin|Bearer " +
                                                             token + "|eu-west-1|x|unset"},
                                                {"type", "text"}}})},
                  {"isError", false}}))
      << reply.dump();
  EXPECT_NE(token, core::load_or_create_session_token(env.config_dir()));
  // The audit record is written with the command's start and names the env vars the caller passed,
  // sorted, without their values.
  const std::string audit = testing::read_file(env.config_dir() / "audit.log");
  EXPECT_THAT(audit, HasSubstr("\tCRED_FETCH\taws\tmcp run_with_credentials: printf"));
  EXPECT_THAT(audit, HasSubstr(" [env: AWS_REGION, EXTRA]\n"));
}

TEST_F(McpTest, RunOutcomes) {
  approve_admin();
  store_session(kNow + 8h);
  struct Case {
    std::string command;
    std::string text;
    bool is_error;
  };
  // A signal death reports exit code -1 as an error. Standard error follows a "stderr:" header,
  // after a blank line when there was output. Only a nonzero exit or a signal sets isError, so
  // "echo err >&2" alone is no error. A byte that is not UTF-8 comes back as different text.
  const Case cases[] = {
      {"true", "Command completed with exit code 0", false},
      {"kill -9 $$", "Command completed with exit code -1", true},
      {"echo oops >&2; exit 1", "stderr:\noops\n", true},
      {"echo out; echo err >&2", "out\n\nstderr:\nerr\n", false},
      {"printf '\\377ok'", "\xef\xbf\xbdok", false},
  };
  for (const auto& c : cases) {
    const json result = call("run_with_credentials", {{"command", c.command}, {"context", "admin"}})
                            .value("result", json());
    EXPECT_EQ(result["content"][0]["text"], c.text) << c.command;
    EXPECT_EQ(result["isError"], c.is_error) << c.command;
  }
}

// The daemon's socket, answering one request with `reply`.
class FakeDaemonSocket {
public:
  // Bound and listening before the constructor returns, so a client that connects right after
  // construction cannot miss the socket. A single connection is served on a background thread.
  FakeDaemonSocket(const fs::path& path, std::string reply) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf truncates a path longer than sun_path rather than overrunning it.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0) {
      throw std::runtime_error("cannot listen on " + path.string());
    }
    server_ = std::thread([this, reply = std::move(reply)] {
      pollfd ready{listener_, POLLIN, 0};
      // If nobody connects within 20 s, the thread ends with an empty request, so the destructor's
      // join cannot hang.
      if (::poll(&ready, 1, 20000) != 1) {
        return;
      }
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      char c = 0;
      // The request is read one byte at a time up to the first newline, which is not kept.
      while (::read(connection, &c, 1) == 1 && c != '\n') {
        request_ += c;
      }
      const std::string line = reply + "\n";
      [[maybe_unused]] const auto n = ::write(connection, line.data(), line.size());
      ::close(connection);
    });
  }
  // The thread is joined before the listener closes, because the thread still polls and accepts on
  // it.
  ~FakeDaemonSocket() {
    if (server_.joinable()) {
      server_.join();
    }
    ::close(listener_);
  }
  // The thread captures this, so a copy or a move would leave it pointing at the old object.
  FakeDaemonSocket(const FakeDaemonSocket&) = delete;
  FakeDaemonSocket& operator=(const FakeDaemonSocket&) = delete;
  // Waits for the exchange to be over.
  const std::string& request() {
    // Joining first makes request_ safe to read: the thread has finished writing it.
    if (server_.joinable()) {
      server_.join();
    }
    return request_;
  }

private:
  int listener_ = -1;
  std::thread server_;
  std::string request_;
};

TEST_F(McpTest, ReauthCountsAsStartedOnlyWhenTheDaemonReportsOneUnderway) {
  approve_admin();
  store_session(kNow - 1s);
  // An empty reauth hook makes the world ask the daemon over its socket instead of the fixture's
  // recorder.
  world.reauth = {};
  struct Case {
    std::optional<std::string> daemon_reply; // none: nothing listens
    bool started;
  };
  const Case cases[] = {
      {R"({"result":{"in_progress":true,"triggered":true}})", true},
      // Within the cool-down after an attempt, or with auto_reauth off: nothing opens.
      {R"({"result":{"in_progress":false,"triggered":true}})", false},
      {R"({"error":"aws does not support out-of-band reauth"})", false},
      {"not json", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The stale file is removed on each pass so that a new bind succeeds, and so that the
    // no-daemon case finds nothing to connect to.
    const fs::path socket = core::socket_path(env.config_dir());
    fs::remove(socket);
    std::optional<FakeDaemonSocket> daemon;
    if (c.daemon_reply) {
      daemon.emplace(socket, *c.daemon_reply);
    }
    const json result =
        call("run_with_credentials", {{"command", "true"}, {"context", "admin"}})["result"];
    // Only a reply with in_progress true counts as started; triggered alone, an error reply, bad
    // JSON or no daemon all give false.
    EXPECT_EQ(result["reauth_started"], c.started) << c.daemon_reply.value_or("no daemon");
    if (daemon) {
      // The request is one line that names the session's provider.
      EXPECT_EQ(daemon->request(), R"({"method":"reauth","params":{"provider":"aws"}})");
    }
  }
}

// The loop runs the stale call twice, with reauth answering true and then false. reauth is asked
// both times, but the notice goes out only once, and the command never runs.
TEST_F(McpTest, StaleSessionRunsNothingAndAsksTheDaemon) {
  approve_admin();
  store_session(kNow - 1s);
  const fs::path marker = env.root() / "ran";
  for (const bool started : {true, false}) {
    reauth_answer = started;
    const json result = call("run_with_credentials",
                             {{"command", "touch " + marker.string()}, {"context", "admin"}})
                            .value("result", json());
    EXPECT_EQ(result["action"], "tvk login aws");
    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(result["reauth_started"], started);
    EXPECT_EQ(result["session_stale"], true);
    EXPECT_EQ(result["needs_login"], false);
    // The refresh expiry was stored at kNow - 1s, so it reads one second before the fixed clock.
    EXPECT_EQ(result["refresh_expires_at"], "2029-12-31T23:59:59+00:00");
    const std::string text = result["content"][0]["text"];
    EXPECT_THAT(text, HasSubstr("tvk session for 'prod / Admin' is stale — the refresh token has "
                                "expired. "));
    EXPECT_THAT(text, HasSubstr(started ? "already underway" : "Automatic re-auth is unavailable"));
  }
  // One stale spell: one notice.
  EXPECT_EQ(notified, (std::vector<std::string>{"aws"}));
  // Unlike the notice, the daemon is asked on every stale call.
  EXPECT_EQ(reauth_asked, (std::vector<std::string>{"aws", "aws"}));
  EXPECT_FALSE(fs::exists(marker));
}

// However many calls meet the stale session, the user is told once; again only after the
// session was seen valid in between. With `daemon.notification = false`, never.
TEST_F(McpTest, OneNoticePerStaleSpell) {
  approve_admin();
  const json run{{"command", "true"}, {"context", "admin"}};
  store_session(kNow - 1s);
  // Six stale runs and an invalid check_session in the same spell still give a single notice.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(call("run_with_credentials", run)["result"]["session_stale"], true);
  }
  EXPECT_EQ(call("check_session", json::object())["result"]["valid"], false);
  EXPECT_EQ(notified, (std::vector<std::string>{"aws"}));

  // A check_session that sees the session valid ends the spell, so the next stale calls notify
  // again, once.
  store_session(kNow + 1h);
  EXPECT_EQ(call("check_session", json::object())["result"]["valid"], true);
  store_session(kNow - 1s);
  call("run_with_credentials", run);
  call("run_with_credentials", run);
  EXPECT_EQ(notified, (std::vector<std::string>{"aws", "aws"}));

  // With notifications off, a new spell that follows a valid check still records nothing.
  world.load_config = [] {
    core::Config config;
    config.daemon.notification = false;
    return config;
  };
  store_session(kNow + 1h);
  call("check_session", json::object());
  store_session(kNow - 1s);
  call("run_with_credentials", run);
  EXPECT_EQ(notified, (std::vector<std::string>{"aws", "aws"}));
}

// With the AWS provider disabled, `tvk login aws` would be refused: the agent is told that no
// provider with an endpoint is enabled, even while a stored session looks valid.
TEST_F(McpTest, CheckSessionWithTheProviderDisabledNamesNoLogin) {
  store_session(kNow + 8h);
  // The stored session is valid, but with no registered provider the tool gives no login action,
  // because that login would be refused.
  world.provider_registered = false;
  const json result = call("check_session", json::object())["result"];
  EXPECT_EQ(result["valid"], false);
  EXPECT_EQ(result["action"], nullptr);
  EXPECT_EQ(result["content"][0]["text"],
            "tvk session for 'aws' is NOT valid — no provider with a credential endpoint is "
            "enabled (aws is disabled in tvk's configuration). Ask the user to enable it: tvk "
            "config set providers.aws.enabled true");
}

TEST_F(McpTest, CheckSessionAndListContexts) {
  json result = call("check_session", json::object())["result"];
  EXPECT_EQ(result["valid"], false);
  EXPECT_EQ(result["action"], "tvk login aws");
  // With no default context, the context is reported by the provider name.
  EXPECT_EQ(result["context"], "aws");
  EXPECT_EQ(result["content"][0]["text"],
            "tvk session for 'aws' is NOT valid — no stored credentials. Ask the user to run: tvk "
            "login aws");
  // check_session reports an invalid session through valid and action, not as a tool error.
  EXPECT_FALSE(result.contains("isError"));

  approve_admin();
  store_session(kNow + 8h);
  core::write_default_context(env.config_dir(), aws("1/Admin", "prod / Admin"));
  result = call("check_session", json::object())["result"];
  EXPECT_EQ(result, (json{{"action", nullptr},
                          {"content",
                           json::array({json{{"text", "tvk session for 'prod / Admin' is valid "
                                                      "(access token expires "
                                                      "2030-01-01T01:00:00+00:00; auto-refreshed "
                                                      "by the daemon)."},
                                             {"type", "text"}}})},
                          {"context", "prod / Admin"},
                          {"needs_login", false},
                          {"provider", "aws"},
                          {"refresh_expires_at", "2030-01-01T08:00:00+00:00"},
                          {"session_expires_at", "2030-01-01T01:00:00+00:00"},
                          {"valid", true}}));

  // Only the approved context is listed, as pretty-printed JSON with sorted keys; the cached Read
  // context is left out.
  EXPECT_EQ(call("list_contexts", json::object())["result"]["content"][0]["text"],
            "[\n  {\n    \"display_name\": \"prod / Admin\",\n    \"id\": \"1/Admin\",\n    "
            "\"provider\": \"aws\",\n    \"region\": \"eu-west-1\"\n  }\n]");
  // Without the allowlist file, nothing is approved, and the listing says what the user must run.
  std::filesystem::remove(core::agent_allowlist_path(env.config_dir()));
  EXPECT_EQ(call("list_contexts", json::object())["result"]["content"][0]["text"],
            "No contexts approved for agent access. The user needs to run: tvk agent allow");
}

} // namespace
} // namespace vantor::cli
