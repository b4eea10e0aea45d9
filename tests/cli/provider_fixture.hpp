// Two fake providers registered as "aws" (with a credential endpoint) and "gcp" (without), in a
// private configuration directory.
#pragma once

#include "fakes/fake_plugin.hpp"
#include "plugin/registry.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace vantor::testing {

class TwoProviders : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::create_directories(dir());
    aws = std::make_shared<FakePlugin>(FakePluginOptions{.id = "aws",
                                                         .display_name = "AWS Identity Center"});
    gcp = std::make_shared<FakePlugin>(FakePluginOptions{
        .id = "gcp", .display_name = "Google Cloud", .credential_endpoint = false});
    registry.register_provider(aws);
    registry.register_provider(gcp);
  }
  std::filesystem::path dir() const { return env.config_dir(); }

  TestEnv env;
  std::shared_ptr<FakePlugin> aws;
  std::shared_ptr<FakePlugin> gcp;
  plugin::PluginRegistry registry;
  plugin::Timestamp now = plugin::now_utc();
};

} // namespace vantor::testing
