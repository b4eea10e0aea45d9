// The agent token at the credential endpoint: approved contexts only, the allow-list as it is at
// the time of the request; the session token as before.
#include "core/agent_gate.hpp"

#include "core/agent_allowlist.hpp"
#include "core/credential_request.hpp"
#include "core/daemon_support.hpp"
#include "core/state_files.hpp"
#include "util/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace vantor::core {
namespace {

using namespace std::chrono_literals;
using test::active_provider;
using test::drive;
using testing::fake_context;
using testing::fake_credentials;

// The fixture builds a CredentialEndpoint whose session bearer token is session-tok and whose
// AgentGate reads the same config directory. The provider has two contexts, each with cached
// credentials valid for an hour, and 111/Admin is active. The allow-list on disk starts with only
// that approved id.
class AgentGateEndpointTest : public ::testing::Test {
protected:
  AgentGateEndpointTest() {
    // The agent presents whatever load_or_create_agent_token leaves in the config directory. Later
    // tests rewrite or remove that file to change which token is valid.
    agent_token = load_or_create_agent_token(fx.env.config_dir());
    endpoint = std::make_shared<const CredentialEndpoint>(
        CredentialEndpoint{"aws", "/credentials", plugin::BearerToken{"session-tok"},
                           std::make_shared<AgentGate>(fx.env.config_dir())});
    auto provider = active_provider({approved, other}, approved, fx.now);
    for (const auto* context : {&approved, &other}) {
      provider.credential_cache.emplace(
          context->id, std::make_shared<const plugin::ContextCredentials>(
                           fake_credentials(context->id, "creds-" + context->id, fx.now + 1h)));
    }
    fx.start(std::move(provider));
    // The list is saved after fx.start, and the gate still honours it, because it reads the list
    // at each request.
    save_agent_allowlist(fx.env.config_dir(), {approved.id});
  }

  // Wraps the token as a Bearer authorization value, passes it to handle_credential_request, and
  // drives the result on fx.io to get the response.
  EndpointResponse ask(const std::string& target, const std::string& token) {
    return drive(fx.io, handle_credential_request(fx.state, endpoint, {target, "Bearer " + token}));
  }

  test::StateFixture fx;
  const plugin::Context approved = fake_context("111/Admin");
  const plugin::Context other = fake_context("222/Read");
  std::string agent_token;
  std::shared_ptr<const CredentialEndpoint> endpoint;
};

const char* const kForbidden =
    "Context not approved for agent access. The user needs to run: tvk agent allow";

TEST_F(AgentGateEndpointTest, AgentTokenGetsApprovedContextsOnly) {
  EXPECT_EQ(ask("/credentials/111/Admin", agent_token),
            (EndpointResponse{200, "creds-111/Admin", true}));
  EXPECT_EQ(ask("/credentials/222/Read", agent_token), (EndpointResponse{403, kForbidden, false}));
  // Without an id: the active context, which is approved.
  EXPECT_EQ(ask("/credentials", agent_token).status, 200u);
  // The user's own token is not limited.
  EXPECT_EQ(ask("/credentials/222/Read", "session-tok").status, 200u);
  // A token that matches neither the session token nor the agent token gets 401, not 403. The
  // allow-list only applies once the token is known to be the agent's.
  EXPECT_EQ(ask("/credentials/222/Read", "guess").status, 401u);
}

TEST_F(AgentGateEndpointTest, ListChangesTakeEffectAtOnce) {
  save_agent_allowlist(fx.env.config_dir(), {other.id});
  EXPECT_EQ(ask("/credentials/111/Admin", agent_token).status, 403u);
  // The bare path resolves to the active context, 111/Admin, which is no longer listed, so it is
  // refused just like an explicit request for it.
  EXPECT_EQ(ask("/credentials", agent_token).status, 403u);
  EXPECT_EQ(ask("/credentials/222/Read", agent_token).status, 200u);
  std::filesystem::remove(agent_allowlist_path(fx.env.config_dir()));
  // With the file gone, the agent is refused every context, just as with an empty list.
  EXPECT_EQ(ask("/credentials/222/Read", agent_token).status, 403u);
}

TEST_F(AgentGateEndpointTest, ANewAgentTokenReplacesTheOld) {
  // An atomic rewrite of the token file takes effect on the next request. The old token is then
  // rejected, and once the file is removed, even the new one gets 401.
  util::write_file_atomic(agent_token_path(fx.env.config_dir()), "fresh-agent\n",
                          util::FileMode::Private);
  EXPECT_EQ(ask("/credentials/111/Admin", agent_token).status, 401u);
  EXPECT_EQ(ask("/credentials/111/Admin", "fresh-agent").status, 200u);
  std::filesystem::remove(agent_token_path(fx.env.config_dir()));
  EXPECT_EQ(ask("/credentials/111/Admin", "fresh-agent").status, 401u);
}

// A rewrite in place that keeps the size and even the modification time is still seen.
TEST_F(AgentGateEndpointTest, ARewriteThatKeepsSizeAndTimeIsSeen) {
  const auto path = agent_allowlist_path(fx.env.config_dir());
  save_agent_allowlist(fx.env.config_dir(), {"111/Admin"});
  EXPECT_EQ(ask("/credentials/111/Admin", agent_token).status, 200u);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    // Opening with in|out rewrites bytes in place instead of truncating the file.
    std::ofstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out << "[\n  \"222/Read\"\n]";
    // The new content is 16 bytes, so before.st_size - 16 spaces keep the byte count unchanged.
    // For 111/Admin, which is 17 bytes, that is one trailing space, which the parser accepts as
    // whitespace.
    out << std::string(static_cast<std::size_t>(before.st_size) - 16, ' ');
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  // Restores the original access and modification times, so a check based only on size and mtime
  // would see no change.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(ask("/credentials/111/Admin", agent_token).status, 403u);
  EXPECT_EQ(ask("/credentials/222/Read", agent_token).status, 200u);
}

TEST(AgentToken, MadeOnceAndPrivate) {
  testing::TestEnv env;
  const std::string token = load_or_create_agent_token(env.config_dir());
  EXPECT_EQ(token.size(), 36u);
  // A second call reads back the stored token instead of generating a new one.
  EXPECT_EQ(load_or_create_agent_token(env.config_dir()), token);
  EXPECT_NE(load_or_create_session_token(env.config_dir()), token);
  EXPECT_EQ(testing::file_mode(agent_token_path(env.config_dir())), 0600u);
}

} // namespace
} // namespace vantor::core
