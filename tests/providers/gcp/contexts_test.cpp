/*
 * Exercises the GCP context helpers. gcp_contexts_from_projects turns each project into a plugin
 * Context, and apply_gcp_profiles edits contexts in place using the first profile whose project_id
 * selector matches. mark_dangerous_gcp_contexts tags contexts whose id or display name looks like
 * production.
 */
#include "providers/gcp/contexts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantor::providers::gcp {
namespace {

using plugin::Context;
using Strings = std::vector<std::string>;

// Contexts keep the projects' order, and their searchable fields are id then display name.
// Metadata holds id, number and name plus one label:<key> entry per label, and the given region is
// attached to every context.
TEST(GcpContexts, OneContextPerProjectInOrder) {
  const std::vector<Project> projects = {
      {"shop-1", "Shop", "123", {{"env", "dev"}, {"team", "web"}}},
      {"bare", "", "", {}},
  };
  const auto contexts = gcp_contexts_from_projects(projects, "europe-west1");
  ASSERT_EQ(contexts.size(), 2U);
  EXPECT_EQ(contexts[0], (Context{"gcp",
                                  "shop-1",
                                  "Shop",
                                  {"shop-1", "Shop"},
                                  {},
                                  {{"project_id", "shop-1"},
                                   {"project_number", "123"},
                                   {"project_name", "Shop"},
                                   {"label:env", "dev"},
                                   {"label:team", "web"}},
                                  "europe-west1"}));
  // No name: the id stands in; no number: no entry.
  EXPECT_EQ(contexts[1], (Context{"gcp",
                                  "bare",
                                  "bare",
                                  {"bare", "bare"},
                                  {},
                                  {{"project_id", "bare"}, {"project_name", "bare"}},
                                  "europe-west1"}));
}

// A profile that selects by project_id only, with no other settings.
core::ProfileConfig profile_for(const std::string& project) {
  core::ProfileConfig profile;
  profile.selectors.insert_or_assign("project_id", project);
  return profile;
}

// A context for one project named Name in us-central1, the region the edge cases expect to stay
// unchanged.
Context context_for(const std::string& project) {
  return gcp_contexts_from_projects({{project, "Name", "", {}}}, "us-central1").at(0);
}

// Only the first matching profile applies. Its alias goes into metadata and the searchable fields,
// its tags replace the old ones, confirm appends dangerous, and its color and region override. The
// later profile for p1 is ignored, and p2 matches nothing.
TEST(GcpProfiles, FirstMatchingProfileOverrides) {
  core::ProfileConfig full = profile_for("p1");
  full.alias = "main";
  full.tags = {"team"};
  full.color = "green";
  full.region = "asia-east1";
  full.confirm = true;
  core::ProfileConfig later = profile_for("p1");
  later.alias = "ignored";

  std::vector<Context> contexts = {context_for("p1"), context_for("p2")};
  contexts[0].tags = {"old"};
  const Context untouched = contexts[1];
  apply_gcp_profiles(contexts, {full, later});

  EXPECT_EQ(contexts[0].metadata.at("alias"), "main");
  EXPECT_EQ(contexts[0].searchable_fields, (Strings{"p1", "Name", "main"}));
  EXPECT_EQ(contexts[0].tags, (Strings{"team", "dangerous"}));
  EXPECT_EQ(contexts[0].metadata.at("color"), "green");
  EXPECT_EQ(contexts[0].region, "asia-east1");
  EXPECT_EQ(contexts[1], untouched);
}

TEST(GcpProfiles, EdgeCases) {
  struct Case {
    const char* name;
    core::ProfileConfig profile;
    Strings tags; // of the context after the overrides
    bool has_alias;
  };
  core::ProfileConfig bare = profile_for("p1");
  // Confirm appends dangerous even when the profile's tags already hold it, so the tag appears
  // twice.
  core::ProfileConfig confirm_twice = profile_for("p1");
  confirm_twice.tags = {"dangerous"};
  confirm_twice.confirm = true;
  // The selector holds a number, not a string.
  core::ProfileConfig number_selector;
  number_selector.selectors.insert_or_assign("project_id", 7);
  number_selector.alias = "seven";
  core::ProfileConfig other = profile_for("p9");
  other.alias = "nine";

  const Case cases[] = {
      // A match replaces the tags even when the profile lists none.
      {"bare", bare, {}, false},
      {"confirm keeps both", confirm_twice, {"dangerous", "dangerous"}, false},
      // A selector that is not a string is the empty text: no match for a project.
      {"number selector", number_selector, {"old"}, false},
      {"other project", other, {"old"}, false},
  };
  for (const auto& c : cases) {
    std::vector<Context> contexts = {context_for("p1")};
    contexts[0].tags = {"old"};
    apply_gcp_profiles(contexts, {c.profile});
    EXPECT_EQ(contexts[0].tags, c.tags) << c.name;
    EXPECT_EQ(contexts[0].metadata.count("alias"), c.has_alias ? 1U : 0U) << c.name;
    EXPECT_EQ(contexts[0].region, "us-central1") << c.name;
  }
}

// The check reads the id and display name whatever their case, as "PRODUCTION" and "Live Demo"
// show.
TEST(GcpDangerous, TagsProductionLookingContextsOnce) {
  struct Case {
    std::string id;
    std::string display_name;
    bool dangerous;
  };
  const Case cases[] = {
      {"demo-1", "Live Demo", true},     {"shop-prd-1", "Shop", true},  {"x", "PRODUCTION", true},
      {"analytics", "Analytics", false}, {"dev-sandbox", "Dev", false},
  };
  std::vector<Context> contexts;
  for (const auto& c : cases) {
    Context context;
    context.provider_id = "aws"; // the provider is not looked at
    context.id = c.id;
    context.display_name = c.display_name;
    contexts.push_back(context);
  }
  // The second run checks that a context already tagged dangerous is not tagged again.
  mark_dangerous_gcp_contexts(contexts);
  mark_dangerous_gcp_contexts(contexts);
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    EXPECT_EQ(contexts[i].tags, cases[i].dangerous ? Strings{"dangerous"} : Strings{})
        << cases[i].id;
  }
}

} // namespace
} // namespace vantor::providers::gcp
