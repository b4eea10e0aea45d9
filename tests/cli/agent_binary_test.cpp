// `tvk agent` from the built program: listing, clearing and `exec` with an approved context.
// Start-up restarts the daemon for `agent`; the held credential port makes the one it starts
// give way at once.
#include "core/agent_allowlist.hpp"
#include "core/state_files.hpp"
#include "support/exec_world.hpp"
#include "support/run_binary.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

namespace vantor::testing {
namespace {

using ::testing::HasSubstr;

// Each test starts from a context cache holding an Admin and a ReadOnly aws context; the region
// test below relies on ReadOnly having no region.
struct AgentWorld : CredentialWorld {
  AgentWorld() {
    core::write_context_cache(env.config_dir(), "aws",
                              {aws_context("Admin"), aws_context("ReadOnly", "")});
  }
};

TEST(AgentBinary, ListAndClear) {
  AgentWorld w;
  BinaryRun run = run_binary(w.env, {"agent", "allow", "--list"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err,
              HasSubstr("No contexts are approved for agent access.\nRun: tvk agent allow\n"));
  // "999/Gone" is approved but has no context in the cache; the listing must leave it out.
  core::save_agent_allowlist(w.env.config_dir(), {kAdminId, "999/Gone"});
  run = run_binary(w.env, {"agent", "allow", "--list"});
  EXPECT_THAT(run.err,
              HasSubstr("Contexts approved for agent access:\n  prod / Admin (eu-west-1)\n"));
  EXPECT_THAT(run.err, ::testing::Not(HasSubstr("Gone")));
  // "--clear" takes effect before "--list", and clearing removes the allowlist file itself.
  run = run_binary(w.env, {"agent", "allow", "--clear", "--list"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.err, HasSubstr("Cleared all agent access permissions\n"));
  EXPECT_FALSE(std::filesystem::exists(core::agent_allowlist_path(w.env.config_dir())));
}

TEST(AgentBinary, ExecRunsWithTheAgentEndpointAndPassesTheStatusOn) {
  AgentWorld w;
  core::save_agent_allowlist(w.env.config_dir(), {kAdminId});
  w.env.set("AWS_PROFILE", "ambient");
  // AWS_PROFILE is set in the caller so that the child printing "unset" shows exec removed it;
  // "exit 3" checks that the child's status becomes the program's.
  const BinaryRun run = run_binary(
      w.env, {"agent", "exec", "-p", "admin", "--", "sh", "-c",
              "printf '%s|%s|%s' \"$AWS_CONTAINER_CREDENTIALS_FULL_URI\" "
              "\"$AWS_CONTAINER_AUTHORIZATION_TOKEN\" \"${AWS_PROFILE-unset}\"; exit 3"});
  EXPECT_EQ(run.status, 3) << run.err;
  // The child sees a credentials URI on the held credential port, ending in the context id, and a
  // Bearer token equal to the agent-token file.
  EXPECT_EQ(run.out, "http://localhost:" + std::to_string(w.credential_port.port()) +
                         "/credentials/" + kAdminId + "|Bearer " +
                         read_file(w.env.config_dir() / "agent-token") + "|unset");
  EXPECT_THAT(w.audit_lines(),
              ::testing::Contains(std::string("CRED_FETCH\taws\tagent exec sh as ") + kAdminId));

  // A child killed by a signal is reported as 128 plus its number, 137 for SIGKILL.
  const BinaryRun killed =
      run_binary(w.env, {"agent", "exec", "-p", "admin", "--", "sh", "-c", "kill -9 $$"});
  EXPECT_EQ(killed.status, 128 + SIGKILL);

  // ReadOnly is in the cache but not in this allowlist, so exec fails with status 1.
  const BinaryRun refused = run_binary(w.env, {"agent", "exec", "-p", "readonly", "--", "true"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("Error: Context 'prod / ReadOnly' is not approved for agent "
                                     "access.\nRun: tvk agent allow"));
}

// As for exec, the child's region is the context's; a context without one takes the calling
// shell's away, chosen there for another account.
TEST(AgentBinary, ExecGivesTheChildTheContextsRegionOrNone) {
  struct Case {
    const char* profile;
    const char* seen;
  };
  // "-" is the shell default for an unset variable, so "-|-" means both region variables were
  // removed.
  const Case cases[] = {
      {"admin", "eu-west-1|eu-west-1"},
      {"readonly", "-|-"},
  };
  AgentWorld w;
  // Both contexts are approved, so neither case meets the refusal.
  core::save_agent_allowlist(w.env.config_dir(),
                             {kAdminId, AgentWorld::aws_context("ReadOnly", "").id});
  // The caller's regions match neither context, so the output shows whether exec replaced or
  // removed them.
  w.env.set("AWS_REGION", "eu-central-1");
  w.env.set("AWS_DEFAULT_REGION", "eu-central-1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    const BinaryRun run =
        run_binary(w.env, {"agent", "exec", "-p", c.profile, "--", "sh", "-c",
                           "printf '%s|%s' \"${AWS_REGION--}\" \"${AWS_DEFAULT_REGION--}\""});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.seen);
  }
}

} // namespace
} // namespace vantor::testing
