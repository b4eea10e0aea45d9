// The MCP tests' fixture: a server's world on a private configuration directory, with a fixed
// clock and recorders of the stale-session notices and the re-authentications it asks for.
#pragma once

#include "cli/mcp_session.hpp"
#include "cli/mcp_world.hpp"
#include "core/agent_allowlist.hpp"
#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "support/run_async.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantor::cli::mcp_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A fixed instant that the world's clock always returns, so expiry times in replies can be
// compared as exact strings; for example, a session stored by store_session has its access token
// expire at 2030-01-01T01:00:00+00:00.
inline const plugin::Timestamp kNow =
    plugin::Timestamp(std::chrono::sys_days{std::chrono::year{2030} / 1 / 1});

// The fields left empty are not read by these tests; the region defaults to eu-west-1, which the
// run test expects to find in AWS_REGION.
inline plugin::Context aws(std::string id, std::string name, std::string region = "eu-west-1") {
  return plugin::Context{"aws", std::move(id), std::move(name), {}, {}, {}, std::move(region)};
}

class McpTest : public ::testing::Test {
protected:
  // Points the world at the private directory. notify and reauth record each provider they are
  // asked about. reauth answers with reauth_answer as it stands when it is called, so a test may
  // change the answer between calls.
  McpTest() {
    fs::create_directories(env.config_dir());
    world.config_dir = env.config_dir();
    world.now = [] { return kNow; };
    world.notify = [this](const std::string& provider) { notified.push_back(provider); };
    world.reauth = [this](const std::string& provider) -> boost::asio::awaitable<bool> {
      reauth_asked.push_back(provider);
      co_return reauth_answer;
    };
    // Each test sees a default Config unless it replaces this loader.
    world.load_config = [] { return core::Config{}; };
  }

  // Runs one raw line through handle_mcp_line to the end; an empty optional means the server gave
  // no reply.
  std::optional<json> line(const std::string& text) {
    return testing::run_async(handle_mcp_line(text, world));
  }
  // A null reply becomes null JSON, so indexing its "result" or "error" gives null rather than
  // failing.
  json call(const std::string& tool, json arguments) {
    auto reply = line(json{{"id", 7},
                           {"method", "tools/call"},
                           {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}}
                          .dump());
    return reply.value_or(json());
  }
  // The access token expires an hour after kNow. A refresh_expires at or before kNow makes the
  // session stale; for example, kNow + 8h stays valid until the clock reaches kNow + 8h.
  void store_session(plugin::Timestamp refresh_expires) const {
    core::Vault(env.config_dir())
        .store_tokens(
            "aws", plugin::AuthTokens{"aws", {{"access_token", "a"}}, kNow + 1h, refresh_expires});
  }
  // Both contexts are cached but only 1/Admin is allowed, so "read" resolves to a context that
  // runs refuse; the Read context has no region.
  void approve_admin() const {
    core::write_context_cache(env.config_dir(), "aws",
                              {aws("1/Admin", "prod / Admin"), aws("1/Read", "prod / Read", "")});
    core::save_agent_allowlist(env.config_dir(), {"1/Admin"});
  }

  testing::TestEnv env;
  McpWorld world;
  std::vector<std::string> notified;
  std::vector<std::string> reauth_asked;
  bool reauth_answer = true;
};

} // namespace vantor::cli::mcp_test
