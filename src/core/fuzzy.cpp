#include "core/fuzzy.hpp"

#include "util/unicode.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace vantor::core {

namespace {

struct Pattern {
  std::string text;            // lower-cased
  std::vector<char32_t> chars; // its code points
  std::uint32_t bytes = 0;     // P
};

// Room reused from one candidate to the next: the matcher visits every candidate of every
// context, and these were two allocations for each.
struct Scratch {
  std::string lowered;
  std::vector<char32_t> chars;
};

// Subsequence score, or 0 when not every pattern character occurs in order.
std::uint32_t subsequence_score(const Pattern& pattern, const std::string& candidate,
                                Scratch& scratch) {
  util::code_points(candidate, scratch.chars);
  const std::vector<char32_t>& chars = scratch.chars;
  const auto count = static_cast<std::uint32_t>(pattern.chars.size()); // C
  std::uint32_t k = 0;
  std::uint32_t first = 0;
  std::uint32_t previous = 0;
  std::uint32_t adjacency = 0;
  for (std::uint32_t i = 0; i < chars.size() && k < count; ++i) {
    if (chars[i] != pattern.chars[k]) {
      continue;
    }
    if (k == 0) {
      first = i;
    } else if (i == previous + 1) {
      adjacency += 15;
    }
    previous = i;
    ++k;
  }
  if (k < count) {
    return 0;
  }
  const std::uint32_t last = previous;
  const std::uint32_t density = count * 100 / (last - first + 1) + 50;
  const std::uint32_t start = first < 5 ? 25 - 5 * first : 0;
  return std::min<std::uint32_t>(adjacency + density + start, 199);
}

// Score of one candidate text; nullopt for an exact match, which settles the context.
std::optional<std::uint32_t> candidate_score(const Pattern& pattern, const std::string& raw,
                                             Scratch& scratch) {
  util::to_lower(raw, scratch.lowered);
  const std::string& candidate = scratch.lowered;
  if (candidate == pattern.text) {
    return std::nullopt;
  }
  if (candidate.starts_with(pattern.text)) {
    return 500 + 10 * pattern.bytes;
  }
  if (auto p = candidate.find(pattern.text); p != std::string::npos) {
    const std::uint32_t position = p < 10 ? 250 - 5 * static_cast<std::uint32_t>(p) : 200;
    return position + 3 * pattern.bytes;
  }
  return subsequence_score(pattern, candidate, scratch);
}

std::uint32_t context_score(const Pattern& pattern, const plugin::Context& context,
                            Scratch& scratch) {
  std::uint32_t best = 0;
  // Returns true once the context is settled by an exact hit.
  auto visit = [&](const std::string& candidate) {
    const auto score = candidate_score(pattern, candidate, scratch);
    if (!score) {
      best = kExactMatchScore;
      return true;
    }
    best = std::max(best, *score);
    return false;
  };
  if (visit(context.id) || visit(context.display_name)) {
    return best;
  }
  for (const auto& field : context.searchable_fields) {
    if (visit(field)) {
      return best;
    }
  }
  for (const auto& tag : context.tags) {
    if (visit(tag)) {
      return best;
    }
  }
  for (const auto& [key, value] : context.metadata) {
    if (visit(value)) {
      return best;
    }
  }
  return best;
}

} // namespace

ProviderPattern split_provider_prefix(std::string_view pattern) {
  const auto colon = pattern.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return {std::nullopt, std::string(pattern)};
  }
  const std::string_view prefix = pattern.substr(0, colon);
  if (!std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    return {std::nullopt, std::string(pattern)};
  }
  return {std::string(prefix), std::string(pattern.substr(colon + 1))};
}

std::vector<ScoredContext> fuzzy_match(std::string_view pattern,
                                       const std::vector<plugin::Context>& contexts) {
  return fuzzy_match(split_provider_prefix(pattern), contexts);
}

std::vector<ScoredContext> fuzzy_match(const ProviderPattern& split,
                                       const std::vector<plugin::Context>& contexts) {
  const std::optional<std::string>& provider = split.provider;
  const std::string& rest = split.pattern;
  std::vector<ScoredContext> out;
  auto passes = [&](const plugin::Context& context) {
    return !provider || context.provider_id == *provider;
  };
  if (rest.empty()) {
    for (const auto& context : contexts) {
      if (passes(context)) {
        out.push_back({context, 0});
      }
    }
    return out;
  }
  Pattern pattern;
  pattern.text = util::to_lower(rest);
  pattern.chars = util::code_points(pattern.text);
  pattern.bytes = static_cast<std::uint32_t>(pattern.text.size());
  Scratch scratch;
  for (const auto& context : contexts) {
    if (!passes(context)) {
      continue;
    }
    if (const std::uint32_t score = context_score(pattern, context, scratch); score > 0) {
      out.push_back({context, score});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const ScoredContext& a, const ScoredContext& b) {
    return a.score > b.score;
  });
  return out;
}

} // namespace vantor::core
