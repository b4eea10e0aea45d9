// The one context matcher behind every context pattern.
#pragma once

#include "plugin/mod.hpp"

#include <cstdint>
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

// The contexts that match `pattern`, best first, ties in input order. A leading "name:" of
// letters a-z keeps only that provider's contexts; an empty pattern keeps every context with
// score 0.
std::vector<ScoredContext> fuzzy_match(std::string_view pattern,
                                       const std::vector<plugin::Context>& contexts);

} // namespace vantor::core
