// `tvk credential-process` from the built program against the fake SSO service.
#include "support/exec_world.hpp"
#include "support/failure_case.hpp"
#include "support/run_binary.hpp"

#include <gtest/gtest.h>

namespace vantor::testing {
namespace {

// The exact standard output expected: one line of JSON with the credential fields, Version 1, and
// a newline.
constexpr const char* kDocument =
    R"({"AccessKeyId":"ASIAFAKEKEY","Expiration":"2030-01-01T00:00:00Z",)"
    R"("SecretAccessKey":"fake/secret+key","SessionToken":"fake-session-token",)"
    R"("Version":1})"
    "\n";

// An empty cached list is written to show it is ignored. The role is found through one live
// accounts-and-roles listing and one credentials request for Admin. The secret key never appears
// in err, and no audit lines are written.
TEST(CredentialProcessBinary, PrintsOnlyTheDocumentForTheLiveMatch) {
  CredentialWorld w;
  // A cache that says otherwise is not read: the list is always live.
  core::write_context_cache(w.env.config_dir(), "aws", {});
  const BinaryRun run = run_binary(w.env, {"credential-process", "--context", "Admin"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kDocument);
  EXPECT_EQ(run.err.find(kSecretKey), std::string::npos) << run.err;
  EXPECT_EQ(w.sso.count(sso::kAccounts), 1u);
  EXPECT_EQ(w.sso.count(sso::kRoles), 1u);
  const auto requests = w.sso.requests(sso::kCredentials);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].params.at("role_name"), "Admin");
  EXPECT_TRUE(w.audit_lines().empty());
}

// An exact account/role id, with or without the "aws:" prefix, leads to exactly one request, the
// credentials call, with no listing before it.
TEST(CredentialProcessBinary, AnExactIdIsAskedForWithoutListing) {
  for (const std::string pattern : {"111111111111/Admin", "aws:111111111111/Admin"}) {
    SCOPED_TRACE(pattern);
    CredentialWorld w;
    w.answer_as_the_portal();
    const BinaryRun run = run_binary(w.env, {"credential-process", "--context", pattern});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, kDocument);
    EXPECT_EQ(run.err, "");
    const auto requests = w.sso.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, sso::kCredentials);
    EXPECT_EQ(requests[0].params.at("account_id"), "111111111111");
    EXPECT_EQ(requests[0].params.at("role_name"), "Admin");
  }
}

// An exact id that the portal does not know as typed is looked up in the live list: in another
// case it finds the role the portal knows; otherwise nothing, however near another role is.
TEST(CredentialProcessBinary, AnIdThePortalDoesNotKnowAsTypedIsLookedUp) {
  struct Case {
    const char* name;
    std::string pattern;
    std::optional<FakeReply> unknown; // the portal's answer to an unknown id, when not its own
    std::string out;
    std::string err;
    std::vector<std::string> roles_asked;
  };
  // The two "another case" entries ask for the role as typed, then for the casing found in the
  // listing. "Read" is asked only once: ReadOnly starts the same way but is never taken for it.
  const Case cases[] = {
      {"another case",
       "111111111111/readonly",
       std::nullopt,
       kDocument,
       "",
       {"readonly", "ReadOnly"}},
      {"another case, provider named",
       "aws:111111111111/ADMIN",
       std::nullopt,
       kDocument,
       "",
       {"ADMIN", "Admin"}},
      // A role the account lacks is never another one that starts like it.
      {"the start of a role",
       "111111111111/Read",
       std::nullopt,
       "",
       "Error: No context matching '111111111111/Read'. Run: tvk sync aws\n",
       {"Read"}},
      {"role not assigned",
       "111111111111/Gone",
       std::nullopt,
       "",
       "Error: No context matching '111111111111/Gone'. Run: tvk sync aws\n",
       {"Gone"}},
      {"account not found",
       "222222222222/Admin",
       sso::portal_error("ResourceNotFoundException"),
       "",
       "Error: No context matching '222222222222/Admin'. Run: tvk sync aws\n",
       {"Admin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialWorld w;
    w.answer_as_the_portal();
    if (c.unknown) {
      // Every credentials request now gets the override reply. It captures c by reference, which
      // holds because the run finishes inside this iteration.
      w.sso.on(sso::kCredentials, [&](const FakeRequest&) { return *c.unknown; });
    }
    const BinaryRun run = run_binary(w.env, {"credential-process", "--context", c.pattern});
    // An empty expected output marks a failing case, which must exit with status 1.
    EXPECT_EQ(run.status, c.out.empty() ? 1 : 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(w.roles_asked(), c.roles_asked);
    // One listing, live.
    EXPECT_EQ(w.sso.count(sso::kAccounts), 1u);
    EXPECT_EQ(w.sso.count(sso::kRoles), 1u);
  }
}

class CredentialProcessFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Every failure exits with status 1 and leaves standard output empty, so a caller reading that
// output as the credential document gets nothing.
TEST_P(CredentialProcessFailureTest, NothingOnStandardOutput) {
  CredentialWorld w;
  const BinaryRun run = run_binary(w.env, GetParam().args);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: " + GetParam().error + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Errors, CredentialProcessFailureTest,
    ::testing::Values(FailureCase{"OtherProvider",
                                  {"credential-process", "--provider", "gcp", "--context", "x"},
                                  "credential-process is only supported for AWS"},
                      FailureCase{"NoMatch",
                                  {"credential-process", "--context", "staging"},
                                  "No context matching 'staging'. Run: tvk sync aws"}),
    [](const auto& param_info) { return param_info.param.name; });

// With the vault's AWS data cleared, the command stops at authentication and points to tvk login
// aws.
TEST(CredentialProcessBinary, NotSignedIn) {
  CredentialWorld w;
  core::Vault(w.env.config_dir()).clear_provider_data("aws");
  const BinaryRun run = run_binary(w.env, {"credential-process", "--context", "Admin"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: Not authenticated. Run: tvk login aws\n");
}

} // namespace
} // namespace vantor::testing
