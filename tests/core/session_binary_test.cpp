// One session, whoever renews it: the built program and its daemon against a sign-in service
// that rotates refresh tokens (each works once, as OAuth 2.1 asks of public clients) and a
// portal that refuses an access token before its stated expiry. Several holders renew at once,
// and a renewal never spends a refresh token twice nor loses a session that the vault holds.
#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "fakes/fake_sso.hpp"
#include "support/exec_world.hpp"
#include "support/loopback.hpp"
#include "support/private_tmpfs.hpp"
#include "support/run_binary.hpp"
#include "support/serve_child.hpp"
#include "support/test_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

// The sign-in service's refresh grant and the portal, sharing which tokens are good. The
// session in the vault at the start (CredentialWorld's) holds "sso-access" and "sso-refresh".
class RotatingService {
public:
  explicit RotatingService(FakeSso& sso) : state_(std::make_shared<State>()) {
    auto state = state_;
    sso.on(sso::kToken, [state](const FakeRequest& request) {
      const std::lock_guard lock(state->mutex);
      const std::string presented = request.json().value("refreshToken", "");
      state->grants.push_back(presented);
      if (state->refresh_tokens.erase(presented) == 0) {
        return sso::oidc_error("InvalidGrantException");
      }
      const std::string n = std::to_string(state->grants.size());
      state->access_tokens.insert("access-" + n);
      state->refresh_tokens.insert("refresh-" + n);
      return sso::token("access-" + n, "refresh-" + n, 3600);
    });
    const auto accepted = [state](const FakeRequest& request) {
      const std::lock_guard lock(state->mutex);
      return state->access_tokens.contains(request.header("x-amz-sso_bearer_token"));
    };
    sso.on(sso::kAccounts, [accepted](const FakeRequest& request) {
      return !accepted(request)
                 ? sso::portal_error("UnauthorizedException")
                 : sso::accounts_page({sso::account(kAccountId, "prod", "ops@example.com")},
                                      std::nullopt);
    });
    sso.on(sso::kRoles, [accepted](const FakeRequest& request) {
      return !accepted(request) ? sso::portal_error("UnauthorizedException")
                                : sso::roles_page({sso::role("ReadOnly", kAccountId),
                                                   sso::role("Admin", kAccountId)},
                                                  std::nullopt);
    });
    sso.on(sso::kCredentials, [accepted](const FakeRequest& request) {
      return !accepted(request)
                 ? sso::portal_error("UnauthorizedException")
                 : sso::role_credentials(kAccessKey, kSecretKey, kSessionToken, kExpirationMs);
    });
  }

  // The refresh tokens presented, in order.
  std::vector<std::string> grants() const {
    const std::lock_guard lock(state_->mutex);
    return state_->grants;
  }
  // A refresh made by another holder, as the service sees it: the session it hands out.
  plugin::AuthTokens renew_elsewhere(const std::string& refresh_token) {
    const std::lock_guard lock(state_->mutex);
    state_->grants.push_back(refresh_token);
    state_->refresh_tokens.erase(refresh_token);
    const std::string n = std::to_string(state_->grants.size());
    state_->access_tokens.insert("access-" + n);
    state_->refresh_tokens.insert("refresh-" + n);
    const auto now = plugin::now_utc();
    return plugin::AuthTokens{"aws",
                              {{"access_token", "access-" + n},
                               {"refresh_token", "refresh-" + n},
                               {"client_id", "cid"},
                               {"client_secret", "csecret"}},
                              now + 1h,
                              now + 8h};
  }
  // The service ends the session: no refresh token works any more.
  void end_session() {
    const std::lock_guard lock(state_->mutex);
    state_->refresh_tokens.clear();
  }
  // Ends an access token before its stated expiry.
  void refuse(const std::string& access_token) {
    const std::lock_guard lock(state_->mutex);
    state_->access_tokens.erase(access_token);
  }

private:
  struct State {
    mutable std::mutex mutex;
    std::set<std::string> refresh_tokens{"sso-refresh"};
    // "sso-access" is refused from the start: the service ended it early.
    std::set<std::string> access_tokens;
    std::vector<std::string> grants;
  };
  std::shared_ptr<State> state_;
};

bool each_once(const std::vector<std::string>& grants) {
  return std::set<std::string>(grants.begin(), grants.end()).size() == grants.size();
}

std::string stored_access(const TestEnv& env) {
  const auto stored = core::Vault(env.config_dir()).load_tokens("aws");
  return stored ? stored->secrets.at("access_token") : "<none>";
}

// `count` runs of `args` at once.
std::vector<BinaryRun> at_once(const TestEnv& env, const std::vector<std::string>& args,
                               int count) {
  std::vector<BinaryRun> runs(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] { runs[i] = run_binary(env, args); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  return runs;
}

const std::vector<std::string> kCredentialProcess{"credential-process", "--context", kAdminId};

TEST(OneSession, CommandsWithoutADaemonRenewOnceBetweenThem) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    CredentialWorld w; // holds the credential port: no daemon starts
    RotatingService service(w.sso);
    for (const BinaryRun& run : at_once(w.env, kCredentialProcess, 4)) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_THAT(run.out, ::testing::HasSubstr(kAccessKey));
    }
    EXPECT_EQ(service.grants(), std::vector<std::string>{"sso-refresh"});
    EXPECT_EQ(stored_access(w.env), "access-1");
    EXPECT_FALSE(core::needs_login_flagged(w.env.config_dir(), "aws"));
  }
}

TEST(OneSession, ACommandBesideTheDaemonRenewsThroughIt) {
  CredentialWorld w;
  RotatingService service(w.sso);
  const std::uint16_t port = w.hand_port_to_daemon("auto_reauth = false\n");
  core::write_context_cache(w.env.config_dir(), "aws", {CredentialWorld::aws_context("Admin")});
  ServeChild daemon(w.env, {"serve", "--foreground"});
  ASSERT_TRUE(daemon.wait_for("Daemon ready")) << daemon.err();

  for (const BinaryRun& run : at_once(w.env, kCredentialProcess, 3)) {
    EXPECT_EQ(run.status, 0) << run.err;
  }
  // Refused again: the daemon renews with the token it got last time, and so do the commands
  // after it.
  service.refuse(stored_access(w.env));
  const BinaryRun sync = run_binary(w.env, {"sync", "aws"});
  EXPECT_EQ(sync.status, 0) << sync.err;
  EXPECT_THAT(sync.err, ::testing::HasSubstr("context(s) after refresh"));

  const std::vector<std::string> grants = service.grants();
  EXPECT_TRUE(each_once(grants)) << ::testing::PrintToString(grants);
  ASSERT_FALSE(grants.empty());
  EXPECT_EQ(grants.front(), "sso-refresh");
  EXPECT_FALSE(core::needs_login_flagged(w.env.config_dir(), "aws"));
  // The daemon serves with the session the vault holds.
  const std::string token = core::load_or_create_session_token(w.env.config_dir());
  EXPECT_THAT(http_get(port, std::string("/credentials/") + kAdminId, "Bearer " + token),
              ::testing::HasSubstr("200 OK"));
  EXPECT_TRUE(each_once(service.grants())) << ::testing::PrintToString(service.grants());
  EXPECT_THAT(daemon.err(), ::testing::Not(::testing::HasSubstr("Refresh token expired")));
}

TEST(OneSession, TheDaemonTakesASessionStoredSinceItLoadedOne) {
  CredentialWorld w;
  RotatingService service(w.sso);
  const std::uint16_t port = w.hand_port_to_daemon("auto_reauth = false\n");
  core::write_context_cache(w.env.config_dir(), "aws", {CredentialWorld::aws_context("Admin")});
  ServeChild daemon(w.env, {"serve", "--foreground"});
  ASSERT_TRUE(daemon.wait_for("Daemon ready")) << daemon.err();

  // Another holder renews while the daemon keeps the session it loaded: "sso-refresh" is spent.
  core::Vault(w.env.config_dir()).store_tokens("aws", service.renew_elsewhere("sso-refresh"));

  // The daemon's copy is refused: it takes the stored session rather than spend the old token.
  const std::string token = core::load_or_create_session_token(w.env.config_dir());
  EXPECT_THAT(http_get(port, std::string("/credentials/") + kAdminId, "Bearer " + token),
              ::testing::HasSubstr("200 OK"));
  EXPECT_EQ(service.grants(), std::vector<std::string>{"sso-refresh"});
  EXPECT_FALSE(core::needs_login_flagged(w.env.config_dir(), "aws"));
}

TEST(OneSession, ARenewalThatTheDaemonIsRefusedNeedsLogin) {
  CredentialWorld w;
  RotatingService service(w.sso);
  service.end_session();
  w.hand_port_to_daemon("auto_reauth = false\n");
  ServeChild daemon(w.env, {"serve", "--foreground"});
  ASSERT_TRUE(daemon.wait_for("Daemon ready")) << daemon.err();

  const BinaryRun sync = run_binary(w.env, {"sync", "aws"});
  EXPECT_EQ(sync.status, 1) << sync.err; // nothing synced
  EXPECT_THAT(sync.err, ::testing::HasSubstr("refresh token expired — re-authentication "
                                             "required. Run: tvk login aws\n"));
  EXPECT_EQ(service.grants(), std::vector<std::string>{"sso-refresh"});
  EXPECT_TRUE(core::needs_login_flagged(w.env.config_dir(), "aws"));
}

TEST(OneSession, ASessionTheDaemonDoesNotHoldIsRenewedByTheCommand) {
  CredentialWorld w;
  RotatingService service(w.sso);
  w.hand_port_to_daemon("auto_reauth = false\n");
  // The daemon starts without the session, which is stored after it started.
  const auto token_file = core::Vault(w.env.config_dir()).token_file_path("aws");
  const auto aside = token_file.string() + ".aside";
  std::filesystem::rename(token_file, aside);
  ServeChild daemon(w.env, {"serve", "--foreground"});
  ASSERT_TRUE(daemon.wait_for("Daemon ready")) << daemon.err();
  std::filesystem::rename(aside, token_file);

  const BinaryRun run = run_binary(w.env, kCredentialProcess);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(service.grants(), std::vector<std::string>{"sso-refresh"});
  EXPECT_EQ(stored_access(w.env), "access-1");
}

// The configuration directory fills up, or turns read-only, while the daemon renews with a
// rotating refresh token: the renewal is held in memory, stored once the directory takes it again
// (here when the daemon stops), and the next daemon goes on with it rather than with the spent
// refresh token.
TEST(OneSession, ARenewalThatCouldNotBeStoredOutlivesTheDaemon) {
  struct Case {
    const char* name;
    std::function<void(const PrivateTmpfs&)> block;
    std::function<void(const PrivateTmpfs&)> unblock;
  };
  const std::vector<Case> cases{
      {"full", [](const PrivateTmpfs& fs) { fs.fill(); },
       [](const PrivateTmpfs& fs) { fs.free_space(); }},
      {"read-only", [](const PrivateTmpfs& fs) { fs.set_read_only(true); },
       [](const PrivateTmpfs& fs) { fs.set_read_only(false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialWorld w;
    RotatingService service(w.sso);
    const std::uint16_t port = w.hand_port_to_daemon("auto_reauth = false\n");
    core::write_context_cache(w.env.config_dir(), "aws", {CredentialWorld::aws_context("Admin")});
    std::string why;
    const auto tmpfs = PrivateTmpfs::create(w.env.root() / "small", 1 << 20, why);
    if (!tmpfs) {
      GTEST_SKIP() << why;
    }
    // Stored with an end well before any renewal's.
    w.store_aws_session(30min);
    const std::filesystem::path dir = w.move_config_dir_to(tmpfs->path());
    const std::string bearer = "Bearer " + core::load_or_create_session_token(dir);
    const std::string path = std::string("/credentials/") + kAdminId;
    const auto stored = [&] {
      return core::Vault(dir).load_tokens("aws")->secrets.at("access_token");
    };

    {
      ServeChild daemon(w.env, {"serve", "--foreground"});
      ASSERT_TRUE(daemon.wait_for("Daemon ready")) << daemon.err();
      c.block(*tmpfs);
      // "sso-access" is refused: the daemon renews, cannot store, and serves all the same.
      EXPECT_THAT(http_get(port, path, bearer), ::testing::HasSubstr("200 OK"));
      EXPECT_EQ(stored(), "sso-access");
      c.unblock(*tmpfs);
      ::kill(daemon.pid(), SIGTERM);
      EXPECT_EQ(daemon.finish(), 0) << daemon.err();
      EXPECT_THAT(daemon.err(), ::testing::HasSubstr("Stored the renewed session of aws"));
    }
    EXPECT_EQ(stored(), "access-1");

    ServeChild next(w.env, {"serve", "--foreground"});
    ASSERT_TRUE(next.wait_for("Daemon ready")) << next.err();
    EXPECT_THAT(http_get(port, path, bearer), ::testing::HasSubstr("200 OK"));
    EXPECT_EQ(service.grants(), std::vector<std::string>{"sso-refresh"});
    EXPECT_FALSE(core::needs_login_flagged(dir, "aws"));
    EXPECT_THAT(next.err(), ::testing::Not(::testing::HasSubstr("Refresh token expired")));
  }
}

} // namespace
} // namespace vantor::testing
