// The start-up steps that run before every command, driven through the built binary.
#include "support/run_binary.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;

// The exact text the setup gate writes on standard error. The tests compare whole streams against
// it, so a change to the wording has to be made here as well.
constexpr const char* kSetupMessage =
    "Error: vorn-vantor isn't set up yet. Run `tvk init` to authenticate, approve agent "
    "contexts, and pick a default context.\n";

// All three commands share one TestEnv that never gets initialized.json. Each one has to stop at
// the gate before doing anything else: exit status 1, the setup message as the whole of standard
// error, and an empty standard output. args[0] names the failing command in the test output.
TEST(Startup, CommandsThatNeedSetupRefuseWithoutTheInitMarker) {
  TestEnv env;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"use", "aws"}, {"contexts"}, {"logout"}}) {
    const BinaryRun run = run_binary(env, args);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_EQ(run.err, kSetupMessage) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
  }
}

TEST(Startup, LoginRunsBeforeSetUp) {
  // Signing in is the first step `init` asks for: from the default configuration login asks
  // which provider, rather than sending the user back to init.
  TestEnv env;
  // Status 1 comes only from the missing provider argument; the provider list in the message shows
  // that login got past the setup gate.
  const BinaryRun run = run_binary(env, {"login"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Available providers: aws, gcp\nError: Specify a provider: tvk login <provider>\n");
}

TEST(Startup, SetupGateOpensOnceTheMarkerExists) {
  TestEnv env;
  // An empty JSON object is enough to open the gate.
  env.write_file(env.config_dir() / "initialized.json", "{}\n");
  const BinaryRun run = run_binary(env, {"contexts"});
  // The test checks only that the setup message is absent; whatever contexts prints with no
  // provider signed in is left unchecked.
  EXPECT_EQ(run.err.find("isn't set up yet"), std::string::npos) << run.err;
}

TEST(Startup, MalformedConfigEndsEvenTheConfigCommand) {
  TestEnv env;
  // An unclosed table header makes the file unparseable TOML. `config path` reads no setting, yet
  // it still fails, so the configuration is parsed before the command itself runs.
  env.write_file(env.config_dir() / "config.toml", "[daemon\n");
  const BinaryRun run = run_binary(env, {"config", "path"});
  EXPECT_EQ(run.status, 1);
  // rfind from position 0 is a prefix test: it returns 0 only when err begins with "Error: ".
  EXPECT_EQ(run.err.rfind("Error: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("config"), std::string::npos) << run.err;
}

TEST(Startup, ConfigValueOfTheWrongTypeEndsTheCommand) {
  TestEnv env;
  // A quoted value for enabled is valid TOML, so this case gets past the parser and fails on the
  // value's type; the message has to name the key.
  env.write_file(env.config_dir() / "config.toml", "[providers.aws]\nenabled = \"yes\"\n");
  const BinaryRun run = run_binary(env, {"config", "path"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("enabled"), std::string::npos) << run.err;
}

TEST(Startup, InitCopiesTheLegacyDirectoryOnce) {
  TestEnv env;
  // The legacy directory sits under the config home, beside config_dir() rather than inside it.
  const fs::path legacy = env.config_home() / "vk-vantor";
  env.write_file(legacy / "session-token", "legacy-token");
  // The pid file is seeded to show that the copy is selective: the session token is carried over
  // and the pid file is not, as checked below.
  env.write_file(legacy / "daemon.pid", "4242");
  const BinaryRun run = run_binary(env, {"init"});
  EXPECT_NE(run.err.find("✓ Migrated config from legacy location (" + legacy.string() + ")\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(read_file(env.config_dir() / "session-token"), "legacy-token");
  EXPECT_FALSE(fs::exists(env.config_dir() / "daemon.pid"));

  // Only init migrates, and only while the directory does not exist yet.
  const BinaryRun again = run_binary(env, {"init"});
  EXPECT_EQ(again.err.find("Migrated"), std::string::npos) << again.err;
}

TEST(Startup, InitDoesNotMigrateIntoADirectoryTheUserNamed) {
  TestEnv env;
  const fs::path named = env.root() / "named";
  // Pointing VORN_VANTOR_CONFIG_DIR elsewhere has to keep init from copying the legacy token into
  // that directory.
  env.set("VORN_VANTOR_CONFIG_DIR", named.string());
  env.write_file(env.config_home() / "vk-vantor" / "session-token", "legacy-token");
  const BinaryRun run = run_binary(env, {"init"});
  EXPECT_EQ(run.err.find("Migrated"), std::string::npos) << run.err;
  const fs::path token = named / "session-token";
  // The token may be missing or may be one the program made itself; the check fails only if the
  // file holds the legacy value.
  EXPECT_TRUE(!fs::exists(token) || read_file(token) != "legacy-token");
}

TEST(Startup, OtherCommandsDoNotMigrate) {
  TestEnv env;
  env.write_file(env.config_home() / "vk-vantor" / "session-token", "legacy-token");
  // The run's result is ignored; only what it leaves in the config directory is checked.
  run_binary(env, {"status"});
  // The registry creates a session token of its own; the legacy one is not copied.
  const fs::path token = env.config_dir() / "session-token";
  EXPECT_TRUE(!fs::exists(token) || read_file(token) != "legacy-token");
}

TEST(Startup, LegacyActiveJsonBecomesTheDefaultContext) {
  TestEnv env;
  // The two raw literals join at compile time into one JSON context.
  const std::string context =
      R"({"provider_id":"aws","id":"111111111111/Admin","display_name":"prod/Admin",)"
      R"("searchable_fields":[],"tags":[],"metadata":{},"region":"eu-west-1"})";
  env.write_file(env.config_dir() / "active.json", context);
  run_binary(env, {"status"});
  // An ordinary command converts active.json: the file is removed, and its bytes land unchanged in
  // defaults/, in a file named after its provider_id.
  EXPECT_FALSE(fs::exists(env.config_dir() / "active.json"));
  EXPECT_EQ(read_file(env.config_dir() / "defaults" / "aws.json"), context);
}

} // namespace
} // namespace vantor::testing
