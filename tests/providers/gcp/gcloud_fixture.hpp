// A test with its own `gcloud`: the scriptable fake, found first on PATH, in a fresh home.
#pragma once

#include "fakes/fake_gcloud.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vantor::providers::gcp {

class GcloudFixture : public ::testing::Test {
protected:
  testing::TestEnv env;
  testing::FakeGcloud gcloud{env};
  testing::ScopedPath path{testing::fake_path(env)};
};

// What this process's descriptor `fd` points at, to compare with the targets of a GcloudCall.
inline std::string own_fd_target(int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

} // namespace vantor::providers::gcp
