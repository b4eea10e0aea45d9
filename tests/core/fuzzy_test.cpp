#include "core/fuzzy.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vantor::core {
namespace {

using plugin::Context;

Context ctx(std::string provider, std::string id, std::string name = "x",
            std::vector<std::string> tags = {}) {
  Context c;
  c.provider_id = std::move(provider);
  c.id = std::move(id);
  c.display_name = std::move(name);
  c.tags = std::move(tags);
  return c;
}

// Score of one context whose display name is `candidate` (the id never matches).
std::uint32_t score(const std::string& pattern, const std::string& candidate) {
  auto result = fuzzy_match(pattern, {ctx("aws", "#", candidate)});
  return result.empty() ? 0 : result.front().score;
}

TEST(FuzzyMatch, Scores) {
  struct Case {
    const char* pattern;
    const char* candidate;
    std::uint32_t score;
  };
  const Case cases[] = {
      {"prod", "PROD", 1000},
      {"prod", "Production", 540},
      {"prod", "my-prod", 247},         // substring at byte 3: 250 - 15 + 12
      {"prod", "xxxxxxxxxxxprod", 212}, // at byte 11: 200 + 12
      {"prod", "pxrxoxd", 132},         // 0 + 400/7 + 50 + 25
      {"prod", "prxod", 185},           // 30 + 80 + 50 + 25
      {"prod", "dorp", 0},
      {"abcdef", "abcdexf", 199},  // 220 before the cap
      {"PrOd", "production", 540}, // the pattern is lower-cased too
      {"ÉTÉ", "été", 1000},        // Unicode lower-casing
      // Prefix counts bytes: "é" is two, so P = 2.
      {"é", "éa", 520},
      // Subsequence counts characters: C = 2, matches at characters 0 and 2.
      {"éb", "éxb", 25 + 200 / 3 + 50},
      {":prod", "x:prod", 250 - 5 + 15},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(score(c.pattern, c.candidate), c.score) << c.pattern << " / " << c.candidate;
  }
}

TEST(FuzzyMatch, CandidatesAndExactWins) {
  Context c = ctx("aws", "123/Admin", "Sandbox");
  c.searchable_fields = {"sbx"};
  c.tags = {"dangerous"};
  c.metadata = {{"account_name", "playground"}};
  c.region = "prod-region";
  const auto hits = [&](const char* pattern) {
    auto r = fuzzy_match(pattern, {c});
    return r.empty() ? 0u : r.front().score;
  };
  EXPECT_EQ(hits("sbx"), 1000u);
  EXPECT_EQ(hits("danger"), 560u);
  EXPECT_EQ(hits("playground"), 1000u);
  EXPECT_EQ(hits("account_name"), 0u); // metadata keys are not candidates
  EXPECT_EQ(hits("prod-region"), 0u);  // nor is the region
  EXPECT_EQ(hits("aws"), 0u);          // nor the provider

  // A long pattern's prefix scores above 1000, yet an exact candidate gives exactly 1000.
  const std::string long_pattern(51, 'a');
  EXPECT_EQ(score(long_pattern, long_pattern + "b"), 1010u);
  Context both = ctx("aws", long_pattern + "b", long_pattern);
  EXPECT_EQ(fuzzy_match(long_pattern, {both}).front().score, 1000u);
}

TEST(FuzzyMatch, ProviderPrefixAndOrder) {
  const std::vector<Context> all = {ctx("gcp", "prod-1"), ctx("aws", "my-prod"), ctx("aws", "prod"),
                                    ctx("aws", "other"), ctx("aws", "x-prod")};
  auto ids = [](const std::vector<ScoredContext>& r) {
    std::vector<std::string> out;
    for (const auto& s : r) {
      out.push_back(s.context.id + "=" + std::to_string(s.score));
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(fuzzy_match("aws:prod", all)), (V{"prod=1000", "x-prod=252", "my-prod=247"}));
  EXPECT_EQ(ids(fuzzy_match("prod", all)),
            (V{"prod=1000", "prod-1=540", "x-prod=252", "my-prod=247"}));
  EXPECT_EQ(ids(fuzzy_match("aws:", all)), (V{"my-prod=0", "prod=0", "other=0", "x-prod=0"}));
  EXPECT_EQ(ids(fuzzy_match("", all)).size(), 5u);
  // Upper case before ":" is no filter: the whole text is matched.
  EXPECT_EQ(ids(fuzzy_match("AWS:prod", {ctx("aws", "aws:production")})),
            (V{"aws:production=580"}));
  EXPECT_TRUE(fuzzy_match("AWS:prod", all).empty());
  EXPECT_TRUE(fuzzy_match(":prod", all).empty());
  // Equal scores keep input order.
  EXPECT_EQ(ids(fuzzy_match("a", {ctx("aws", "ab"), ctx("aws", "ac"), ctx("aws", "ad")})),
            (V{"ab=510", "ac=510", "ad=510"}));
}

TEST(ProviderPrefix, OnlyLowerCaseLettersBeforeTheFirstColon) {
  struct Case {
    std::string pattern;
    ProviderPattern split;
  };
  const std::vector<Case> cases{
      {"aws:prod", {"aws", "prod"}},
      {"aws:a:b", {"aws", "a:b"}},
      {"gcp:", {"gcp", ""}},
      {"AWS:prod", {std::nullopt, "AWS:prod"}},
      {":prod", {std::nullopt, ":prod"}},
      {"a-b:x", {std::nullopt, "a-b:x"}},
      {"prod", {std::nullopt, "prod"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_provider_prefix(c.pattern), c.split) << c.pattern;
  }
  // A pattern already split is matched whole: "b:x" after "aws:" is no second prefix.
  const std::vector<Context> contexts = {ctx("aws", "b:x-1"), ctx("b", "x")};
  const auto hits = fuzzy_match(split_provider_prefix("aws:b:x"), contexts);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits.front().context.id, "b:x-1");
}

// The index answers every pattern as fuzzy_match does, whatever was typed before it: the
// sequences extend, shorten and change patterns where narrowing the last hits would go wrong.
TEST(FuzzyIndex, MatchesAsTheMatcherWhateverCameBefore) {
  Context rich = ctx("aws", "123/Admin", "Payments");
  rich.searchable_fields = {"pay-eu"};
  rich.tags = {"dangerous"};
  rich.metadata = {{"account_name", "awsome"}, {"role_name", "Admin"}};
  const std::vector<Context> contexts = {
      ctx("aws", "1/A", "alpha"),     ctx("gcp", "p-1", "alpha-gcp"),
      ctx("aws", "2/B", "ALPINE"),    ctx("aws", "3/C", "plain"),
      rich,                           ctx("aws", "4/D", "ας"),
      ctx("aws", "5/E", "ασα"),       ctx("gcp", "aws-like", "x"),
      ctx("aws", "6/F", "été-alpes"), ctx("aws", "7/G", "Σ"),
  };
  const std::vector<std::vector<std::string>> sequences = {
      // Typed one key at a time, erased, typed again.
      {"a", "al", "alp", "alph", "alpha", "alph", "alp", "al", "a", ""},
      // "aws" matches its text; "aws:" then keeps every aws context, also those without it.
      {"a", "aw", "aws", "aws:", "aws:p", "aws:pa", "aws:p", "aws:", "aws"},
      // Upper case before ":" is no provider: the whole text is matched.
      {"A", "AW", "AWS", "AWS:", "AWS:p"},
      {"gcp:", "gcp:a", "gcp:al", "g", "gc", "gcp", "gcp:"},
      // "ΑΣ" lowers to "ας" (a final sigma), "ΑΣΑ" to "ασα": not an extension.
      {"Α", "ΑΣ", "ΑΣΑ", "ΑΣ", "Σ", "ΣΑ"},
      {"é", "ét", "été", "ÉTÉ", "été-", "x", "xy", "adm", "admin", "ADMIN"},
      {"pay", "pay-", "pay-eu", "pay-eux", "pay-eu"},
  };
  auto positions = [&](const std::vector<ScoredContext>& hits) {
    std::vector<std::uint32_t> out;
    for (const auto& hit : hits) {
      const auto at = std::find(contexts.begin(), contexts.end(), hit.context);
      out.push_back(static_cast<std::uint32_t>(at - contexts.begin()));
    }
    return out;
  };
  for (const auto& sequence : sequences) {
    FuzzyIndex index(contexts);
    for (const auto& pattern : sequence) {
      EXPECT_EQ(index.match(pattern), positions(fuzzy_match(pattern, contexts)))
          << sequence.front() << " ... " << pattern;
    }
  }
}

} // namespace
} // namespace vantor::core
