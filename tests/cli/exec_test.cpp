// The environment plan of `exec`, the choice of providers by a context pattern, and the exit
// status handed on from the child.
#include "cli/exec.hpp"

#include "cli/context_lookup.hpp"
#include "fakes/fake_plugin.hpp"
#include "plugin/registry.hpp"
#include "providers/aws/provider.hpp"
#include "providers/gcp/provider.hpp"
#include "support/run_async.hpp"
#include "support/test_env.hpp"
#include "util/runtime.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vantor::cli {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Names = std::vector<std::string>;

// This is the order in which an AWS plan lists the container variables it removes.
const Names kContainerVariables = {"AWS_CONTAINER_CREDENTIALS_FULL_URI",
                                   "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                                   "AWS_CONTAINER_AUTHORIZATION_TOKEN"};

// The payload names the session token "Token", and the plan sets it as AWS_SESSION_TOKEN.
constexpr const char* kAwsPayload = R"({"AccessKeyId":"AKIA1","Expiration":"2030-01-01T00:00:00Z",)"
                                    R"("SecretAccessKey":"secret1","Token":"token1"})";

plugin::Context context(std::string provider, std::string id, std::string region,
                        std::map<std::string, std::string> metadata = {}) {
  // The id fills both of the first two fields after the provider. Metadata and region are moved in
  // as given.
  return plugin::Context{std::move(provider), id, id, {}, {}, std::move(metadata),
                         std::move(region)};
}

// The plug-in of the context's provider as a default build has it; a plug-in that names no
// credential variables for any other provider.
const plugin::ProviderPlugin& plugin_of(const plugin::Context& context) {
  // These are static locals, built once and shared by every test. A context of any other provider
  // gets the fake plug-in with id "azure".
  static const providers::aws::AwsProvider aws({}, {});
  static const providers::gcp::GcpProvider gcp(core::ProviderConfig{});
  static const testing::FakePlugin other(testing::FakePluginOptions{.id = "azure"});
  if (context.provider_id == "aws") {
    return aws;
  }
  if (context.provider_id == "gcp") {
    return gcp;
  }
  return other;
}

void add_env(ExecEnvPlan& plan, const plugin::Context& context,
             const plugin::ContextCredentials& credentials) {
  add_context_env(plan, plugin_of(context), context, credentials);
}

plugin::ContextCredentials credentials(const plugin::Context& of, std::string payload) {
  // The credentials are stamped with the current time, and each one carries the context's provider
  // and id.
  return {of.provider_id, of.id, std::move(payload), plugin::now_utc()};
}

struct PlanCase {
  std::string name;
  plugin::Context context;
  std::string payload;
  ExecEnvPlan expected;
};

// This lets gtest print the case name instead of the bytes of the struct.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class ExecPlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ExecPlanTest, VariablesRemovalsAndLabel) {
  const PlanCase& c = GetParam();
  ExecEnvPlan plan;
  add_env(plan, c.context, credentials(c.context, c.payload));
  EXPECT_EQ(plan.set, c.expected.set);
  EXPECT_EQ(plan.remove, c.expected.remove);
  EXPECT_EQ(plan.labels, c.expected.labels);
}

// AWS with a region sets five variables and removes the container ones. Without a region, the two
// region variables join the removals. GCP takes its project from the "project_id" metadata, not
// from the id. A payload that is not JSON, or that lacks expires_in, sets no token but still sets
// the project.
INSTANTIATE_TEST_SUITE_P(
    Providers, ExecPlanTest,
    ::testing::Values(
        PlanCase{"AwsWithRegion",
                 context("aws", "111111111111/Admin", "eu-west-1"),
                 kAwsPayload,
                 {Pairs{{"AWS_ACCESS_KEY_ID", "AKIA1"},
                        {"AWS_SECRET_ACCESS_KEY", "secret1"},
                        {"AWS_SESSION_TOKEN", "token1"},
                        {"AWS_DEFAULT_REGION", "eu-west-1"},
                        {"AWS_REGION", "eu-west-1"}},
                  kContainerVariables,
                  {"aws as 111111111111/Admin"}}},
        // The caller's region was chosen for another account.
        PlanCase{"AwsWithoutRegionRemovesTheRegion",
                 context("aws", "222222222222/Dev", ""),
                 kAwsPayload,
                 {Pairs{{"AWS_ACCESS_KEY_ID", "AKIA1"},
                        {"AWS_SECRET_ACCESS_KEY", "secret1"},
                        {"AWS_SESSION_TOKEN", "token1"}},
                  {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                   "AWS_CONTAINER_AUTHORIZATION_TOKEN", "AWS_DEFAULT_REGION", "AWS_REGION"},
                  {"aws as 222222222222/Dev"}}},
        PlanCase{"GcpTokenAndProjectFromMetadata",
                 context("gcp", "alias-id", "us-central1", {{"project_id", "real-project"}}),
                 R"({"access_token":"ya29.x","expires_in":3300,"token_type":"Bearer","extra":1})",
                 {Pairs{{"CLOUDSDK_AUTH_ACCESS_TOKEN", "ya29.x"},
                        {"GOOGLE_CLOUD_PROJECT", "real-project"},
                        {"CLOUDSDK_CORE_PROJECT", "real-project"}},
                  {"GOOGLE_APPLICATION_CREDENTIALS", "GOOGLE_CLOUD_QUOTA_PROJECT", "CLOUDSDK_CORE_ACCOUNT",
                   "CLOUDSDK_AUTH_IMPERSONATE_SERVICE_ACCOUNT",
                   "CLOUDSDK_AUTH_CREDENTIAL_FILE_OVERRIDE", "CLOUDSDK_AUTH_ACCESS_TOKEN_FILE",
                   "CLOUDSDK_BILLING_QUOTA_PROJECT"},
                  {"gcp as alias-id"}}},
        PlanCase{
            "GcpPayloadNotJsonKeepsProject",
            context("gcp", "my-project", ""),
            "not json",
            {Pairs{{"GOOGLE_CLOUD_PROJECT", "my-project"}, {"CLOUDSDK_CORE_PROJECT", "my-project"}},
             {"GOOGLE_APPLICATION_CREDENTIALS", "GOOGLE_CLOUD_QUOTA_PROJECT", "CLOUDSDK_CORE_ACCOUNT",
                   "CLOUDSDK_AUTH_IMPERSONATE_SERVICE_ACCOUNT",
                   "CLOUDSDK_AUTH_CREDENTIAL_FILE_OVERRIDE", "CLOUDSDK_AUTH_ACCESS_TOKEN_FILE",
                   "CLOUDSDK_BILLING_QUOTA_PROJECT"},
             {"gcp as my-project"}}},
        PlanCase{
            "GcpPayloadMissingAMemberKeepsProject",
            context("gcp", "my-project", ""),
            R"({"access_token":"ya29.x","token_type":"Bearer"})",
            {Pairs{{"GOOGLE_CLOUD_PROJECT", "my-project"}, {"CLOUDSDK_CORE_PROJECT", "my-project"}},
             {"GOOGLE_APPLICATION_CREDENTIALS", "GOOGLE_CLOUD_QUOTA_PROJECT", "CLOUDSDK_CORE_ACCOUNT",
                   "CLOUDSDK_AUTH_IMPERSONATE_SERVICE_ACCOUNT",
                   "CLOUDSDK_AUTH_CREDENTIAL_FILE_OVERRIDE", "CLOUDSDK_AUTH_ACCESS_TOKEN_FILE",
                   "CLOUDSDK_BILLING_QUOTA_PROJECT"},
             {"gcp as my-project"}}},
        PlanCase{"OtherProviderOnlyLabels", context("azure", "sub-1", "westeurope"), "{}",
                 ExecEnvPlan{{}, {}, {"azure as sub-1"}}}),
    [](const auto& param_info) { return param_info.param.name; });

// The document has only AccessKeyId. The error message must name the missing SecretAccessKey.
TEST(ExecPlan, UnreadableAwsDocumentFailsWithTheReadersMessage) {
  ExecEnvPlan plan;
  const plugin::Context aws = context("aws", "1/A", "");
  try {
    add_env(plan, aws, credentials(aws, R"({"AccessKeyId":"AKIA1"})"));
    FAIL() << "no error";
  } catch (const plugin::ProviderException& e) {
    EXPECT_NE(std::string(e.what()).find("SecretAccessKey"), std::string::npos) << e.what();
  }
}

// Base variables that the plan sets keep their place with the new value. New ones are added in set
// order and removed ones are dropped. For example, in "none, then a region" AWS_REGION stays in
// its old slot, while AWS_DEFAULT_REGION is added after the session token.
TEST(ExecPlan, ChildEnvironmentAppliesPairsInOrderThenRemoves) {
  const std::vector<std::string> base = {"PATH=/bin",
                                         "AWS_ACCESS_KEY_ID=old",
                                         "AWS_CONTAINER_CREDENTIALS_FULL_URI=http://localhost:1/x",
                                         "AWS_CONTAINER_AUTHORIZATION_TOKEN=Bearer t",
                                         "AWS_PROFILE=keep",
                                         "AWS_REGION=us-east-2"};
  struct Case {
    const char* name;
    std::string first_region;
    std::string second_region;
    std::vector<std::string> expected;
  };
  // The later context's region goes with its keys, also when it has none.
  const Case cases[] = {
      {"region, then none",
       "eu-west-1",
       "",
       {"PATH=/bin", "AWS_ACCESS_KEY_ID=AKIA2", "AWS_PROFILE=keep", "AWS_SECRET_ACCESS_KEY=secret2",
        "AWS_SESSION_TOKEN=token2"}},
      {"none, then a region",
       "",
       "eu-west-1",
       {"PATH=/bin", "AWS_ACCESS_KEY_ID=AKIA2", "AWS_PROFILE=keep", "AWS_REGION=eu-west-1",
        "AWS_SECRET_ACCESS_KEY=secret2", "AWS_SESSION_TOKEN=token2",
        "AWS_DEFAULT_REGION=eu-west-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecEnvPlan plan;
    const plugin::Context first = context("aws", "1/A", c.first_region);
    const plugin::Context second = context("aws", "2/B", c.second_region);
    add_env(plan, first, credentials(first, kAwsPayload));
    add_env(plan, second,
            credentials(second, R"({"AccessKeyId":"AKIA2","Expiration":"x",)"
                                R"("SecretAccessKey":"secret2","Token":"token2"})"));
    EXPECT_EQ(child_environment(plan, base), c.expected);
    // Labels collect every context in the order they were added.
    EXPECT_EQ(plan.labels, (Names{"aws as 1/A", "aws as 2/B"}));
  }
}

TEST(ExecPlan, GcpOnlyLeavesTheContainerVariablesAlone) {
  ExecEnvPlan plan;
  const plugin::Context gcp = context("gcp", "p", "");
  add_env(plan, gcp, credentials(gcp, "x"));
  // A GCP-only plan removes none of the AWS container variables. The two project variables are
  // added after the base ones.
  const std::vector<std::string> base = {"AWS_CONTAINER_CREDENTIALS_FULL_URI=http://localhost:1/x"};
  const std::vector<std::string> expected = {
      "AWS_CONTAINER_CREDENTIALS_FULL_URI=http://localhost:1/x", "GOOGLE_CLOUD_PROJECT=p",
      "CLOUDSDK_CORE_PROJECT=p"};
  EXPECT_EQ(child_environment(plan, base), expected);
}

struct SearchCase {
  std::string pattern;
  std::optional<std::string> provider;
  ContextSearch expected;
};

void PrintTo(const SearchCase& c, std::ostream* os) {
  *os << '"' << c.pattern << "\" --provider " << c.provider.value_or("(none)");
}

class ExecSearchTest : public ::testing::TestWithParam<SearchCase> {};

TEST_P(ExecSearchTest, ProvidersAndPattern) {
  const SearchCase& c = GetParam();
  // The known providers are given in the order aws, gcp. A pattern without a prefix searches both.
  EXPECT_EQ(context_search(c.pattern, c.provider, {"aws", "gcp"}), c.expected);
}

// A known prefix wins over --provider, as in "gcp:prod" with aws. Only the first colon splits, so
// "aws:a:b" keeps "a:b". "AWS:" and "a-b:" are not known provider ids, so the whole pattern is
// kept.
INSTANTIATE_TEST_SUITE_P(
    Patterns, ExecSearchTest,
    ::testing::Values(SearchCase{"aws:prod", std::nullopt, {{"aws"}, "prod"}},
                      SearchCase{"prod", "gcp", {{"gcp"}, "prod"}},
                      SearchCase{"gcp:prod", "aws", {{"gcp"}, "prod"}},
                      SearchCase{"aws:", std::nullopt, {{"aws"}, ""}},
                      SearchCase{"prod", std::nullopt, {{"aws", "gcp"}, "prod"}},
                      SearchCase{"aws:a:b", std::nullopt, {{"aws"}, "a:b"}},
                      SearchCase{"AWS:prod", "gcp", {{"gcp"}, "AWS:prod"}},
                      SearchCase{"a-b:x", std::nullopt, {{"aws", "gcp"}, "a-b:x"}}));

TEST(ExecStatus, ExitCodePassesOnAndSignalsBecome128Plus) {
  EXPECT_EQ(exec_exit_status(0, std::nullopt), 0);
  EXPECT_EQ(exec_exit_status(3, std::nullopt), 3);
  // Signals become 128 plus the signal number: 15 → 143 and 9 → 137.
  EXPECT_EQ(exec_exit_status(std::nullopt, 15), 143);
  EXPECT_EQ(exec_exit_status(std::nullopt, 9), 137);
}

TEST(ExecCommand, NoCommandWordsFailsWithUsage) {
  const testing::TestEnv env;
  util::Runtime runtime{util::Runtime::CallingThread{}};
  CommandContext context{runtime, env.config_dir(), env.config_dir() / "config.toml", {}, {}};
  // There is no pattern, no provider and no command words. The run must fail with the usage
  // message before anything else.
  const ExecArgs args{std::nullopt, std::nullopt, {}};
  try {
    testing::run_async(run_exec(args, context));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No command specified. Usage: tvk exec [-c <pattern>] -- <command>");
  }
}

} // namespace
} // namespace vantor::cli
