// The supervision of what run_with_credentials runs: work that the command leaves behind on its
// streams is ended with the call.
#include "cli/mcp_supervision.hpp"

#include "cli/mcp_fixture.hpp"
#include "support/process_probe.hpp"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <filesystem>
#include <fstream>

namespace vantor::cli {
namespace {

namespace fs = std::filesystem;
using mcp_test::json;
using mcp_test::kNow;
using mcp_test::McpTest;
using namespace std::chrono_literals;

TEST_F(McpTest, FinishedShellWithABackgroundJobOnItsStreamsIsNoTimeOut) {
  approve_admin();
  store_session(kNow + 8h);
  const fs::path pid_file = env.root() / "job";
  const json reply = call("run_with_credentials",
                          {{"command", "sleep 30 & echo $! > " + pid_file.string() + "; echo done"},
                           {"context", "admin"},
                           {"timeout_ms", 1000}});
  EXPECT_EQ(reply["result"],
            (json{{"content", json::array({json{{"text", "done\n"}, {"type", "text"}}})},
                  {"isError", false}}))
      << reply.dump();
  // The job that kept the streams is ended with the call.
  pid_t job = 0;
  std::ifstream(pid_file) >> job;
  ASSERT_GT(job, 0);
  EXPECT_TRUE(testing::process_ended(job));
}

} // namespace
} // namespace vantor::cli
