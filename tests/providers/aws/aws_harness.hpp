// An AwsProvider wired to a FakeSso, a private vault, a settable clock, recorded waits and
// progress text, and a fake `xdg-open` that records its arguments.
#pragma once

#include "fakes/fake_sso.hpp"
#include "plugin/mod.hpp"
#include "providers/aws/provider.hpp"
#include "support/run_async.hpp"
#include "support/test_env.hpp"
#include "util/time.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vantor::providers::aws::testing {

// Shared by the test and by every lambda of io(). poll_waits and retry_waits hold each requested
// wait in order, progress collects all progress text, and now is the clock that the provider and
// the service models read.
struct Recorded {
  std::vector<std::chrono::milliseconds> poll_waits;
  std::vector<std::chrono::milliseconds> retry_waits;
  std::string progress;
  plugin::Timestamp now;
};

// A coroutine that finishes at once, so the sleepers record a wait without pausing.
inline boost::asio::awaitable<void> returns_at_once() { co_return; }

// Dereferences the parse result, so only well-formed RFC 3339 strings belong here.
inline plugin::Timestamp at(const char* rfc3339) { return *util::parse_rfc3339(rfc3339); }

class AwsHarness {
public:
  vantor::testing::TestEnv env;
  vantor::testing::FakeSso fake;
  std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();

  AwsHarness() {
    // A fixed starting instant; the expected expiries in the tests count from it.
    recorded->now = at("2024-05-01T10:00:00Z");
    // The script appends each argument on its own line to browser.log, so the file exists only
    // once the script has run.
    env.write_script("xdg-open",
                     "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + browser_log().string() + "'\n");
  }

  std::filesystem::path browser_log() const { return env.root() / "browser.log"; }

  AwsWorld io() const {
    AwsWorld io;
    io.env = env_of(fake.endpoint_env());
    auto rec = recorded;
    // The device-authorization poll's waits pass on the clock: the sign-in's deadline follows.
    io.poll_sleeper = [rec](std::chrono::milliseconds wait) {
      rec->poll_waits.push_back(wait);
      rec->now += wait;
      return returns_at_once();
    };
    // Retry waits are recorded but do not move the clock.
    io.retry_sleeper = [rec](std::chrono::milliseconds wait) {
      rec->retry_waits.push_back(wait);
      return returns_at_once();
    };
    // The longest wait of each attempt, so that the waits are known.
    io.retry_jitter = [](std::chrono::milliseconds ceiling) { return ceiling; };
    io.clock = [rec] { return rec->now; };
    io.progress = [rec](std::string_view text) { rec->progress += text; };
    // Opens through util::open_in_browser with the test environment's variables.
    io.open_browser = [envp = env.envp()](const std::string& url) {
      return util::open_in_browser(url, {envp, false});
    };
    io.config_dir = env.config_dir();
    return io;
  }

  // An environment of just these variables.
  static EnvLookup env_of(std::map<std::string, std::string> variables) {
    // A name that is not in the map yields nullopt.
    return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
      auto it = variables.find(std::string(name));
      return it == variables.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  }

  AwsProvider provider(AwsSettings settings = default_settings()) const {
    return AwsProvider(std::move(settings), io());
  }

  static AwsSettings default_settings() {
    AwsSettings settings;
    // Matches the region that login_config sets.
    settings.sso_region = "eu-west-1";
    settings.default_region = "eu-central-1";
    settings.session_token = "session-token-1";
    return settings;
  }

  static plugin::AuthTokens tokens(std::string access_token = "access-1") {
    plugin::AuthTokens tokens;
    tokens.provider_id = "aws";
    tokens.secrets = {{"access_token", std::move(access_token)},
                      {"refresh_token", "refresh-1"},
                      {"client_id", "cid"},
                      {"client_secret", "csecret"}};
    // The session ends an hour before the harness clock's start, and the refresh expires four days
    // after it, so these tokens are expired but still refreshable.
    tokens.session_expires_at = at("2024-05-01T09:00:00Z");
    tokens.refresh_expires_at = at("2024-05-05T10:00:00Z");
    return tokens;
  }
};

} // namespace vantor::providers::aws::testing
