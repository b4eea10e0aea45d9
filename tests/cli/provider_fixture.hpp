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
    FakePluginOptions aws_options{.id = "aws", .display_name = "AWS Identity Center"};
    if (aws_tables_like_real) {
      aws_options.switches_like = switching_like_real("aws", dir()).switches_like;
    }
    aws = std::make_shared<FakePlugin>(std::move(aws_options));
    FakePluginOptions gcp_options{
        .id = "gcp", .display_name = "Google Cloud", .credential_endpoint = false};
    if (gcp_like_real) {
      gcp_options.switches_like = switching_like_real("gcp", dir()).switches_like;
    }
    gcp = std::make_shared<FakePlugin>(std::move(gcp_options));
    registry.register_provider(aws);
    registry.register_provider(gcp);
  }
  std::filesystem::path dir() const { return env.config_dir(); }

  // Set in a derived constructor: the "aws" fake marks, tabulates and switches contexts as the
  // real plug-in does.
  bool aws_tables_like_real = false;
  // Likewise for the "gcp" fake.
  bool gcp_like_real = false;
  TestEnv env;
  std::shared_ptr<FakePlugin> aws;
  std::shared_ptr<FakePlugin> gcp;
  plugin::PluginRegistry registry;
  plugin::Timestamp now = plugin::now_utc();
};

} // namespace vantor::testing
