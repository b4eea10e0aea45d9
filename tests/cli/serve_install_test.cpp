// serve --install and --uninstall in a private HOME with fake daemon programs; the health check
// and the log trimming of plain serve.
#include "cli/serve.hpp"

#include "cli/shell_init.hpp"
#include "support/daemon_control_fixture.hpp"
#include "support/daemon_reaper.hpp"
#include "support/exec_world.hpp"
#include "support/init_steps.hpp"
#include "support/loopback.hpp"
#include "support/pty_run.hpp"
#include "support/run_binary.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace vantor::cli {
namespace {

namespace fs = std::filesystem;
using core::test::DaemonControlTest;

// How often a start-up file runs shell-init: every loader names it once.
std::size_t loaders(const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = text.find("shell-init"); at != std::string::npos;
       at = text.find("shell-init", at + 1)) {
    ++count;
  }
  return count;
}

class ServeInstall : public DaemonControlTest {
protected:
  void SetUp() override {
    DaemonControlTest::SetUp();
    // The fake daemons answer on the credential port through this listener.
    endpoint.emplace();
    port = endpoint->port();
    executable = fake_daemon(true);
    program = env.write_file(env.root() / "build" / "vorn-vantor", "#!/bin/sh\necho built\n");
    bin = env.home() / ".local" / "bin";
  }

  InstallWorld world() {
    core::DaemonControlWorld daemon = control();
    daemon.start_timeout = std::chrono::seconds(5);
    return {env.home(), "/usr/bin:/bin", program, daemon};
  }

  std::string install(const InstallWorld& w) {
    std::ostringstream out;
    serve_install(w, out);
    return out.str();
  }
  std::string uninstall(const InstallWorld& w) {
    std::ostringstream out;
    serve_uninstall(w, out);
    return out.str();
  }

  std::optional<core::test::Listener> endpoint;
  fs::path program;
  fs::path bin;
};

const std::string kInstallEnd =
    "\nRestart your shell, then `vorn-vantor` and `tvk` will be available everywhere.\n";

TEST_F(ServeInstall, InstallsLinksWiresTheShellOnceAndStartsTheDaemon) {
  // A commented loader loads nothing; the block does.
  const std::string commented = "# eval \"$(tvk shell-init zsh)\"";
  env.write_file("home/.zshrc", commented);
  env.write_file("home/.bashrc", "export X=1\n" + shell_init_block("bash"));
  const std::string installed = (bin / "vorn-vantor").string();
  EXPECT_EQ(install(world()), "  Installed binary to " + installed +
                                  "\n"
                                  "  Created symlink " +
                                  (bin / "tvk").string() +
                                  "\n"
                                  "  Added " +
                                  bin.string() +
                                  " to PATH in ~/.zshrc\n"
                                  "  Added " +
                                  bin.string() +
                                  " to PATH in ~/.bashrc\n"
                                  "  Added shell integration to ~/.zshrc\n"
                                  "  Started daemon with new binary\n" +
                                  kInstallEnd);
  EXPECT_EQ(testing::read_file(bin / "vorn-vantor"), "#!/bin/sh\necho built\n");
  EXPECT_EQ(testing::file_mode(bin / "vorn-vantor"), 0755u);
  EXPECT_EQ(fs::read_symlink(bin / "tvk"), bin / "vorn-vantor");
  EXPECT_EQ(testing::read_file(env.home() / ".zshrc"),
            commented + "\nexport PATH=\"" + bin.string() + ":$PATH\"\n\nif [ -x \"" + installed +
                "\" ]; then eval \"$(VORN_CLI_DISPATCHED=1 \"" + installed +
                "\" shell-init zsh)\"; fi\n");
  // The marked block of `shell-init --install` loads the integration already.
  EXPECT_EQ(testing::read_file(env.home() / ".bashrc"), "export X=1\n" + shell_init_block("bash") +
                                                            "\nexport PATH=\"" + bin.string() +
                                                            ":$PATH\"\n");
  EXPECT_FALSE(fs::exists(env.home() / ".bash_profile"));

  // Again, from the installed copy: nothing copied, no line added, the daemon cycled.
  InstallWorld again = world();
  again.executable = bin / "vorn-vantor";
  const std::string zshrc = testing::read_file(env.home() / ".zshrc");
  EXPECT_EQ(install(again), "  Stopped existing daemon\n  Binary already at " + installed +
                                "\n  Created symlink " + (bin / "tvk").string() +
                                "\n  Started daemon with new binary\n" + kInstallEnd);
  EXPECT_EQ(testing::read_file(env.home() / ".zshrc"), zshrc);
}

TEST_F(ServeInstall, PathAlreadyListingTheDirectoryAndQuotedPaths) {
  env.write_file("home/.bash_profile", "");
  InstallWorld w = world();
  w.path_variable = "/usr/bin:" + bin.string() + ":/bin";
  const std::string out = install(w);
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("to PATH")));
  EXPECT_THAT(out, ::testing::HasSubstr("  Added shell integration to ~/.bash_profile\n"));
  // A trailing "/" is another text: the line is added.
  w.path_variable = bin.string() + "/";
  fs::remove(env.home() / ".bash_profile");
  env.write_file("home/.bash_profile", "");
  EXPECT_THAT(install(w), ::testing::HasSubstr("to PATH in ~/.bash_profile"));
  EXPECT_EQ(path_line("/h/a \"b\" $(x)/bin"),
            "\nexport PATH=\"/h/a \\\"b\\\" \\$(x)/bin:$PATH\"\n");
  EXPECT_EQ(shell_line("/h/my $(x)/vorn-vantor", "bash"),
            "\nif [ -x \"/h/my \\$(x)/vorn-vantor\" ]; then eval \"$(VORN_CLI_DISPATCHED=1 \"/h/my "
            "\\$(x)/vorn-vantor\" shell-init bash)\"; fi\n");
}

TEST_F(ServeInstall, AFailedStepRestartsTheDaemonItStopped) {
  const pid_t stand_in = start_named_process("vorn-vantor");
  write_pid_file(std::to_string(stand_in));
  env.write_file("home/.zshrc", "keep\n");
  struct Case {
    std::string what;
    std::function<void(InstallWorld&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases{
      {"no executable", [](InstallWorld& w) { w.executable.reset(); },
       "Cannot resolve binary path"},
      {"binary folder in the way",
       [&](InstallWorld&) { env.write_file(env.home() / ".local" / "bin", ""); },
       "Failed to create " + bin.string()},
  };
  for (const auto& c : cases) {
    InstallWorld w = world();
    c.spoil(w);
    EXPECT_THAT([&] { install(w); }, ::testing::ThrowsMessage<std::runtime_error>(c.message))
        << c.what;
    EXPECT_TRUE(core::is_daemon_running(w.daemon)) << c.what;
  }
  EXPECT_GE(recorded_pids().size(), 2u);
  EXPECT_EQ(testing::read_file(env.home() / ".zshrc"), "keep\n");

  // An unreadable start-up file is found before the first step: the daemon was never stopped.
  fs::remove(env.home() / ".local" / "bin");
  fs::create_directories(env.home() / ".bashrc");
  const std::size_t starts = recorded_pids().size();
  InstallWorld w = world();
  EXPECT_THAT([&] { install(w); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  "Cannot read " + (env.home() / ".bashrc").string() + "; it was left unchanged"));
  EXPECT_TRUE(core::is_daemon_running(w.daemon));
  EXPECT_EQ(recorded_pids().size(), starts);
  EXPECT_FALSE(fs::exists(bin));

  InstallWorld homeless = world();
  homeless.home.reset();
  EXPECT_THAT([&] { install(homeless); },
              ::testing::ThrowsMessage<std::runtime_error>("cannot determine home directory"));
}

TEST_F(ServeInstall, UninstallRemovesBothFilesEvenADanglingLink) {
  InstallWorld w = world();
  EXPECT_EQ(uninstall(w), "Nothing to uninstall.\n");

  fs::create_directories(bin);
  fs::create_symlink(bin / "vorn-vantor", bin / "tvk");
  EXPECT_EQ(uninstall(w), "  Removed " + (bin / "tvk").string() +
                              "\nDone. Restart your shell for PATH changes to take effect.\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(bin / "tvk")));

  install(w);
  EXPECT_EQ(uninstall(w), "  Removed " + (bin / "vorn-vantor").string() + "\n  Removed " +
                              (bin / "tvk").string() +
                              "\n  Stopped daemon\n"
                              "Done. Restart your shell for PATH changes to take effect.\n");
  EXPECT_FALSE(core::is_daemon_running(w.daemon));
}

// The built program installed into a private HOME, then taken out again: a new interactive
// bash evaluates the lines it added without a word of ours, and once the program is gone the
// lines do nothing.
TEST(ServeInstallBinary, TheAddedLinesAreQuietAndDoNothingOnceUninstalled) {
  const auto bash = testing::find_shell("bash");
  if (!bash) {
    GTEST_SKIP() << "bash is not installed";
  }
  testing::TestEnv env;
  env.set("TERM", "xterm");
  // serve needs the set-up done; nobody is signed in, so the daemon it starts must not try to.
  env.write_file(env.config_dir() / "initialized.json", "{}\n");
  env.write_file(env.config_dir() / "config.toml",
                 fmt::format("[providers.aws]\nport = {}\nauto_reauth = false\n\n"
                             "[providers.gcp]\nauto_reauth = false\n",
                             testing::free_port()));
  env.write_file("home/.bashrc", "# mine\n");
  // The sanitized build is large: copying it takes a while on a busy machine.
  const testing::BinaryRun installed =
      testing::run_binary(env, {"serve", "--install"}, {.timeout = std::chrono::minutes(5)});
  ASSERT_EQ(installed.status, 0) << installed.err;
  const fs::path bin = env.home() / ".local" / "bin";
  EXPECT_THAT(installed.err, ::testing::HasSubstr("  Added shell integration to ~/.bashrc\n"));
  EXPECT_THAT(testing::read_file(env.home() / ".bashrc"),
              ::testing::StartsWith("# mine\n\nexport PATH=\"" + bin.string() + ":$PATH\"\n"));

  const auto start_bash = [&](bool program_there) {
    const std::string screen =
        testing::interactive_shell_screen(env, *bash, program_there ? "[tvk]" : "");
    for (const char* text : {"[vorn-vantor]", "No such file", "not found"}) {
      EXPECT_EQ(screen.find(text), std::string::npos) << screen;
    }
  };
  start_bash(true);

  const testing::BinaryRun removed = testing::run_binary(env, {"serve", "--uninstall"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(fs::exists(bin / "vorn-vantor"));
  start_bash(false);
}

// A signed-in user of bash with a cached default context and start-up files of bash and zsh.
struct StartUpFilesWorld : testing::CredentialWorld {
  StartUpFilesWorld() {
    cache_roles_with_default("Admin");
    hand_port_to_daemon("auto_reauth = false\n");
    env.set("SHELL", "/bin/bash");
    env.set("TERM", "xterm");
  }
  const fs::path bashrc = env.write_file("home/.bashrc", "# mine\n");
  const fs::path zshrc = env.write_file("home/.zshrc", "# zsh\n");
};

// `init` on a terminal, taking the default and saying yes to the shell integration, which it
// answers with `reply`.
void init_answering_yes(const testing::TestEnv& env, const std::string& reply) {
  testing::PtyRun run(env, {"init"});
  ASSERT_TRUE(run.expect("✓ Authenticated")) << run.screen();
  ASSERT_TRUE(testing::approve_first_context_and_default(run));
  run.send("\x1b");
  ASSERT_TRUE(run.expect("Add vorn-vantor to your shell (bash)?")) << run.screen();
  run.send("y\r");
  ASSERT_TRUE(run.expect(reply)) << run.screen();
  EXPECT_EQ(run.wait(), 0) << run.screen();
}

// `init` writes its block to bash's start-up file; `serve --install` afterwards leaves that file
// with the block alone and gives only the other start-up file its line, so that every shell
// start loads the integration once.
TEST(ServeInstallBinary, AfterInitEveryStartUpFileHoldsOneLoader) {
  StartUpFilesWorld w;
  const fs::path& bashrc = w.bashrc;
  const fs::path& zshrc = w.zshrc;
  testing::DaemonReaper reaper(w.env);
  ASSERT_NO_FATAL_FAILURE(init_answering_yes(w.env, "✓ Wrote shell integration to ~/.bashrc"));
  const std::string after_init = testing::read_file(bashrc);

  const testing::BinaryRun installed =
      testing::run_binary(w.env, {"serve", "--install"}, {.timeout = std::chrono::minutes(5)});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_THAT(installed.err, ::testing::HasSubstr("  Added shell integration to ~/.zshrc\n"));
  EXPECT_THAT(installed.err,
              ::testing::Not(::testing::HasSubstr("Added shell integration to ~/.bashrc")));
  const std::string bash_text = testing::read_file(bashrc);
  const std::string zsh_text = testing::read_file(zshrc);
  EXPECT_EQ(loaders(bash_text), 1u) << bash_text;
  EXPECT_EQ(loaders(zsh_text), 1u) << zsh_text;
  // Only the PATH line was added to the file with the block.
  const fs::path bin = w.env.home() / ".local" / "bin";
  EXPECT_EQ(bash_text, after_init + "\nexport PATH=\"" + bin.string() + ":$PATH\"\n");
}

// The other order: the lines of `serve --install` load the integration, so `init` and
// `shell-init --install` afterwards say so and add no block.
TEST(ServeInstallBinary, AfterServeInstallInitAndShellInitAddNoSecondLoader) {
  StartUpFilesWorld w;
  const fs::path& bashrc = w.bashrc;
  const fs::path& zshrc = w.zshrc;
  testing::DaemonReaper reaper(w.env);
  const testing::BinaryRun installed =
      testing::run_binary(w.env, {"serve", "--install"}, {.timeout = std::chrono::minutes(5)});
  ASSERT_EQ(installed.status, 0) << installed.err;
  const std::string bash_text = testing::read_file(bashrc);
  const std::string zsh_text = testing::read_file(zshrc);
  ASSERT_EQ(loaders(bash_text), 1u) << bash_text;
  ASSERT_EQ(loaders(zsh_text), 1u) << zsh_text;

  ASSERT_NO_FATAL_FAILURE(
      init_answering_yes(w.env, "✓ Shell integration already present in ~/.bashrc"));
  for (const char* shell : {"zsh", "bash"}) {
    SCOPED_TRACE(shell);
    const testing::BinaryRun run = testing::run_binary(w.env, {"shell-init", "--install", shell});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err,
              fmt::format("✓ vorn-vantor shell integration already present in ~/.{}rc\n", shell));
  }
  EXPECT_EQ(testing::read_file(bashrc), bash_text);
  EXPECT_EQ(testing::read_file(zshrc), zsh_text);
}

// A start-up file that cannot be read stops --install before its first step.
TEST(ServeInstallBinary, AnUnreadableStartUpFileStopsItBeforeAnyStep) {
  testing::TestEnv env;
  env.write_file(env.config_dir() / "initialized.json", "{}\n");
  env.write_file("home/.zshrc", "keep\n");
  fs::create_directories(env.home() / ".bashrc");
  const testing::BinaryRun run = testing::run_binary(env, {"serve", "--install"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err,
              ::testing::HasSubstr("Error: Cannot read " + (env.home() / ".bashrc").string() +
                                   "; it was left unchanged\n"));
  EXPECT_FALSE(fs::exists(env.home() / ".local" / "bin"));
  EXPECT_EQ(testing::read_file(env.home() / ".zshrc"), "keep\n");
}

TEST_F(DaemonControlTest, HealthyOnlyWithOurProcessAndItsPort) {
  EXPECT_FALSE(healthy_daemon_running(control()));
  write_pid_file(std::to_string(start_named_process("vorn-vantor")));
  EXPECT_FALSE(healthy_daemon_running(control())) << "port does not answer";
  core::test::Listener listener;
  port = listener.port();
  EXPECT_TRUE(healthy_daemon_running(control()));
  write_pid_file(std::to_string(start_named_process("bash")));
  EXPECT_FALSE(healthy_daemon_running(control())) << "not a daemon of ours";
}

TEST_F(DaemonControlTest, OnlyALogLargerThanTheLimitIsEmptied) {
  const fs::path log = env.config_dir() / "daemon.stderr.log";
  trim_daemon_log(log, 4);
  EXPECT_FALSE(fs::exists(log)) << "a missing log is not created";
  env.write_file(log, "1234");
  trim_daemon_log(log, 4);
  EXPECT_EQ(testing::read_file(log), "1234");
  env.write_file(log, "12345");
  trim_daemon_log(log, 4);
  EXPECT_EQ(testing::read_file(log), "");
  EXPECT_THAT(logs(), ::testing::Contains(
                          " INFO vantor::core::daemon: Truncating oversized log file: 5 bytes"));
}

} // namespace
} // namespace vantor::cli
