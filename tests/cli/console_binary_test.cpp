// `tvk console` from the built program: the sign-in token is fetched from a loopback federation
// endpoint and the browser launcher is handed the login address.
#include "support/exec_world.hpp"
#include "support/run_binary.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantor::testing {
namespace {

// The fake federation endpoint returns this token. The tests check that it reaches the launched
// address and never appears in standard error.
constexpr const char* kSigninToken = "SIGNIN-TOKEN-123";

// Extends the credential world. The sign-in endpoint variable points at the fake SSO server, so
// the federation request stays on loopback. /federation answers with the token, and a succeeding
// launcher is installed before each test runs.
struct ConsoleBinaryWorld : CredentialWorld {
  ConsoleBinaryWorld() {
    env.set("AWS_ENDPOINT_URL_SIGNIN", sso.base_url());
    sso.on("/federation", [](const FakeRequest&) {
      return sso::json_reply({{"SigninToken", kSigninToken}});
    });
    launcher_exit(0);
  }
  // A launcher first on PATH that records its arguments.
  void launcher_exit(int status) const {
    // The script writes each argument it receives on its own line to opened_path, so that file
    // shows exactly what the program handed the launcher. Its absence shows the launcher never
    // ran. The exit status is a parameter so a test can make the launcher fail.
    env.write_script("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + opened_path().string() +
                                     "\"\nexit " + std::to_string(status) + "\n");
  }
  std::filesystem::path opened_path() const { return env.root() / "opened"; }
};

TEST(ConsoleBinary, OpensTheLoginAddressWithTheSigninToken) {
  ConsoleBinaryWorld w;
  const BinaryRun run = run_binary(w.env, {"console", "aws:Admin"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Opening AWS Identity Center console for prod / Admin...\n");
  // The opened address is the federation login with Issuer vorn-vantor, a URL-encoded console
  // Destination for the context's region eu-west-1, and the sign-in token appended last.
  EXPECT_EQ(read_file(w.opened_path()),
            w.sso.base_url() +
                "/federation?Action=login&Issuer=vorn-vantor&Destination=https%3A%2F%2Feu-west-1."
                "console.aws.amazon.com%2Fconsole%2Fhome%3Fregion%3Deu-west-1&SigninToken=" +
                kSigninToken + "\n");

  // Exactly one GET reaches /federation. It asks for getSigninToken with a 3600-second session,
  // and its Session parameter is a JSON object built from the three temporary credentials.
  const auto exchanges = w.sso.requests("/federation");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].method, "GET");
  EXPECT_EQ(exchanges[0].params.at("Action"), "getSigninToken");
  EXPECT_EQ(exchanges[0].params.at("SessionDuration"), "3600");
  EXPECT_EQ(nlohmann::json::parse(exchanges[0].params.at("Session")),
            (nlohmann::json{{"sessionId", kAccessKey},
                            {"sessionKey", kSecretKey},
                            {"sessionToken", kSessionToken}}));
}

// An exact id costs the portal one request when it knows the id as typed; otherwise, as a
// pattern, one listing of the organisation (here one account's) and the matcher's answer.
TEST(ConsoleBinary, AnExactIdIsAskedForWithoutListing) {
  // listings counts how many account-and-role listing pairs are expected. roles_asked lists, in
  // order, the role names sent to the credentials call.
  struct Case {
    const char* name;
    std::string pattern;
    std::string opened_for;
    std::size_t listings;
    std::vector<std::string> roles_asked;
  };
  // "another case" first asks for "admin" as typed. The portal does not know it, so one listing
  // finds "Admin", and that role is asked next, which is why the name shown is the listed one,
  // "prod".
  const Case cases[] = {
      {"known", "111111111111/Admin", "111111111111 / Admin", 0, {"Admin"}},
      {"provider named", "aws:111111111111/Admin", "111111111111 / Admin", 0, {"Admin"}},
      {"another case", "111111111111/admin", "prod / Admin", 1, {"admin", "Admin"}},
      {"a pattern", "Admin", "prod / Admin", 1, {"Admin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleBinaryWorld w;
    w.answer_as_the_portal();
    const BinaryRun run = run_binary(w.env, {"console", c.pattern});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "Opening AWS Identity Center console for " + c.opened_for + "...\n");
    EXPECT_EQ(w.sso.count(sso::kAccounts), c.listings);
    EXPECT_EQ(w.sso.count(sso::kRoles), c.listings);
    EXPECT_EQ(w.roles_asked(), c.roles_asked);
    // Besides, only the console's sign-in token.
    EXPECT_EQ(w.sso.requests().size(), 2 * c.listings + c.roles_asked.size() + 1);
    EXPECT_EQ(w.sso.count("/federation"), 1u);
  }
}

// A 400 from the federation endpoint is reported with its HTTP status only. The launcher is never
// started, so no address or token reaches it.
TEST(ConsoleBinary, RefusedExchangeShowsNoAddressOrSecret) {
  ConsoleBinaryWorld w;
  w.sso.on("/federation", [](const FakeRequest&) {
    return sso::json_reply({{"message", "denied"}}, 400);
  });
  const BinaryRun run = run_binary(w.env, {"console", "Admin"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Opening AWS Identity Center console for prod / Admin...\n"
                     "Error: Failed to get console sign-in token: HTTP 400\n");
  EXPECT_FALSE(std::filesystem::exists(w.opened_path()));
}

TEST(ConsoleBinary, FailingLauncherHidesTheAddress) {
  ConsoleBinaryWorld w;
  // The launcher exits with 4. The error reports 1024, which is that exit code in the high byte of
  // a POSIX wait status (4 × 256). The address is replaced by a placeholder, so the token never
  // appears in err.
  w.launcher_exit(4);
  const BinaryRun run = run_binary(w.env, {"console", "Admin"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Error: Launcher \"xdg-open\" \"<console sign-in address>\" failed with "
                         "1024\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find(kSigninToken), std::string::npos) << run.err;
}

struct FailureCase {
  std::string name;
  bool signed_in;
  std::vector<std::string> args;
  std::string error;
};

// gtest uses this to print the parameter in failure messages, so only the case name appears and
// not its arguments.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ConsoleFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ConsoleFailureTest, Reports) {
  ConsoleBinaryWorld w;
  // Clearing the vault's aws data is the only difference between the signed-in and not-signed-in
  // cases.
  if (!GetParam().signed_in) {
    core::Vault(w.env.config_dir()).clear_provider_data("aws");
  }
  const BinaryRun run = run_binary(w.env, GetParam().args);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: " + GetParam().error + "\n");
  EXPECT_FALSE(std::filesystem::exists(w.opened_path()));
}

// The third argument names each instantiated test after its case's name field.
INSTANTIATE_TEST_SUITE_P(
    Errors, ConsoleFailureTest,
    ::testing::Values(
        // Nothing signed in wins over the missing pattern.
        FailureCase{"NoContextsBeforeNoPattern",
                    false,
                    {"console"},
                    "No contexts available. Run: tvk login <provider>"},
        FailureCase{"NoPattern", true, {"console"}, "Specify a context: tvk console <pattern>"},
        FailureCase{"NoMatch", true, {"console", "staging"}, "No context matching 'staging'"}),
    [](const auto& param_info) { return param_info.param.name; });

} // namespace
} // namespace vantor::testing
