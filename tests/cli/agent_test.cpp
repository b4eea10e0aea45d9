// The agent command without the binary: allow-list editing and listing, the context of
// `agent exec` and its child's variables.
#include "cli/agent.hpp"

#include "cli/provider_registry.hpp"
#include "core/state_files.hpp"
#include "providers/gcp/credentials.hpp"
#include "support/run_async.hpp"
#include "support/test_env.hpp"
#include "util/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace vantor::cli {
namespace {

namespace fs = std::filesystem;
using plugin::Context;

// Builds a Context in aggregate field order: provider, id and name first, tags fifth and region
// seventh, with the fourth and sixth fields left empty. An empty region makes the exec plan set no
// region variables.
Context ctx(std::string provider, std::string id, std::string name, std::string region = {},
            std::vector<std::string> tags = {}) {
  return Context{std::move(provider), std::move(id), std::move(name), {}, std::move(tags), {},
                 std::move(region)};
}

// kAdmin is the only fixture with both a region and the "dangerous" tag, so only it is listed with
// a region and the ⚠ mark; kRead's empty region prints as "()".
const Context kAdmin = ctx("aws", "111/Admin", "prod / Admin", "eu-west-1", {"dangerous"});
const Context kRead = ctx("aws", "111/Read", "prod / Read", "", {"production"});
const Context kDev = ctx("gcp", "dev-proj", "dev-proj", "us-central1");
// An AWS account whose name reads like a provider prefix.
const Context kColonName = ctx("aws", "222/Deploy", "gcp:dev / Deploy");

// Gives each test its own configuration directory from TestEnv. The constructor creates that
// directory so cache and allow-list files can be written at once.
class AgentTest : public ::testing::Test {
protected:
  AgentTest() { fs::create_directories(dir()); }
  fs::path dir() const { return env.config_dir(); }
  // Caches kAdmin and kRead for aws and kDev for gcp; the allow test expects the picker to show
  // them in exactly that order.
  void cache_all() const {
    core::write_context_cache(dir(), "aws", {kAdmin, kRead});
    core::write_context_cache(dir(), "gcp", {kDev});
  }
  // Runs the resolver coroutine to completion. provider_ids names the providers whose caches are
  // searched, and a written default context is still found with an empty list.
  Context resolved(const AgentExecArgs& args, std::vector<std::string> provider_ids) const {
    return testing::run_async(resolve_agent_exec_context(args, dir(), std::move(provider_ids)));
  }
  // Returns the error text, or "<no error>" if resolution succeeds, so a failure message can be
  // compared in one EXPECT_EQ. It always searches both aws and gcp.
  std::string message_of(const AgentExecArgs& args) const {
    try {
      resolved(args, {"aws", "gcp"});
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no error>";
  }

  testing::TestEnv env;
};

TEST_F(AgentTest, ExecContextResolution) {
  core::write_context_cache(dir(), "aws", {kAdmin, kRead, kColonName});
  core::write_context_cache(dir(), "gcp", {kDev});
  struct Case {
    std::optional<std::string> profile;
    std::optional<std::string> provider;
    std::string expected_id;
  };
  // A profile splits at its first colon into a provider and a pattern. For example, "aws:gcp:dev"
  // becomes provider aws and pattern "gcp:dev", which finds "gcp:dev / Deploy" and so 222/Deploy.
  // Lowercase "read" finds "prod / Read", which shows that matching ignores case.
  const Case cases[] = {
      {"aws:", std::nullopt, "111/Admin"}, // provider prefix only: the first cached context
      {"read", std::nullopt, "111/Read"},          {"dev", "gcp", "dev-proj"},
      {"aws:admin", "gcp", "111/Admin"},           // the prefix wins over --provider
      {"aws:gcp:dev", std::nullopt, "222/Deploy"}, // only the first prefix names a provider
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolved({c.profile, c.provider, {"x"}}, {"aws", "gcp"}).id, c.expected_id)
        << c.profile.value_or("");
  }
  // "prod:admin" resolves to nothing and the message quotes the profile whole. With --provider
  // gcp, "admin" fails because the aws Admin is not searched.
  EXPECT_EQ(message_of({"prod:admin", std::nullopt, {"x"}}), "No context matching 'prod:admin'");
  EXPECT_EQ(message_of({"admin", "gcp", {"x"}}), "No context matching 'admin'");
}

// Without a default, the message tells how to set one and names the provider when --provider is
// given. With one default in each of two providers the choice is ambiguous until --provider picks
// one.
TEST_F(AgentTest, ExecDefaultContexts) {
  EXPECT_EQ(message_of({std::nullopt, std::nullopt, {"x"}}),
            "No default context. Run: tvk use <provider> <profile> --default");
  EXPECT_EQ(message_of({std::nullopt, "aws", {"x"}}),
            "No default context for aws. Run: tvk use aws <profile> --default");
  core::write_default_context(dir(), kRead);
  EXPECT_EQ(resolved({std::nullopt, std::nullopt, {"x"}}, {}).id, "111/Read");
  core::write_default_context(dir(), kDev);
  EXPECT_EQ(message_of({std::nullopt, std::nullopt, {"x"}}),
            "Multiple default contexts set. Pass --provider or a profile to disambiguate.");
  EXPECT_EQ(resolved({std::nullopt, "gcp", {"x"}}, {}).id, "dev-proj");
}

// What the real plug-ins hand an agent, with the session and token it is built from.
class AgentExecPlan : public AgentTest {
protected:
  // Builds the real plug-in registry from a Config whose aws port is 4242, the port later seen in
  // the credentials URI, and asks the context's plug-in for its agent variables. The endpoint
  // token is always "agent-tok" and the session defaults to none. A failed result is rethrown with
  // its display text.
  plugin::CredentialEnv provider_env(const Context& context,
                                     std::optional<plugin::AuthTokens> session = std::nullopt) {
    core::Config config;
    config.providers["aws"].port = 4242;
    const auto plugin = cli::build_registry(config, dir()).get(context.provider_id);
    const plugin::AgentAccess access{.endpoint_token = [] { return std::string("agent-tok"); },
                                     .session = [&] { return session; }};
    auto made = plugin->agent_env(context, access);
    if (!made) {
      throw std::runtime_error(made.error().display());
    }
    return std::move(made).value();
  }
};

TEST_F(AgentExecPlan, AwsPointsAtTheEndpointWithTheAgentToken) {
  // The plug-in supplies the region twice and the credentials endpoint for the context id.
  // agent_exec_plan then appends the three VORN_VANTOR_CONTEXT variables: provider:name, id and
  // provider.
  const ExecEnvPlan plan = agent_exec_plan(kAdmin, provider_env(kAdmin));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(plan.set, (Pairs{{"AWS_REGION", "eu-west-1"},
                             {"AWS_DEFAULT_REGION", "eu-west-1"},
                             {"AWS_CONTAINER_CREDENTIALS_FULL_URI",
                              "http://localhost:4242/credentials/111/Admin"},
                             {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer agent-tok"},
                             {"VORN_VANTOR_CONTEXT", "aws:prod / Admin"},
                             {"VORN_VANTOR_CONTEXT_ID", "111/Admin"},
                             {"VORN_VANTOR_CONTEXT_PROVIDER", "aws"}}));
  // What SDKs would prefer over the endpoint is taken away.
  const auto child = child_environment(
      plan, {"AWS_PROFILE=admin", "AWS_ACCESS_KEY_ID=AKIA", "AWS_REGION=us-east-1", "KEEP=1"});
  // Inherited [AWS_PROFILE, AWS_ACCESS_KEY_ID, AWS_REGION, KEEP] becomes [AWS_REGION=eu-west-1,
  // KEEP=1, the rest of the plan]. A planned name that is already present is replaced where it
  // stands, the two credential variables are dropped, unrelated ones are kept, and the remaining
  // planned ones follow in plan order.
  EXPECT_EQ(child,
            (std::vector<std::string>{
                "AWS_REGION=eu-west-1", "KEEP=1", "AWS_DEFAULT_REGION=eu-west-1",
                "AWS_CONTAINER_CREDENTIALS_FULL_URI=http://localhost:4242/credentials/111/Admin",
                "AWS_CONTAINER_AUTHORIZATION_TOKEN=Bearer agent-tok",
                "VORN_VANTOR_CONTEXT=aws:prod / Admin", "VORN_VANTOR_CONTEXT_ID=111/Admin",
                "VORN_VANTOR_CONTEXT_PROVIDER=aws"}));
  // No region: no region variables.
  for (const auto& [name, value] : agent_exec_plan(kRead, provider_env(kRead)).set) {
    EXPECT_NE(name, "AWS_REGION");
    EXPECT_NE(name, "AWS_DEFAULT_REGION");
  }
}

TEST_F(AgentExecPlan, GoogleCloudGetsTheAccessTokenAndProject) {
  Context project = kDev;
  // The metadata project_id, not the context id, fills both project variables. gcp_agent_env is
  // given the token directly, so no session is involved.
  project.metadata["project_id"] = "real-id";
  const ExecEnvPlan plan =
      agent_exec_plan(project, providers::gcp::gcp_agent_env(project, "ya29.token"));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(plan.set, (Pairs{{"CLOUDSDK_AUTH_ACCESS_TOKEN", "ya29.token"},
                             {"GOOGLE_CLOUD_PROJECT", "real-id"},
                             {"CLOUDSDK_CORE_PROJECT", "real-id"},
                             {"VORN_VANTOR_CONTEXT", "gcp:dev-proj"},
                             {"VORN_VANTOR_CONTEXT_ID", "dev-proj"},
                             {"VORN_VANTOR_CONTEXT_PROVIDER", "gcp"}}));
  // Signed out: the plug-in says so before it runs gcloud.
  try {
    // provider_env passes no session, so the gcp plug-in fails and the helper rethrows its
    // message.
    provider_env(kDev);
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Not authenticated for GCP. Run: tvk login gcp");
  }
}

TEST(AgentListing, ApprovedCachedContextsWithRegionAndDangerMark) {
  // Only ids that are both approved and cached are listed: "gone/Old" has no cached context and
  // kDev is not approved. The "production" tag earns no mark, and when nothing qualifies only the
  // heading remains.
  EXPECT_EQ(approved_listing({kAdmin, kRead, kDev}, {"111/Admin", "111/Read", "gone/Old"}),
            "Contexts approved for agent access:\n"
            "  prod / Admin (eu-west-1) ⚠\n"
            "  prod / Read ()\n");
  EXPECT_EQ(approved_listing({kDev}, {"111/Admin"}), "Contexts approved for agent access:\n");
}

class AgentCommandTest : public AgentTest {
protected:
  // Runs the agent command against an empty registry and collects what it prints in err. In both
  // calls below, the first AllowArgs field asks for clearing.
  int run(AllowArgs allow, AllowPicker picker = {}) {
    CommandContext context{runtime, dir(), dir() / "config.toml", core::Config{},
                           plugin::PluginRegistry{}};
    return testing::run_async(
        run_agent(AgentArgs{allow}, context, AgentWorld{&err, std::move(picker)}));
  }
  // The registry is empty: the providers are the ones the tests cache for.
  util::Runtime runtime{1};
  std::ostringstream err;
};

TEST_F(AgentCommandTest, ClearAlsoWithListAndWithoutAFile) {
  // Clearing with no allow-list file still succeeds and prints the same message as clearing a
  // saved one; afterwards no file is left.
  EXPECT_EQ(run({true, true}), 0);
  core::save_agent_allowlist(dir(), {"111/Admin"});
  EXPECT_EQ(run({true, false}), 0);
  EXPECT_EQ(err.str(), "Cleared all agent access permissions\nCleared all agent access "
                       "permissions\n");
  EXPECT_FALSE(fs::exists(core::agent_allowlist_path(dir())));

  // Something that cannot be removed is reported, not announced as cleared.
  err.str("");
  // A file inside the allow-list path turns it into a non-empty directory, so removal fails: the
  // command throws and prints nothing.
  env.write_file(core::agent_allowlist_path(dir()) / "kept", "");
  EXPECT_THAT(
      [&] {
        run({true, false});
      },
      ::testing::ThrowsMessage<std::runtime_error>("Failed to clear agent access permissions"));
  EXPECT_EQ(err.str(), "");
}

TEST_F(AgentTest, AllowSavesTheSelectionIncludingUncachedIds) {
  // The saved selection holds "gone/Old", which has no cached context, yet it reaches the picker
  // and survives saving. The picker adds dev-proj, which gives three ids written as a sorted JSON
  // array.
  cache_all();
  core::save_agent_allowlist(dir(), {"gone/Old", "111/Read"});
  std::ostringstream err;
  std::vector<Context> shown;
  std::set<std::string> given;
  agent_allow(dir(), {"aws", "gcp"},
              AgentWorld{&err, [&](const std::vector<Context>& contexts,
                                   const std::set<std::string>& selection) {
                           shown = contexts;
                           given = selection;
                           auto chosen = selection;
                           chosen.insert("dev-proj");
                           return std::optional(chosen);
                         }});
  EXPECT_EQ(shown, (std::vector<Context>{kAdmin, kRead, kDev}));
  EXPECT_EQ(given, (std::set<std::string>{"111/Read", "gone/Old"}));
  EXPECT_EQ(err.str(), "Saved: 3 context(s) approved for agent access\n");
  EXPECT_EQ(testing::read_file(core::agent_allowlist_path(dir())),
            "[\n  \"111/Read\",\n  \"dev-proj\",\n  \"gone/Old\"\n]");
}

TEST_F(AgentTest, AllowCancelledLeavesTheFile) {
  cache_all();
  core::write_context_cache(dir(), "aws", {kAdmin});
  const std::string before = "[\"x\"]";
  fs::create_directories(dir());
  // The file is written compactly by hand, so an unchanged byte-for-byte file shows that
  // cancelling caused no rewrite.
  std::ofstream(core::agent_allowlist_path(dir())) << before;
  std::ostringstream err;
  agent_allow(dir(), {"aws"}, AgentWorld{&err, [](const auto&, const auto&) {
                                           return std::optional<std::set<std::string>>();
                                         }});
  EXPECT_EQ(err.str(), "Cancelled\n");
  EXPECT_EQ(testing::read_file(core::agent_allowlist_path(dir())), before);
}

TEST_F(AgentTest, AllowWithoutCachedContextsOpensNothing) {
  // An allow-list with no cached contexts must fail before the picker is opened.
  core::save_agent_allowlist(dir(), {"111/Admin"});
  bool opened = false;
  try {
    agent_allow(dir(), {"aws", "gcp"}, AgentWorld{nullptr, [&](const auto&, const auto&) {
                                                    opened = true;
                                                    return std::optional<std::set<std::string>>();
                                                  }});
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "No cached contexts. Run: tvk sync");
  }
  EXPECT_FALSE(opened);
}

} // namespace
} // namespace vantor::cli
