// Runs the small Node scripts in tests/e2e/sdk that read credentials through the real AWS SDK for
// JavaScript. The modules come from `npm ci` in scripts/test-setup.sh; without node or them the
// tests are skipped.
#pragma once

#include "support/test_env.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantor::testing {

inline std::filesystem::path sdk_dir() {
  return std::filesystem::path(VANTOR_TEST_SOURCE_DIR) / "e2e" / "sdk";
}

// Why the SDK tests cannot run here, if they cannot.
inline std::optional<std::string> sdk_unavailable() {
  util::ProcessSpec probe;
  probe.argv = {"node", "--version"};
  probe.timeout = std::chrono::seconds(10);
  const util::RunResult run = util::run_process(probe);
  if (!run || !run->succeeded()) {
    return "node is not installed";
  }
  for (const char* module : {"credential-provider-process", "credential-provider-http"}) {
    if (!std::filesystem::exists(sdk_dir() / "node_modules" / "@aws-sdk" / module /
                                 "package.json")) {
      return "the SDK modules are not installed (run scripts/test-setup.sh)";
    }
  }
  return std::nullopt;
}

#define VANTOR_SKIP_WITHOUT_SDK()                                                                  \
  if (const auto why = ::vantor::testing::sdk_unavailable()) {                                     \
    GTEST_SKIP() << "AWS SDK end-to-end test skipped: " << *why;                                   \
  }

struct SdkRun {
  bool ok = false;
  nlohmann::json credentials; // what the script printed
  std::string err;
};

// Runs `script` (in tests/e2e/sdk) with the test environment plus `extra`.
inline SdkRun run_sdk_script(const TestEnv& env, const std::string& script,
                             const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& extra) {
  util::ProcessSpec spec;
  spec.argv = {"node", (sdk_dir() / script).string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> vars = env.env();
  for (const auto& [name, value] : extra) {
    vars[name] = value;
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : vars) {
    entries.push_back(name + "=" + value);
  }
  spec.env = entries;
  spec.cwd = sdk_dir();
  spec.timeout = std::chrono::seconds(60);
  const util::RunResult run = util::run_process(spec);
  SdkRun result;
  if (!run) {
    result.err = run.error().message();
    return result;
  }
  result.err = run->err;
  if (run->succeeded()) {
    result.credentials = nlohmann::json::parse(run->out, nullptr, false);
    result.ok = result.credentials.is_object();
  }
  return result;
}

} // namespace vantor::testing
