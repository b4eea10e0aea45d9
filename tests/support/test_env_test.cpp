// The test folder goes with its test, also when a process the test started would write there
// later.
#include "support/test_env.hpp"

#include "util/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TestEnv, StopsWhatTheTestStartedBeforeRemovingTheFolder) {
  fs::path root;
  {
    TestEnv env;
    root = env.root();
    // Like a daemon that a command spawned in the background: not our child, and writing its
    // session token after the test has ended.
    const std::string late_write = "sleep 1; mkdir -p '" + env.config_dir().string() +
                                   "' && echo token > '" +
                                   (env.config_dir() / "session-token").string() + "'";
    const auto started = util::spawn_detached({.argv = {"/bin/sh", "-c", late_write},
                                               .env = env.envp(),
                                               .session = util::Session::New});
    ASSERT_TRUE(started.ok()) << started.error().message();
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(fs::exists(root));
}

} // namespace
} // namespace vantor::testing
