// `tvk credential-process` from the built program against the fake SSO service.
#include "cli/exec_world.hpp"
#include "support/failure_case.hpp"
#include "support/run_binary.hpp"

#include <gtest/gtest.h>

namespace vantor::testing {
namespace {

TEST(CredentialProcessBinary, PrintsOnlyTheDocumentForTheLiveMatch) {
  CredentialWorld w;
  // A cache that says otherwise is not read: the list is always live.
  core::write_context_cache(w.env.config_dir(), "aws", {});
  const BinaryRun run = run_binary(w.env, {"credential-process", "--context", "Admin"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, R"({"AccessKeyId":"ASIAFAKEKEY","Expiration":"2030-01-01T00:00:00Z",)"
                     R"("SecretAccessKey":"fake/secret+key","SessionToken":"fake-session-token",)"
                     R"("Version":1})"
                     "\n");
  EXPECT_EQ(run.err.find(kSecretKey), std::string::npos) << run.err;
  const auto requests = w.sso.requests(sso::kCredentials);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].params.at("role_name"), "Admin");
  EXPECT_TRUE(w.audit_lines().empty());
}

class CredentialProcessFailureTest : public ::testing::TestWithParam<FailureCase> {};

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

TEST(CredentialProcessBinary, NotSignedIn) {
  CredentialWorld w;
  core::Vault(w.env.config_dir()).clear_provider_data("aws");
  const BinaryRun run = run_binary(w.env, {"credential-process", "--context", "Admin"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: Not authenticated. Run: tvk login aws\n");
}

} // namespace
} // namespace vantor::testing
