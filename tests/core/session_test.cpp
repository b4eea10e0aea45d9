/*
 * Tests session_health and renew_session. The renewal coroutine runs to the end on its own
 * io_context against a fake plugin whose refresh answers are queued beforehand. Other holders are
 * played by threads that write the vault or take an flock on the provider's session lock file, so
 * several tests rely on timing gaps of tens to hundreds of milliseconds. The last test follows a
 * renewal whose store failed through the process-wide unsaved-session record and the later calls
 * that either write that record or drop it.
 */
#include "core/session.hpp"

#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "fakes/fake_plugin.hpp"
#include "support/test_env.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

namespace vantor::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using plugin::AuthTokens;
using plugin::ProviderError;
using testing::fake_tokens;
using testing::FakePlugin;

// Turns a renewal result into one comparable string. No result at all reads as "<no answer>",
// success reads as the access_token secret, and failure reads as "error: " followed by the
// provider error's display text.
std::string access_of(const std::optional<plugin::Result<AuthTokens>>& result) {
  if (!result) {
    return "<no answer>";
  }
  return result->ok() ? result->value().secrets.at("access_token")
                      : "error: " + result->error().display();
}

std::string stored_access(const std::filesystem::path& dir) {
  const auto stored = Vault(dir).load_tokens("aws");
  return stored ? stored->secrets.at("access_token") : "<none>";
}

// Each instance gets its own test environment, so the config directory, the vault and the lock
// file never carry over between table rows. The held session's first time lies one minute ahead
// and its second lies eight hours ahead.
struct SessionFixture {
  testing::TestEnv env;
  std::shared_ptr<FakePlugin> plugin = std::make_shared<FakePlugin>();
  plugin::Timestamp now = plugin::now_utc();
  AuthTokens held = fake_tokens("held", now + 1min, now + 8h);

  // io.run() returns only after the spawned coroutine has finished, so the future is ready by the
  // time get() is called, and get() rethrows anything the coroutine threw.
  Renewal renew(RenewOptions options = {}) {
    asio::io_context io;
    auto done = asio::co_spawn(io, renew_session(env.config_dir(), plugin, held, options),
                               asio::use_future);
    io.run();
    return done.get();
  }
};

// The limits count against the holder. Access that ends exactly now is already Renewable, and a
// refresh window that ends exactly now already needs a login. The mark forces NeedsLogin even on
// tokens valid for another hour.
TEST(SessionHealth, OneRuleForEveryHolder) {
  const auto now = plugin::now_utc();
  struct Case {
    const char* name;
    std::optional<AuthTokens> tokens;
    bool marked;
    SessionHealth expected;
  };
  const std::vector<Case> cases{
      {"valid", fake_tokens("a", now + 1h, now + 8h), false, SessionHealth::Valid},
      {"access lapsed", fake_tokens("a", now - 1min, now + 8h), false, SessionHealth::Renewable},
      {"access ends now", fake_tokens("a", now, now + 8h), false, SessionHealth::Renewable},
      {"refresh window closed", fake_tokens("a", now - 1h, now - 1min), false,
       SessionHealth::NeedsLogin},
      {"refresh window ends now", fake_tokens("a", now - 1h, now), false,
       SessionHealth::NeedsLogin},
      {"marked", fake_tokens("a", now + 1h, now + 8h), true, SessionHealth::NeedsLogin},
      {"none", std::nullopt, false, SessionHealth::NeedsLogin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session_health(c.tokens ? &*c.tokens : nullptr, now, c.marked), c.expected);
  }
}

// Each row starts from an empty config dir, optionally a stored session, and at most one queued
// refresh answer. The rows check the answer, the refresh count, whether the vault's session was
// taken, whether the session counts as lost, whether the default options set the mark exactly when
// lost, and what the vault holds afterwards.
TEST(RenewSession, Outcomes) {
  struct Case {
    const char* name;
    // Stored before the renewal.
    std::optional<std::string> stored_before = std::nullopt;
    std::optional<plugin::Result<AuthTokens>> refresh = std::nullopt;
    // Stored by another holder while the refresh is under way.
    bool stored_meanwhile = false;
    std::string answer;
    int refreshes;
    bool taken_from_vault;
    bool lost;
    std::string stored_after;
  };
  const auto now = plugin::now_utc();
  const std::vector<Case> cases{
      {.name = "refreshed and stored",
       .refresh = fake_tokens("fresh", now + 1h, now + 8h),
       .answer = "fresh",
       .refreshes = 1,
       .taken_from_vault = false,
       .lost = false,
       .stored_after = "fresh"},
      {.name = "a newer stored session is taken without a refresh",
       .stored_before = "newer",
       .answer = "newer",
       .refreshes = 0,
       .taken_from_vault = true,
       .lost = false,
       .stored_after = "newer"},
      {.name = "the held session stored is renewed",
       .stored_before = "held",
       .refresh = fake_tokens("fresh", now + 1h, now + 8h),
       .answer = "fresh",
       .refreshes = 1,
       .taken_from_vault = false,
       .lost = false,
       .stored_after = "fresh"},
      {.name = "refused: the session is lost and marked",
       .refresh = ProviderError::refresh_token_expired(),
       .answer = "error: refresh token expired — re-authentication required",
       .refreshes = 1,
       .taken_from_vault = false,
       .lost = true,
       .stored_after = "<none>"},
      {.name = "refused while another holder stored a newer one: that one",
       .refresh = ProviderError::refresh_token_expired(),
       .stored_meanwhile = true,
       .answer = "meanwhile",
       .refreshes = 1,
       .taken_from_vault = true,
       .lost = false,
       .stored_after = "meanwhile"},
      {.name = "a network error is no lost session",
       .refresh = ProviderError::network("unreachable"),
       .answer = "error: network error: unreachable",
       .refreshes = 1,
       .taken_from_vault = false,
       .lost = false,
       .stored_after = "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFixture f;
    if (c.stored_before) {
      // For the "held" row, the vault holds the very tokens being renewed, so it shows nothing
      // newer. Any other name is stored as a different session with an hour of access left.
      const auto at = *c.stored_before == "held" ? f.held.session_expires_at : f.now + 1h;
      Vault(f.env.config_dir())
          .store_tokens("aws", *c.stored_before == "held"
                                   ? f.held
                                   : fake_tokens(*c.stored_before, at, f.now + 8h));
    }
    if (c.refresh) {
      // The 50ms delay keeps the refresh in flight long enough for the 10ms writer thread below to
      // store its session first.
      f.plugin->push_refresh(*c.refresh, 50ms);
    }
    std::thread other;
    if (c.stored_meanwhile) {
      other = std::thread([&] {
        std::this_thread::sleep_for(10ms);
        Vault(f.env.config_dir())
            .store_tokens("aws", fake_tokens("meanwhile", f.now + 1h, f.now + 8h));
      });
    }
    const Renewal renewal = f.renew();
    if (other.joinable()) {
      other.join();
    }
    EXPECT_EQ(access_of(renewal.result), c.answer);
    EXPECT_EQ(f.plugin->calls(FakePlugin::Op::Refresh), c.refreshes);
    EXPECT_EQ(renewal.taken_from_vault, c.taken_from_vault);
    EXPECT_EQ(renewal.lost, c.lost);
    EXPECT_EQ(needs_login_flagged(f.env.config_dir(), "aws"), c.lost);
    EXPECT_EQ(stored_access(f.env.config_dir()), c.stored_after);
  }
}

TEST(RenewSession, TheDaemonLeavesTheMarkToItself) {
  SessionFixture f;
  // With mark_needs_login off, the result still reports the loss, but no marker file is written.
  f.plugin->push_refresh(ProviderError::refresh_token_expired());
  RenewOptions options;
  options.mark_needs_login = false;
  const Renewal renewal = f.renew(options);
  EXPECT_TRUE(renewal.lost);
  EXPECT_FALSE(needs_login_flagged(f.env.config_dir(), "aws"));
}

TEST(RenewSession, WaitsForAnotherHoldersRenewalAndTakesItsSession) {
  SessionFixture f;
  // Another process renews: it holds the lock, and stores its session before letting go.
  const auto lock_path = f.env.config_dir() / "aws.session.lock";
  std::filesystem::create_directories(f.env.config_dir());
  // flock locks belong to the open file description, so the renewal's own open of this file
  // contends with this descriptor even though both are in the same process.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // The thread stores first and closes second. By the time the lock is free, the vault already
  // holds "theirs", and the renewal takes it instead of sending the queued refresh.
  std::thread other([&] {
    std::this_thread::sleep_for(200ms);
    Vault(f.env.config_dir()).store_tokens("aws", fake_tokens("theirs", f.now + 1h, f.now + 8h));
    ::close(fd);
  });
  f.plugin->push_refresh(fake_tokens("ours", f.now + 1h, f.now + 8h));
  const Renewal renewal = f.renew();
  other.join();
  EXPECT_EQ(access_of(renewal.result), "theirs");
  EXPECT_TRUE(renewal.taken_from_vault);
  EXPECT_EQ(f.plugin->calls(FakePlugin::Op::Refresh), 0);
}

TEST(RenewSession, ALockNeverLetGoSendsNothing) {
  SessionFixture f;
  std::filesystem::create_directories(f.env.config_dir());
  const auto lock_path = f.env.config_dir() / "aws.session.lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  f.plugin->push_refresh(fake_tokens("ours", f.now + 1h, f.now + 8h));
  RenewOptions options;
  // The lock is held for the whole call, so the 100ms limit makes the renewal give up with no
  // result, and the refresh is never sent.
  options.limit = 100ms;
  const Renewal renewal = f.renew(options);
  ::close(fd);
  EXPECT_FALSE(renewal.result);
  EXPECT_EQ(f.plugin->calls(FakePlugin::Op::Refresh), 0);
}

// A renewal whose store fails stays with the process, which stores it once it can, and never
// over a session another holder stored since, nor while that holder renews.
TEST(StoreAgain, ARenewalThatCouldNotBeStoredIsStoredLater) {
  SessionFixture f;
  const Vault vault(f.env.config_dir());
  vault.store_tokens("aws", f.held);
  // The vault's file cannot be replaced while a directory stands in its place.
  std::filesystem::rename(vault.token_file_path("aws"), f.env.root() / "aside");
  f.env.write_file(vault.token_file_path("aws") / "blocker", "");
  const AuthTokens renewed = fake_tokens("renewed", f.now + 1h, f.now + 8h);
  f.plugin->push_refresh(renewed);
  const Renewal renewal = f.renew();
  EXPECT_TRUE(renewal.store_error);
  // unsaved_session takes no config dir: the pending renewal is kept in process memory until it is
  // either stored or dropped.
  EXPECT_EQ(unsaved_session("aws"), renewed);

  std::filesystem::remove_all(vault.token_file_path("aws"));
  std::filesystem::rename(f.env.root() / "aside", vault.token_file_path("aws"));
  // Another holder renewing: the lock is theirs, nothing is written.
  const int fd =
      ::open((f.env.config_dir() / "aws.session.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // Busy leaves the record in place as well, which is why the later store_unsaved_sessions still
  // writes "renewed".
  EXPECT_EQ(store_session_again(f.env.config_dir(), renewed), StoreAgain::Busy);
  ::close(fd);
  EXPECT_EQ(stored_access(f.env.config_dir()), "held");

  // Once the lock is free, the pending session is written and its record cleared. Storing the same
  // session again then finds nothing to do.
  store_unsaved_sessions(f.env.config_dir());
  EXPECT_EQ(stored_access(f.env.config_dir()), "renewed");
  EXPECT_EQ(unsaved_session("aws"), std::nullopt);
  EXPECT_EQ(store_session_again(f.env.config_dir(), renewed), StoreAgain::NotNeeded);

  // A session stored since by another holder, or none (signed out), is left as it is.
  keep_unsaved_session(renewed);
  // A different session stored since the renewal makes store_unsaved_sessions drop the record
  // without writing it.
  vault.store_tokens("aws", fake_tokens("theirs", f.now + 2h, f.now + 8h));
  store_unsaved_sessions(f.env.config_dir());
  EXPECT_EQ(stored_access(f.env.config_dir()), "theirs");
  EXPECT_EQ(unsaved_session("aws"), std::nullopt);
  // With nothing stored for the provider, store_session_again writes nothing and reports
  // NotNeeded.
  vault.clear_provider_data("aws");
  EXPECT_EQ(store_session_again(f.env.config_dir(), renewed), StoreAgain::NotNeeded);
  EXPECT_EQ(stored_access(f.env.config_dir()), "<none>");
}

} // namespace
} // namespace vantor::core
