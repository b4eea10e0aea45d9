// The credential-process document and the provider check that comes before anything is loaded.
#include "cli/credential_process.hpp"
#include "support/run_async.hpp"
#include "support/test_env.hpp"
#include "util/runtime.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace vantor::cli {
namespace {

// The expected text has its keys in alphabetical order and no spaces between tokens. The quote
// inside the session token is written as \" while "/", "+" and "=" in the secret stay as they are.
// Version comes last as the bare number 1, not as a string.
TEST(CredentialProcessDocument, MembersSortedCompactWithVersionNumber) {
  const providers::aws::CredentialPayload payload{"AKIA1", "secret/+=", "token\"1",
                                                  "2030-01-02T03:04:05Z"};
  EXPECT_EQ(credential_process_document(payload),
            R"({"AccessKeyId":"AKIA1","Expiration":"2030-01-02T03:04:05Z",)"
            R"("SecretAccessKey":"secret/+=","SessionToken":"token\"1","Version":1})");
}

TEST(CredentialProcessCommand, OnlyTheProviderAwsIsAccepted) {
  const testing::TestEnv env;
  util::Runtime runtime{util::Runtime::CallingThread{}};
  CommandContext context{runtime, env.config_dir(), env.config_dir() / "config.toml", {}, {}};
  // The three names are another provider, the right name in capitals and the empty string. The
  // capitals case shows that the match is case-sensitive. Each one must throw the same message and
  // write nothing to out, so the check comes before any output.
  for (const std::string provider : {"gcp", "AWS", ""}) {
    std::ostringstream out;
    const CredentialProcessArgs args{provider, "Admin"};
    try {
      testing::run_async(run_credential_process(args, context, out));
      ADD_FAILURE() << provider << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "credential-process is only supported for AWS") << provider;
    }
    EXPECT_EQ(out.str(), "");
  }
}

// Here the name "aws" passes the first check. The run must then stop with the not-registered
// message, because this context is built from only the runtime and the two paths.
TEST(CredentialProcessCommand, UnregisteredAwsProvider) {
  const testing::TestEnv env;
  util::Runtime runtime{util::Runtime::CallingThread{}};
  CommandContext context{runtime, env.config_dir(), env.config_dir() / "config.toml", {}, {}};
  std::ostringstream out;
  try {
    testing::run_async(run_credential_process({"aws", "Admin"}, context, out));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "AWS provider not registered");
  }
}

} // namespace
} // namespace vantor::cli
