// The built program against SSO services that behave like the real ones: sign-ins approved
// late or slowed down, a registration another region's service does not know, refresh grants
// refused, the portal's Logout, and the failures that come before anything is sent. Waits are
// the service's own, kept to a few seconds by short device-code lifetimes.
#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "fakes/fake_sso.hpp"
#include "fakes/oidc_service.hpp"
#include "fakes/tls_server.hpp"
#include "support/daemon_reaper.hpp"
#include "support/exec_world.hpp"
#include "support/loopback.hpp"
#include "support/run_binary.hpp"
#include "support/test_env.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace vantor::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The start URL that each SignInHome writes into its aws configuration.
constexpr const char* kStartUrl = "https://corp.awsapps.com/start";

// Counts matches that may overlap, because each search resumes one character after the last hit:
// "aa" occurs twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// Copies the fake's endpoint variables into the environment the binary runs with; calling it again
// with another fake redirects the later runs.
void point_at(TestEnv& env, const FakeSso& fake) {
  for (const auto& [name, value] : fake.endpoint_env()) {
    env.set(name, value);
  }
}

// One account with one role, for the listing after a sign-in.
void serve_one_account(FakeSso& fake) {
  fake.on(sso::kAccounts, [](const FakeRequest&) {
    return sso::accounts_page({sso::account("123456789012", "Sandbox", "dev@example.com")},
                              std::nullopt);
  });
  fake.on(sso::kRoles, [](const FakeRequest&) {
    return sso::roles_page({sso::role("Developer", "123456789012")}, std::nullopt);
  });
}

// A home set up for `login aws` in `region` (no first-run questions), its daemon on a free port.
struct SignInHome {
  TestEnv env;
  FakeSso sso;

  // Marks first-run set-up as done with initialized.json, gives the aws daemon a free port and
  // turns gcp off so only aws takes part. It also installs an xdg-open that exits 0, so opening a
  // browser succeeds without one.
  explicit SignInHome(const std::string& region) {
    env.write_file(env.config_dir() / "initialized.json", "{}\n");
    env.write_file(env.config_dir() / "config.toml",
                   "[providers.aws]\nport = " + std::to_string(free_port()) + "\nstart_url = \"" +
                       kStartUrl + "\"\nregion = \"" + region +
                       "\"\n\n[providers.gcp]\nenabled = false\n");
    env.write_script("xdg-open", "#!/bin/sh\nexit 0\n");
    point_at(env, sso);
    serve_one_account(sso);
  }
};

OidcServiceOptions service_in(const std::string& region) {
  OidcServiceOptions options;
  options.region = region;
  return options;
}

TEST(AwsServiceEndToEnd, SignInWaitsAsLongAsTheDeviceCodeLives) {
  // approve_at_poll and expires_in set when the fake approves and how long its device code lives.
  // answers lists the service's replies poll by poll. In the last case a 3-second lifetime ends
  // the wait with status 1 and a message naming 3 seconds.
  struct Case {
    const char* name;
    std::optional<int> approve_at_poll;
    std::chrono::seconds min_poll_gap;
    int expires_in;
    int status;
    const char* expected;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"approved at the third poll",
       3,
       0s,
       20,
       0,
       "Authenticated as AWS Identity Center",
       {"AuthorizationPendingException", "AuthorizationPendingException", "ok"}},
      // Five seconds more after a slow_down: the next poll comes late enough.
      {"slowed down",
       1,
       3s,
       20,
       0,
       "Authenticated as AWS Identity Center",
       {"SlowDownException", "ok"}},
      {"never approved",
       std::nullopt,
       0s,
       3,
       1,
       "Error: AWS Identity Center login failed: login failed: Authorization timed out after 3 "
       "seconds. Please try again.\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignInHome home("eu-west-1");
    OidcServiceOptions options = service_in("eu-west-1");
    options.approve_at_poll = c.approve_at_poll;
    options.min_poll_gap = c.min_poll_gap;
    options.expires_in = c.expires_in;
    OidcService service(home.sso, options);
    // Declared last, so it is destroyed first, before the service and the home it uses.
    DaemonReaper reaper(home.env);
    const BinaryRun run = run_binary(home.env, {"login", "aws"});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.expected));
    // Without approval the number of polls depends on timing, so only their kind is checked: every
    // answer is pending.
    if (!c.answers.empty()) {
      EXPECT_EQ(service.poll_answers(), c.answers);
    } else {
      EXPECT_THAT(service.poll_answers(), ::testing::Each("AuthorizationPendingException"));
    }
  }
}

// Changing the region must register a new client with that region's service instead of reusing the
// first. Switching back must reuse the first registration. Each service ends with exactly one
// client, and the vault holds the client id of the service used last.
TEST(AwsServiceEndToEnd, SignInAfterTheRegionChangesRegistersWithThatRegionsService) {
  SignInHome home("us-east-1");
  OidcService first(home.sso, service_in("us-east-1"));
  DaemonReaper reaper(home.env);
  ASSERT_EQ(run_binary(home.env, {"login", "aws"}).status, 0);

  // A second fake with its own accounts, which acts as the eu-west-1 service once point_at
  // redirects to it.
  FakeSso other_region;
  serve_one_account(other_region);
  OidcService other(other_region, service_in("eu-west-1"));
  const BinaryRun set =
      run_binary(home.env, {"config", "set", "providers.aws.region", "eu-west-1"});
  ASSERT_EQ(set.status, 0) << set.err;
  point_at(home.env, other_region);
  const BinaryRun again = run_binary(home.env, {"login", "aws"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.err, Not(HasSubstr("InvalidClientException")));
  ASSERT_EQ(other.clients().size(), 1u);
  const auto tokens = core::Vault(home.env.config_dir()).load_tokens("aws");
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->secret("client_id"), other.clients().front());

  // Back in the first region, the first region's registration serves again.
  ASSERT_EQ(run_binary(home.env, {"config", "set", "providers.aws.region", "us-east-1"}).status, 0);
  point_at(home.env, home.sso);
  const BinaryRun back = run_binary(home.env, {"login", "aws"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(first.clients().size(), 1u);
  EXPECT_EQ(other.clients().size(), 1u);
  EXPECT_EQ(core::Vault(home.env.config_dir()).load_tokens("aws")->secret("client_id"),
            first.clients().front());
}

// Each refusal kind from the token endpoint must end in one login hint, status 1, and the
// needs-login flag set for aws.
TEST(AwsServiceEndToEnd, ARefusedRefreshNeedsLoginAndSaysSoOnce) {
  for (const char* kind :
       {"InvalidClientException", "InvalidGrantException", "UnauthorizedClientException",
        "AccessDeniedException", "ExpiredTokenException"}) {
    SCOPED_TRACE(kind);
    CredentialWorld w;
    // The session's access token has lapsed; its refresh window is open.
    const auto now = plugin::now_utc();
    // Stored with a first time point one minute in the past and a second eight hours ahead, the
    // two times the comment above describes.
    core::Vault(w.env.config_dir())
        .store_tokens("aws", plugin::AuthTokens{"aws",
                                                {{"access_token", "sso-access"},
                                                 {"refresh_token", "sso-refresh"},
                                                 {"client_id", "cid"},
                                                 {"client_secret", "csecret"}},
                                                now - std::chrono::minutes(1),
                                                now + std::chrono::hours(8)});
    // The portal rejects the access token and the token endpoint refuses the grant with kind, so
    // the sync ends in a refresh failure.
    w.sso.on(sso::kAccounts,
             [](const FakeRequest&) { return sso::portal_error("UnauthorizedException"); });
    w.sso.on(sso::kToken,
             [kind = std::string(kind)](const FakeRequest&) { return sso::oidc_error(kind); });
    const BinaryRun run = run_binary(w.env, {"sync", "aws"});
    EXPECT_EQ(run.status, 1) << run.err; // nothing synced
    EXPECT_EQ(occurrences(run.err, "Run: tvk login aws"), 1u) << run.err;
    EXPECT_THAT(run.err, HasSubstr("AWS Identity Center: refresh failed: refresh token expired — "
                                   "re-authentication required. Run: tvk login aws\n"));
    EXPECT_TRUE(core::needs_login_flagged(w.env.config_dir(), "aws"));
  }
}

TEST(AwsServiceEndToEnd, LogoutEndsTheSessionAtTheService) {
  CredentialWorld w;
  // The world's stored session supplies "sso-access", the token the service must receive at
  // logout; afterwards the token file is gone.
  OidcService service(w.sso);
  const BinaryRun run = run_binary(w.env, {"logout", "aws"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(service.logouts(), std::vector<std::string>{"sso-access"});
  EXPECT_FALSE(std::filesystem::exists(core::Vault(w.env.config_dir()).token_file_path("aws")));
}

// Whether the service answers with a fault or nothing listens at all, logout still exits 0. It
// reports the failure, ends with the local logout message and removes the token file.
TEST(AwsServiceEndToEnd, LogoutSucceedsWhenTheServiceIsDown) {
  struct Case {
    const char* name;
    std::function<void(FakeSso&)> break_it;
  };
  const Case cases[] = {
      {"service fault",
       [](FakeSso& fake) {
         fake.on(sso::kLogout,
                 [](const FakeRequest&) { return sso::oidc_error("InternalServerException"); });
       }},
      {"nothing listening", [](FakeSso& fake) { fake.stop(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialWorld w;
    c.break_it(w.sso);
    const BinaryRun run = run_binary(w.env, {"logout", "aws"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err,
                HasSubstr("Failed to end the aws session at the service: Logout failed: "));
    EXPECT_THAT(run.err, ::testing::EndsWith("Logged out from AWS Identity Center\n"));
    EXPECT_FALSE(std::filesystem::exists(core::Vault(w.env.config_dir()).token_file_path("aws")));
  }
}

// Failures before anything is sent are a provider's error like any other: a sentence of their
// own, and `sync` goes on to the next provider (here there is none: status 1).
TEST(AwsServiceEndToEnd, FailuresBeforeSendingAreSentences) {
  struct Case {
    const char* name;
    // A pair with std::nullopt unsets that variable, so in the last case no override stands in for
    // the host built from the region.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string region;
    std::string expected;
  };
  const Case cases[] = {
      {"plain HTTP to another host",
       {{"AWS_ENDPOINT_URL_SSO", "http://oidc.example.com:18443"}},
       "eu-west-1",
       "AWS Identity Center: failed to sync: ListAccounts failed: refusing plain HTTP to "
       "oidc.example.com: only loopback hosts may be reached without TLS\n"},
      {"an address that cannot be formed",
       {{"AWS_ENDPOINT_URL_SSO", "http://[not-an-address"}},
       "eu-west-1",
       "AWS Identity Center: failed to sync: ListAccounts failed: invalid endpoint URL "
       "'http://[not-an-address'\n"},
      {"a region that cannot be a host name",
       {{"AWS_ENDPOINT_URL_SSO", std::nullopt},
        {"AWS_ENDPOINT_URL_SSO_OIDC", std::nullopt},
        {"AWS_ENDPOINT_URL", std::nullopt}},
       "eu west/1",
       "AWS Identity Center: failed to sync: ListAccounts failed: invalid AWS region "
       "'eu west/1'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialWorld w;
    // Rewrites the configuration with the world's credential port and the case's region.
    w.env.write_file(w.env.config_dir() / "config.toml",
                     "[providers.aws]\nport = " + std::to_string(w.credential_port.port()) +
                         "\nregion = \"" + c.region + "\"\n");
    for (const auto& [name, value] : c.env) {
      if (value) {
        w.env.set(name, *value);
      } else {
        w.env.unset(name);
      }
    }
    const BinaryRun run = run_binary(w.env, {"sync", "aws"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.expected));
    // Errors raised before sending must read as sentences, without coroutine or cancellation text.
    EXPECT_THAT(run.err, Not(HasSubstr("co_await")));
    EXPECT_THAT(run.err, Not(HasSubstr("Operation canceled")));
    // Reported as the provider's failure; the command ends only for having synced nothing.
    EXPECT_TRUE(run.err.ends_with(c.expected + "Error: No provider was synced\n")) << run.err;
  }
}

// A local TLS server presents a certificate the program trusts but that was made for another host.
// Connecting through localhost must fail with a message naming localhost.
TEST(AwsServiceEndToEnd, ACertificateForAnotherHostNamesTheHostAskedFor) {
  CredentialWorld w;
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port, which is read back through local_endpoint to build
  // the endpoint URL.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // A certificate the program trusts, made for another name.
  SelfSignedServer server(0, "portal.other.example");
  server.write_certificate(w.env.root() / "trusted.pem");
  w.env.set("SSL_CERT_FILE", (w.env.root() / "trusted.pem").string());
  // Serves one connection after another for as long as io runs, so every connection attempt meets
  // the certificate.
  auto serve = [&]() -> boost::asio::awaitable<void> {
    for (;;) {
      co_await server.serve_one(acceptor);
    }
  };
  boost::asio::co_spawn(io, serve(), boost::asio::detached);
  // The server runs on its own thread while run_binary blocks this one.
  std::thread serving([&io] { io.run(); });
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  w.env.set("AWS_ENDPOINT_URL_SSO", "https://localhost:" + port);

  const BinaryRun run = run_binary(w.env, {"sync", "aws"});
  // The serving loop never ends by itself, so io has to be stopped before join, or join would wait
  // forever.
  io.stop();
  serving.join();
  EXPECT_EQ(run.status, 1) << run.err; // nothing synced
  EXPECT_THAT(run.err, HasSubstr("ListAccounts failed: TLS connection failed: localhost:" + port +
                                 ": the certificate is for another host, not localhost"));
}

} // namespace
} // namespace vantor::testing
