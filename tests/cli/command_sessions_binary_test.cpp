// The built program against a portal that has refused the stored access token before its stated
// expiry while the refresh token is still good: `credential-process`, `exec` and `console`
// refresh the session once, store it and go on.
#include "support/exec_world.hpp"
#include "support/run_binary.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantor::testing {
namespace {

struct RefusedCase {
  std::string name;
  std::vector<std::string> args;
  // Whether the service takes the refreshed session; it does not when it has ended the sign-in
  // itself.
  bool refreshed_accepted;
  int status;
  std::string out;
  std::string err;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedTokenTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedTokenTest, RefreshedOnceAndStored) {
  const RefusedCase& c = GetParam();
  CredentialWorld w;
  w.answer_as_the_portal(c.refreshed_accepted ? std::optional<std::string>("access-2")
                                              : std::nullopt);
  w.sso.on(sso::kToken,
           [](const FakeRequest&) { return sso::token("access-2", "refresh-2", 3600); });
  // The console's sign-in exchange and a launcher that opens nothing.
  w.env.set("AWS_ENDPOINT_URL_SIGNIN", w.sso.base_url());
  w.sso.on("/federation", [](const FakeRequest&) {
    return sso::json_reply({{"SigninToken", "SIGNIN-TOKEN"}});
  });
  w.env.write_script("xdg-open", "#!/bin/sh\nexit 0\n");

  const BinaryRun run = run_binary(w.env, c.args);
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, c.err);

  const auto refreshes = w.sso.requests(sso::kToken);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].json().value("grantType", ""), "refresh_token");
  EXPECT_EQ(refreshes[0].json().value("refreshToken", ""), "sso-refresh");
  const auto stored = core::Vault(w.env.config_dir()).load_tokens("aws");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->secret("access_token"), "access-2");
  EXPECT_EQ(stored->secret("refresh_token"), "refresh-2");
}

const std::string kDocument =
    R"({"AccessKeyId":"ASIAFAKEKEY","Expiration":"2030-01-01T00:00:00Z",)"
    R"("SecretAccessKey":"fake/secret+key","SessionToken":"fake-session-token","Version":1})"
    "\n";

INSTANTIATE_TEST_SUITE_P(
    Commands, RefusedTokenTest,
    ::testing::Values(
        RefusedCase{"CredentialProcessExactId",
                    {"credential-process", "--context", "111111111111/Admin"},
                    true,
                    0,
                    kDocument,
                    ""},
        RefusedCase{"CredentialProcessPattern",
                    {"credential-process", "--context", "Admin"},
                    true,
                    0,
                    kDocument,
                    ""},
        RefusedCase{"ExecExactId",
                    {"exec", "-c", "111111111111/Admin", "--", "printenv", "AWS_ACCESS_KEY_ID"},
                    true,
                    0,
                    "ASIAFAKEKEY\n",
                    ""},
        RefusedCase{"ExecPattern",
                    {"exec", "-c", "aws:Admin", "--", "printenv", "AWS_ACCESS_KEY_ID"},
                    true,
                    0,
                    "ASIAFAKEKEY\n",
                    ""},
        RefusedCase{"Console",
                    {"console", "Admin"},
                    true,
                    0,
                    "",
                    "Opening AWS Identity Center console for prod / Admin...\n"},
        // Refused again after the refresh: no second refresh, the refusal is reported.
        RefusedCase{"CredentialProcessSessionEnded",
                    {"credential-process", "--context", "111111111111/Admin"},
                    false,
                    1,
                    "",
                    "Error: Failed to get credentials: access token expired\n"},
        RefusedCase{"ExecSessionEnded",
                    {"exec", "-c", "111111111111/Admin", "--", "true"},
                    false,
                    1,
                    "",
                    "Error: Failed to get credentials for 111111111111 / Admin: access token "
                    "expired\n"}),
    [](const auto& param_info) { return param_info.param.name; });

} // namespace
} // namespace vantor::testing
