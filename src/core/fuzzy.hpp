// The one context matcher behind every context pattern.
#pragma once

#include "plugin/mod.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::core {

struct ScoredContext {
  plugin::Context context;
  std::uint32_t score = 0;
  bool operator==(const ScoredContext&) const = default;
};

// Score of an exact match; `use` takes such a hit without asking.
inline constexpr std::uint32_t kExactMatchScore = 1000;

// A context pattern split at its provider prefix. Only a non-empty run of the letters a-z before
// the first ":" names a provider, and the pattern is what follows that ":"; any other pattern
// has no provider and stays whole, ":" included ("AWS:prod", ":prod", "a-b:x").
struct ProviderPattern {
  std::optional<std::string> provider;
  std::string pattern;
  bool operator==(const ProviderPattern&) const = default;
};
ProviderPattern split_provider_prefix(std::string_view pattern);

// The contexts of `pattern.provider` (every context without one) that match `pattern.pattern`,
// which is matched whole, best first, ties in input order.
std::vector<ScoredContext> fuzzy_match(const ProviderPattern& pattern,
                                       const std::vector<plugin::Context>& contexts);

// The contexts that match `pattern`, best first, ties in input order. A leading "name:" of
// letters a-z keeps only that provider's contexts; an empty pattern keeps every context with
// score 0.
std::vector<ScoredContext> fuzzy_match(std::string_view pattern,
                                       const std::vector<plugin::Context>& contexts);

// fuzzy_match over one list of contexts that many patterns are matched against as they are
// typed (the pickers' filter line). The candidates are lower-cased once; a pattern that extends
// an earlier one of the same provider is scored over that one's hits alone, which hold all of
// its own, and a pattern seen before (after a Backspace) is answered from memory.
class FuzzyIndex {
public:
  explicit FuzzyIndex(const std::vector<plugin::Context>& contexts);

  // The positions in the list of the contexts that fuzzy_match(pattern, list) returns, in the
  // same order.
  const std::vector<std::uint32_t>& match(std::string_view pattern);

private:
  // One pattern's hits: `members` in list order, `ranked` best first.
  struct Step {
    std::optional<std::string> provider;
    std::string lowered;
    std::vector<std::uint32_t> members;
    std::vector<std::uint32_t> ranked;
  };

  std::vector<std::string> providers_;
  std::vector<std::uint32_t> provider_of_;
  // The lower-cased candidates of context i are the texts between offsets_[first_[i]] and
  // offsets_[first_[i + 1]] of text_, one per pair of neighbouring offsets.
  std::string text_;
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint32_t> first_;
  // Each step's pattern extends the one before it.
  std::vector<Step> steps_;
  std::vector<std::uint32_t> everything_;
};

} // namespace vantor::core
