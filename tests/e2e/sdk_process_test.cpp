// The AWS SDK's credential_process provider reads `tvk credential-process` as its command.
#include "support/exec_world.hpp"
#include "support/sdk_support.hpp"

#include <gtest/gtest.h>

namespace vantor::testing {
namespace {

TEST(SdkCredentialProcess, ProcessProviderReadsTheDocument) {
  VANTOR_SKIP_WITHOUT_SDK();
  CredentialWorld w;
  // A profile named tvk whose credential_process runs the binary for the Admin context.
  const auto config = w.env.write_file(
      "aws/config", std::string("[profile tvk]\ncredential_process = ") + VANTOR_TEST_BINARY +
                        " credential-process --context 111111111111/Admin\n");
  const SdkRun run =
      run_sdk_script(w.env, "process.mjs", {"tvk"},
                     {{"AWS_CONFIG_FILE", config.string()},
                      {"AWS_SHARED_CREDENTIALS_FILE", (w.env.root() / "aws/none").string()}});
  ASSERT_TRUE(run.ok) << run.err;
  EXPECT_EQ(run.credentials, (nlohmann::json{{"accessKeyId", kAccessKey},
                                             {"secretAccessKey", kSecretKey},
                                             {"sessionToken", kSessionToken},
                                             {"expiration", "2030-01-01T00:00:00.000Z"}}));
}

} // namespace
} // namespace vantor::testing
