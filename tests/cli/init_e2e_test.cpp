// `tvk init` on a terminal, from a fresh home to a working set-up: sign-in against the fake SSO
// service, approval in the allow picker, the default context, the agent tools' files and the
// shell offer; then a second run that signs in no more.
#include "core/agent_allowlist.hpp"
#include "core/state_files.hpp"
#include "fakes/fake_sso.hpp"
#include "support/daemon_reaper.hpp"
#include "support/init_steps.hpp"
#include "support/pty_run.hpp"
#include "support/test_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(InitEndToEnd, FromNothingToASetUpAndAgain) {
  TestEnv env;
  FakeSso sso;
  for (const auto& [name, value] : sso.endpoint_env()) {
    env.set(name, value);
  }
  env.set("VORN_CLI_DISPATCHED", "1");
  env.set("SHELL", "/bin/bash");
  env.write_file(env.config_dir() / "config.toml",
                 "[providers.aws]\nstart_url = \"https://corp.awsapps.com/start\"\nregion = "
                 "\"eu-west-1\"\nport = " +
                     std::to_string(free_port()) + "\n\n[providers.gcp]\nenabled = false\n");
  env.write_script("xdg-open", "#!/bin/sh\nexit 0\n");
  const fs::path claude =
      env.write_file(env.home() / ".claude.json", R"({"mcpServers":{"other":{"command":"x"}}})");
  sso::script_first_sign_in(sso, {"Developer", "Admin"});
  DaemonReaper reaper(env);
  const fs::path marker = env.config_dir() / "initialized.json";

  {
    PtyRun run(env, {"init"});
    ASSERT_TRUE(run.expect("vorn-vantor init — setting up agent cloud credentials"))
        << run.screen();
    ASSERT_TRUE(run.expect("No active session. Starting login...")) << run.screen();
    ASSERT_TRUE(run.expect("ABCD-EFGH")) << run.screen();
    ASSERT_TRUE(run.expect("Select which contexts agents can access:")) << run.screen();
    ASSERT_TRUE(approve_first_context_and_default(run));
    // Claude Code is found by its file and starts ticked.
    run.send("\r");
    ASSERT_TRUE(run.expect("✓ Claude Code: added tvk MCP to ~/.claude.json")) << run.screen();
    ASSERT_TRUE(run.expect("Add vorn-vantor to your shell (bash)?")) << run.screen();
    EXPECT_FALSE(fs::exists(marker)) << "the marker comes last";
    run.send("n\n");
    ASSERT_TRUE(run.expect("Skipped. Add it later with: tvk shell-init --install bash"));
    ASSERT_TRUE(run.expect("✓ Done. Restart your agent session to pick up the MCP server."));
    EXPECT_EQ(run.wait(), 0) << run.screen();
    // Only init's own steps: the sign-in it ran left out its shell code and its default hint.
    EXPECT_EQ(run.screen().find("export "), std::string::npos) << run.screen();
    EXPECT_EQ(run.screen().find("to pick your default"), std::string::npos) << run.screen();
  }
  const auto cached = core::read_context_cache(env.config_dir(), "aws");
  ASSERT_TRUE(cached && !cached->empty());
  EXPECT_EQ(core::load_agent_allowlist(env.config_dir()), core::AgentAllowList{cached->front().id});
  const auto chosen = core::load_default_context(env.config_dir(), "aws");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->id, cached->front().id);
  const auto claude_doc = nlohmann::json::parse(read_file(claude));
  EXPECT_EQ(claude_doc["mcpServers"]["other"], (nlohmann::json{{"command", "x"}}));
  EXPECT_EQ(claude_doc["mcpServers"]["tvk"],
            (nlohmann::json{{"args", {"agent", "mcp"}}, {"command", "tvk"}}));
  ASSERT_TRUE(fs::exists(marker));
  const auto marker_doc = nlohmann::json::parse(read_file(marker));
  EXPECT_EQ(marker_doc["version"], "0.16.2");
  EXPECT_TRUE(marker_doc["initialized_at"].get<std::string>().ends_with("+00:00"));
  const std::string claude_before = read_file(claude);
  fs::remove(marker);

  {
    // Signed in now; Esc skips the tools, end of input declines the shell.
    PtyRun run(env, {"init"});
    ASSERT_TRUE(run.expect("✓ Authenticated")) << run.screen();
    ASSERT_TRUE(run.expect(" tvk agent allow ")) << run.screen();
    run.send("\x1b");
    ASSERT_TRUE(run.expect("Cancelled")) << run.screen();
    ASSERT_TRUE(run.expect(" vorn-vantor ")) << run.screen();
    run.send("\r");
    ASSERT_TRUE(run.expect("tvk init — configure MCP")) << run.screen();
    run.send("\x1b");
    ASSERT_TRUE(run.expect("Skipped MCP setup. You can re-run `tvk init` any time."))
        << run.screen();
    ASSERT_TRUE(run.expect("[Y/n]: ")) << run.screen();
    run.send("\x04");
    ASSERT_TRUE(run.expect("Skipped. Add it later with: tvk shell-init --install bash"))
        << run.screen();
    EXPECT_EQ(run.wait(), 0) << run.screen();
  }
  EXPECT_EQ(sso.count(sso::kDeviceAuthorization), 1u);
  EXPECT_EQ(read_file(claude), claude_before);
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(env.home() / ".bashrc"));
}

} // namespace
} // namespace vantor::testing
