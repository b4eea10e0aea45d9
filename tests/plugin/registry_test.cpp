/*
 * Tests PluginRegistry's checks at registration and its lookups, using FakePlugin, whose answers
 * to the contract questions are fields that a test sets through fake's setup callback.
 * registration_error registers one plugin and returns the RegistrationError message or
 * "(registered)". Each case then checks whether the registry holds the plugin, which it must
 * exactly when the plugin was accepted. Every operation coroutine answers ProviderError::other and
 * none is awaited here.
 */
#include "plugin/registry.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vantor::plugin {
namespace {

using namespace std::chrono_literals;

// A plug-in whose contract answers are set by the test; the operations are never called.
class FakePlugin : public ProviderPlugin {
public:
  std::uint32_t version = 1;
  std::string plugin_id = "fake";
  bool endpoint = false;
  EnvVars env;
  // The fields are check_interval, refresh_buffer and credential_ttl, in that order, as the brace
  // lists in the cases and their messages show.
  ProviderTimings plugin_timings;

  std::uint32_t contract_version() const override { return version; }
  std::string_view id() const override { return plugin_id; }
  std::string_view display_name() const override { return "Fake"; }
  Async<AuthTokens> login(const ProviderConfig&) const override { co_return unused(); }
  Async<AuthTokens> refresh_tokens(const AuthTokens&) const override { co_return unused(); }
  Async<std::vector<Context>> list_contexts(const AuthTokens&) const override {
    co_return unused();
  }
  Async<ContextCredentials> get_credentials(const AuthTokens&, const Context&) const override {
    co_return unused();
  }
  bool has_credential_endpoint() const override { return endpoint; }
  EndpointSpec endpoint_spec() const override { return {}; }
  // Records the port it is asked for, so a test can see what the registry passed, and returns
  // whatever env the test set.
  EnvVars shell_env(std::uint16_t port) const override {
    seen_port = port;
    return env;
  }
  PromptSegment prompt_segment(const Context&) const override { return {}; }
  Result<std::string> console_url(const Context&, const ContextCredentials&) const override {
    return unused();
  }
  ProviderTimings timings() const override { return plugin_timings; }

  // It is mutable because shell_env is const. The value -1 means shell_env was never called.
  mutable int seen_port = -1;

private:
  static ProviderError unused() { return ProviderError::other("not used"); }
};

// Without a setup callback, the plugin keeps its defaults: contract v1, id "fake", no endpoint and
// default timings.
std::shared_ptr<FakePlugin> fake(std::function<void(FakePlugin&)> setup = {}) {
  auto plugin = std::make_shared<FakePlugin>();
  if (setup) {
    setup(*plugin);
  }
  return plugin;
}

// Only RegistrationError is caught. Any other exception propagates and fails the test.
std::string registration_error(PluginRegistry& registry, PluginHandle plugin) {
  try {
    registry.register_provider(std::move(plugin));
  } catch (const RegistrationError& e) {
    return e.what();
  }
  return "(registered)";
}

TEST(PluginRegistry, RegistrationChecks) {
  struct Case {
    const char* name;
    std::function<void(FakePlugin&)> setup;
    const char* message;
  };
  // Checks run in a fixed order and the first failure is reported: contract version, then the id
  // pattern, then shell_env for endpoints, then timings. So v2 with "Bad.Id" names the version,
  // and a zero refresh_buffer is reported before a zero credential_ttl. Negative intervals get the
  // non-zero message. Durations print in their own units, such as 1.5s and 250µs.
  const Case cases[] = {
      {"defaults", {}, "(registered)"},
      {"32-byte id", [](auto& p) { p.plugin_id = std::string(32, 'a'); }, "(registered)"},
      {"id with digits, _ and -", [](auto& p) { p.plugin_id = "a0_-z"; }, "(registered)"},
      {"contract v2 before a bad id",
       [](auto& p) {
         p.version = 2;
         p.plugin_id = "Bad.Id";
       },
       "Plugin 'Bad.Id' requires contract v2, core supports v1. Update the plugin or core."},
      {"contract v0", [](auto& p) { p.version = 0; },
       "Plugin 'fake' requires contract v0, core supports v1. Update the plugin or core."},
      {"empty id", [](auto& p) { p.plugin_id = ""; },
       "Plugin ID '' is invalid. Must match ^[a-z][a-z0-9_-]{0,31}$"},
      {"33-byte id", [](auto& p) { p.plugin_id = std::string(33, 'a'); },
       "Plugin ID 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa' is invalid. Must match "
       "^[a-z][a-z0-9_-]{0,31}$"},
      {"leading digit", [](auto& p) { p.plugin_id = "1aws"; },
       "Plugin ID '1aws' is invalid. Must match ^[a-z][a-z0-9_-]{0,31}$"},
      {"upper case", [](auto& p) { p.plugin_id = "Aws"; },
       "Plugin ID 'Aws' is invalid. Must match ^[a-z][a-z0-9_-]{0,31}$"},
      {"dot", [](auto& p) { p.plugin_id = "a.b"; },
       "Plugin ID 'a.b' is invalid. Must match ^[a-z][a-z0-9_-]{0,31}$"},
      {"endpoint without shell_env", [](auto& p) { p.endpoint = true; },
       "Plugin 'fake': shell_env() returned empty vec"},
      {"endpoint with shell_env",
       [](auto& p) {
         p.endpoint = true;
         p.env = {{"X", "1"}};
       },
       "(registered)"},
      {"zero check_interval", [](auto& p) { p.plugin_timings.check_interval = 0s; },
       "Plugin 'fake': check_interval must be non-zero"},
      {"negative check_interval", [](auto& p) { p.plugin_timings.check_interval = -1s; },
       "Plugin 'fake': check_interval must be non-zero"},
      {"zero refresh_buffer before zero ttl",
       [](auto& p) {
         p.plugin_timings = {60s, 0s, 0s};
       },
       "Plugin 'fake': refresh_buffer must be non-zero"},
      {"zero credential_ttl", [](auto& p) { p.plugin_timings.credential_ttl = 0s; },
       "Plugin 'fake': credential_ttl must be non-zero"},
      {"1 ns is non-zero",
       [](auto& p) {
         p.plugin_timings = {1ns, 1ns, 2ns};
       },
       "(registered)"},
      {"buffer equal to ttl",
       [](auto& p) {
         p.plugin_timings = {60s, 300s, 300s};
       },
       "Plugin 'fake': refresh_buffer (300s) must be less than credential_ttl (300s)"},
      {"buffer above ttl",
       [](auto& p) {
         p.plugin_timings = {60s, 1500ms, 250us};
       },
       "Plugin 'fake': refresh_buffer (1.5s) must be less than credential_ttl (250µs)"},
      {"buffer just below ttl",
       [](auto& p) {
         p.plugin_timings = {60s, 299500ms, 300s};
       },
       "(registered)"},
  };
  // A fresh registry for each case means the size check counts only this case's plugin.
  for (const auto& c : cases) {
    PluginRegistry registry;
    auto plugin = fake(c.setup);
    EXPECT_EQ(registration_error(registry, plugin), c.message) << c.name;
    const bool registered = std::string_view(c.message) == "(registered)";
    // On rejection, get finds nothing and the id list stays empty, so a failed registration leaves
    // no entry.
    EXPECT_EQ(registry.get(plugin->plugin_id) == plugin, registered) << c.name;
    EXPECT_EQ(registry.sorted_provider_ids().size(), registered ? 1u : 0u) << c.name;
  }
}

TEST(PluginRegistry, ShellEnvIsAskedForTheProvidersOwnPort) {
  PluginRegistry registry;
  auto plugin = fake([](auto& p) {
    p.endpoint = true;
    p.env = {{"X", "1"}};
  });
  registry.register_provider(plugin);
  // The registry calls shell_env while registering, and calls it with port 0.
  EXPECT_EQ(plugin->seen_port, 0);
}

TEST(PluginRegistry, DuplicateKeepsTheFirst) {
  PluginRegistry registry;
  auto first = fake([](auto& p) { p.plugin_id = "aws"; });
  auto second = fake([](auto& p) { p.plugin_id = "aws"; });
  registry.register_provider(first);
  EXPECT_EQ(registration_error(registry, second), "Plugin 'aws' is already registered");
  EXPECT_EQ(registry.get("aws"), first);
  // A use_count of 1 shows the rejected duplicate kept no reference; the test's own handle is the
  // only one.
  EXPECT_EQ(second.use_count(), 1);
}

TEST(PluginRegistry, LookupAndSortedViews) {
  PluginRegistry registry;
  EXPECT_TRUE(registry.sorted_provider_ids().empty());
  EXPECT_TRUE(registry.sorted_providers().empty());
  std::map<std::string, PluginHandle> added;
  // Registered out of order. Ids come back sorted by byte value, so '-' (0x2d) comes before '_'
  // (0x5f), and both a-b and a_b come before aws.
  for (const char* id : {"gcp", "aws", "a-b", "a_b", "azure"}) {
    auto plugin = fake([&](auto& p) { p.plugin_id = id; });
    registry.register_provider(plugin);
    added[id] = plugin;
  }
  EXPECT_EQ(registry.sorted_provider_ids(),
            (std::vector<std::string>{"a-b", "a_b", "aws", "azure", "gcp"}));
  const auto providers = registry.sorted_providers();
  ASSERT_EQ(providers.size(), 5u);
  for (const auto& [id, handle] : providers) {
    EXPECT_EQ(handle, added[id]);
  }
  EXPECT_EQ(providers.front().first, "a-b");
  EXPECT_EQ(registry.get("aws"), added["aws"]);
  // Lookup is exact: there is no case folding and no prefix match, and the empty id finds nothing.
  EXPECT_EQ(registry.get("AWS"), nullptr);
  EXPECT_EQ(registry.get("aw"), nullptr);
  EXPECT_EQ(registry.get(""), nullptr);
}

} // namespace
} // namespace vantor::plugin
