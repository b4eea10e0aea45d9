#include "cli/provider_registry.hpp"

#include "core/config.hpp"
#include "core/state_files.hpp"
#include "providers/aws/provider.hpp"
#include "providers/gcp/provider.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

namespace vantor::cli {
namespace {

const providers::aws::AwsProvider& aws(const plugin::PluginRegistry& registry) {
  auto handle = registry.get("aws");
  EXPECT_NE(handle, nullptr);
  return dynamic_cast<const providers::aws::AwsProvider&>(*handle);
}

TEST(BuildRegistry, AwsWithDefaults) {
  vantor::testing::TestEnv env;
  auto registry = build_registry(core::parse_config(""), env.config_dir());
  const auto& settings = aws(registry).settings();
  EXPECT_EQ(settings.sso_region, "us-east-1");
  EXPECT_EQ(settings.default_region, "us-east-1");
  EXPECT_EQ(settings.port, 9911);
  EXPECT_FALSE(settings.session_token.empty());
  EXPECT_EQ(settings.session_token, core::load_or_create_session_token(env.config_dir()));
}

TEST(BuildRegistry, AwsSettings) {
  vantor::testing::TestEnv env;
  auto registry = build_registry(core::parse_config(R"(
[providers.aws]
region = "eu-west-1"
default_region = "eu-central-1"
port = 9000

[[providers.aws.profiles]]
account_id = "1"
role_name = "Admin"
alias = "admin"
)"),
                                 env.config_dir());
  const auto& settings = aws(registry).settings();
  EXPECT_EQ(settings.sso_region, "eu-west-1");
  EXPECT_EQ(settings.default_region, "eu-central-1");
  EXPECT_EQ(settings.port, 9000);
  ASSERT_EQ(settings.profiles.size(), 1u);
  EXPECT_EQ(settings.profiles[0].alias, "admin");
}

const providers::gcp::GcpProvider& gcp(const plugin::PluginRegistry& registry) {
  auto handle = registry.get("gcp");
  EXPECT_NE(handle, nullptr);
  return dynamic_cast<const providers::gcp::GcpProvider&>(*handle);
}

TEST(BuildRegistry, GcpDefaultsAndSettings) {
  vantor::testing::TestEnv env;
  const auto plain = build_registry(core::parse_config(""), env.config_dir());
  EXPECT_EQ(gcp(plain).region(), "us-central1");
  EXPECT_EQ(gcp(plain).port(), 9912);

  const auto set = build_registry(core::parse_config(R"(
[providers.gcp]
default_region = "europe-west4"
port = 9000

[[providers.gcp.profiles]]
project_id = "p1"
alias = "main"
)"),
                                  env.config_dir());
  EXPECT_EQ(gcp(set).region(), "europe-west4");
  EXPECT_EQ(gcp(set).port(), 9000);
  ASSERT_EQ(gcp(set).profiles().size(), 1u);
  EXPECT_EQ(gcp(set).profiles()[0].alias, "main");
}

TEST(BuildRegistry, EnabledSettings) {
  struct Case {
    const char* config;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"", {"aws", "gcp"}},
      {"[providers.aws]\nenabled = true\n", {"aws", "gcp"}},
      {"[providers.aws]\nenabled = false\n", {"gcp"}},
      {"[providers.gcp]\nenabled = false\n", {"aws"}},
      {"[providers.other]\nenabled = false\n", {"aws", "gcp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    vantor::testing::TestEnv env;
    auto registry = build_registry(core::parse_config(c.config), env.config_dir());
    EXPECT_EQ(registry.sorted_provider_ids(), c.ids);
    EXPECT_EQ(registry.get("other"), nullptr);
  }
}

} // namespace
} // namespace vantor::cli
