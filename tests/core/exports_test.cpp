/*
 * Checks the text that switching context writes for the shell. It covers the label and token of a
 * segment, parsing, replacing and removing tokens in the VORN_VANTOR_SEGMENTS list, and
 * shell_escape for double-quoted values. It also compares the complete lines that use_export_lines
 * and print_use_exports produce for aws, gcp and an unknown provider. inputs_for builds the inputs
 * the way the aws and gcp plug-ins compute them. The tests in the second namespace block set the
 * process environment through ScopedEnv, because read_segments_env, clear_provider_segment and
 * print_use_exports read the list from there.
 */
#include "cli/provider_registry.hpp"
#include "core/config.hpp"
#include "core/exports.hpp"
#include "core/state_files.hpp"
#include "providers/aws/endpoint.hpp"
#include "providers/gcp/credentials.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>

namespace vantor::core {
namespace {

using plugin::Context;

// The fixed id contains a slash; the URI tests show it kept as it is. An empty region is used to
// show that the region lines are left out.
Context aws_context(std::string display_name, std::string region = "eu-west-1",
                    std::vector<std::string> tags = {}) {
  Context c;
  c.provider_id = "aws";
  c.id = "123456789012/Admin";
  c.display_name = std::move(display_name);
  c.tags = std::move(tags);
  c.region = std::move(region);
  return c;
}

// The display name has a space so that the expected tokens show its label, "My-Project".
Context gcp_context(std::string id, std::map<std::string, std::string> metadata = {}) {
  Context c;
  c.provider_id = "gcp";
  c.id = std::move(id);
  c.display_name = "My Project";
  c.metadata = std::move(metadata);
  return c;
}

TEST(SegmentLabel, ReplacesEveryOtherCharacterByOneDash) {
  struct Case {
    std::string name;
    std::string label;
  };
  // There is one dash per character, not per byte. In "Zürich ☃" the two-byte "ü", the space and
  // the snowman each become one dash, giving "Z-rich--". Each invalid byte of "bad\xff\xfe" also
  // counts as one character.
  const std::vector<Case> cases{
      {"Team Account (EU)", "Team-Account--EU-"},
      {"prod-01.acme/eu_west", "prod-01.acme/eu_west"},
      {"Zürich ☃", "Z-rich--"},
      {"a:b$c`d\"e\\f\ng", "a-b-c-d-e-f-g"},
      {"bad\xff\xfe", "bad--"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(segment_label(c.name), c.label) << c.name;
  }
}

TEST(SegmentToken, ColourAndFlag) {
  struct Case {
    Context context;
    Override flag;
    std::string text;
  };
  Context dangerous_gcp = gcp_context("p1");
  dangerous_gcp.tags = {"dangerous"};
  testing::TestEnv env;
  const auto registry = cli::build_registry(parse_config(""), env.config_dir());
  // The "dangerous" tag turns the colour red for either provider, and "production" alone leaves
  // the provider's colour. The last field is 1 for Override::Yes and 0 for Override::No.
  const std::vector<Case> cases{
      {aws_context("Dev"), Override::No, "aws:Dev:green:0"},
      {aws_context("Prod", "", {"production", "dangerous"}), Override::Yes, "aws:Prod:red:1"},
      {aws_context("Prod", "", {"production"}), Override::Yes, "aws:Prod:green:1"},
      {gcp_context("p1"), Override::No, "gcp:My-Project:blue:0"},
      {dangerous_gcp, Override::No, "gcp:My-Project:red:0"},
  };
  for (const auto& c : cases) {
    // The colour comes from the provider in a registry built from an empty configuration: green
    // for aws, blue for gcp.
    const auto provider = registry.get(c.context.provider_id);
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(format_segment_token(segment_token(c.context, provider->segment_color(), c.flag)),
              c.text);
  }
}

TEST(Segments, ParseSplitsAtUnicodeWhiteSpace) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // U+3000, the ideographic space, splits like a tab or a newline. Each pair is the text before
  // the first ":" and the whole token. "plain" has no colon, so it is its own key, and ":x" has an
  // empty key.
  EXPECT_EQ(parse_segments(" aws:a:green:1\t\n gcp:b:blue:0\u3000plain  "),
            (Pairs{{"aws", "aws:a:green:1"}, {"gcp", "gcp:b:blue:0"}, {"plain", "plain"}}));
  EXPECT_EQ(parse_segments(""), Pairs{});
  EXPECT_EQ(parse_segments(":x"), (Pairs{{"", ":x"}}));
}

TEST(Segments, ReplaceKeepsOrderAndAppendsNewProviders) {
  const SegmentToken aws_new{"aws", "new", "green", Override::Yes};
  EXPECT_EQ(replace_segment("aws:old:green:1 gcp:proj:blue:0", aws_new),
            "aws:new:green:1 gcp:proj:blue:0");
  EXPECT_EQ(replace_segment("gcp:proj:blue:0", aws_new), "gcp:proj:blue:0 aws:new:green:1");
  // An empty list gives just the token, with no leading space. The last case also shows that a run
  // of spaces comes out as one.
  EXPECT_EQ(replace_segment("", aws_new), "aws:new:green:1");
  // Every token of the provider is replaced, also a duplicate.
  EXPECT_EQ(replace_segment("aws:a:red:0  x aws:b:red:0", aws_new),
            "aws:new:green:1 x aws:new:green:1");
}

TEST(Segments, RemoveDropsOnlyThatProvider) {
  EXPECT_EQ(remove_segment("aws:a:green:1 gcp:b:blue:0", "aws"), "gcp:b:blue:0");
  EXPECT_EQ(remove_segment("aws:a:green:1", "aws"), "");
  // Only an exact provider key is removed: "awsx" is kept even though it starts with "aws".
  EXPECT_EQ(remove_segment("awsx:a:green:1", "aws"), "awsx:a:green:1");
}

TEST(ShellEscape, EscapesWhatChangesDoubleQuotedText) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Backslash, double quote, "$" and backtick get a backslash. A newline and a single quote are
  // literal inside double quotes, so they stay as they are.
  const std::vector<Case> cases{
      {"plain-text_1.2/3", "plain-text_1.2/3"},
      {R"(a\b)", R"(a\\b)"},
      {R"(say "hi")", R"(say \"hi\")"},
      {"$HOME $(id) `id`", R"(\$HOME \$(id) \`id\`)"},
      {R"(\$)", R"(\\\$)"},
      // "!" stays: bash keeps a backslash before it inside double quotes.
      {"wow!", "wow!"},
      {"two\nlines 'q'", "two\nlines 'q'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_escape(c.in), c.out) << c.in;
  }
}

// The inputs of a switch as the real plug-ins give them.
ExportInputs inputs_for(const Context& context, std::string segments, std::uint16_t port,
                        const std::string& token) {
  // Port and token are only used for aws; a provider other than aws or gcp gets no variables
  // beyond the segment list.
  if (context.provider_id == "aws") {
    return {std::move(segments), "green", providers::aws::aws_context_env(context, token, port)};
  }
  if (context.provider_id == "gcp") {
    return {std::move(segments), "blue", providers::gcp::gcp_context_env(context)};
  }
  return {std::move(segments), "green", {}};
}

TEST(UseExports, LinesPerProvider) {
  struct Case {
    std::string what;
    Context context;
    std::string lines;
  };
  Context other = aws_context("X");
  other.provider_id = "azure";
  // The old gcp token stays first and the new one is appended. Without a region, both region lines
  // are left out. The gcp project comes from metadata project_id, or from the id when there is
  // none. "azure" gets only the segment line.
  const std::vector<Case> cases{
      {"aws dangerous with region", aws_context("Prod", "us-east-1", {"dangerous"}),
       "export VORN_VANTOR_SEGMENTS=\"gcp:proj:blue:0 aws:Prod:red:1\"\n"
       "export AWS_REGION=\"us-east-1\"\n"
       "export AWS_DEFAULT_REGION=\"us-east-1\"\n"
       "export AWS_CONTAINER_CREDENTIALS_FULL_URI=\"http://localhost:9911/credentials/"
       "123456789012/Admin\"\n"
       "export AWS_CONTAINER_AUTHORIZATION_TOKEN=\"Bearer tok123\"\n"},
      {"aws without region", aws_context("Dev", ""),
       "export VORN_VANTOR_SEGMENTS=\"gcp:proj:blue:0 aws:Dev:green:1\"\n"
       "export AWS_CONTAINER_CREDENTIALS_FULL_URI=\"http://localhost:9911/credentials/"
       "123456789012/Admin\"\n"
       "export AWS_CONTAINER_AUTHORIZATION_TOKEN=\"Bearer tok123\"\n"},
      {"gcp project from metadata", gcp_context("id-1", {{"project_id", "proj-a"}}),
       "export VORN_VANTOR_SEGMENTS=\"gcp:My-Project:blue:1\"\n"
       "export GOOGLE_CLOUD_PROJECT=\"proj-a\"\n"
       "export CLOUDSDK_CORE_PROJECT=\"proj-a\"\n"},
      {"gcp project from id", gcp_context("id-1"),
       "export VORN_VANTOR_SEGMENTS=\"gcp:My-Project:blue:1\"\n"
       "export GOOGLE_CLOUD_PROJECT=\"id-1\"\n"
       "export CLOUDSDK_CORE_PROJECT=\"id-1\"\n"},
      {"other provider", other,
       "export VORN_VANTOR_SEGMENTS=\"gcp:proj:blue:0 azure:X:green:1\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(use_export_lines(c.context, inputs_for(c.context, "gcp:proj:blue:0", 9911, "tok123"),
                               Override::Yes),
              c.lines)
        << c.what;
  }
}

TEST(UseExports, PortAndHostileValuesAreWrittenEscaped) {
  // "$" in the region is escaped in both region lines. In the URI the id is percent-encoded
  // instead: the double quote becomes %22, the backtick %60, and the slash stays. Override::No
  // gives flag 0, and the empty list gives just the new token.
  Context c = aws_context("Dev", "eu-$(reboot)");
  c.id = "1/Role\"`x`";
  EXPECT_EQ(use_export_lines(c, inputs_for(c, "", 9000, "t"), Override::No),
            "export VORN_VANTOR_SEGMENTS=\"aws:Dev:green:0\"\n"
            "export AWS_REGION=\"eu-\\$(reboot)\"\n"
            "export AWS_DEFAULT_REGION=\"eu-\\$(reboot)\"\n"
            "export AWS_CONTAINER_CREDENTIALS_FULL_URI=\"http://localhost:9000/credentials/"
            "1/Role%22%60x%60\"\n"
            "export AWS_CONTAINER_AUTHORIZATION_TOKEN=\"Bearer t\"\n");
}

} // namespace
} // namespace vantor::core

namespace vantor::core {
namespace {

using testing::ScopedEnv;

// The segment list comes from the environment, the port from the configuration, and the token from
// the session token file created in the config directory. The token must be the same one.
TEST(PrintUseExports, UsesConfiguredPortSessionTokenAndShellSegments) {
  testing::TestEnv test_env;
  ScopedEnv env;
  env.set("VORN_VANTOR_SEGMENTS", "aws:old:green:0 gcp:p:blue:0");
  const std::string token = load_or_create_session_token(test_env.config_dir());
  ASSERT_FALSE(token.empty());

  Config config;
  config.providers["aws"].port = 9000;
  std::ostringstream out;
  print_use_exports(aws_context("New", ""),
                    *cli::build_registry(config, test_env.config_dir()).get("aws"), Override::No,
                    out);
  EXPECT_EQ(out.str(), "export VORN_VANTOR_SEGMENTS=\"aws:New:green:0 gcp:p:blue:0\"\n"
                       "export AWS_CONTAINER_CREDENTIALS_FULL_URI=\"http://localhost:9000/"
                       "credentials/123456789012/Admin\"\n"
                       "export AWS_CONTAINER_AUTHORIZATION_TOKEN=\"Bearer " +
                           token + "\"\n");

  std::ostringstream default_port;
  print_use_exports(aws_context("New", ""),
                    *cli::build_registry(Config{}, test_env.config_dir()).get("aws"), Override::No,
                    default_port);
  // Without a configured port the URI uses 9911.
  EXPECT_NE(default_port.str().find("http://localhost:9911/credentials/"), std::string::npos);
}

TEST(Segments, ReadEnvRejectsInvalidUtf8) {
  ScopedEnv env;
  env.set("VORN_VANTOR_SEGMENTS", "aws:x:green:0");
  EXPECT_EQ(read_segments_env(), "aws:x:green:0");
  // A value that is not valid UTF-8 is read like an unset variable, as an empty list.
  env.set("VORN_VANTOR_SEGMENTS", "aws:\xff:green:0");
  EXPECT_EQ(read_segments_env(), "");
  env.unset("VORN_VANTOR_SEGMENTS");
  EXPECT_EQ(read_segments_env(), "");
}

TEST(ClearProviderSegment, WritesTheListWithoutTheProvider) {
  ScopedEnv env;
  struct Case {
    std::optional<std::string> segments;
    std::string line;
  };
  // Removing the last token, or having no variable at all, still writes an empty export rather
  // than nothing.
  const std::vector<Case> cases{
      {"aws:a:green:1 gcp:b:blue:0", "export VORN_VANTOR_SEGMENTS=\"gcp:b:blue:0\"\n"},
      {"aws:a:green:1", "export VORN_VANTOR_SEGMENTS=\"\"\n"},
      {std::nullopt, "export VORN_VANTOR_SEGMENTS=\"\"\n"},
  };
  for (const auto& c : cases) {
    if (c.segments) {
      env.set("VORN_VANTOR_SEGMENTS", *c.segments);
    } else {
      env.unset("VORN_VANTOR_SEGMENTS");
    }
    std::ostringstream out;
    clear_provider_segment("aws", out);
    EXPECT_EQ(out.str(), c.line);
  }
}

} // namespace
} // namespace vantor::core
