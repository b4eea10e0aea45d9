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

Pattern make_pattern(std::string lowered) {
  Pattern pattern;
  pattern.text = std::move(lowered);
  pattern.chars = util::code_points(pattern.text);
  pattern.bytes = static_cast<std::uint32_t>(pattern.text.size());
  return pattern;
}

// Subsequence score, or 0 when not every pattern character occurs in order.
std::uint32_t subsequence_score(const Pattern& pattern, std::string_view candidate) {
  const auto count = static_cast<std::uint32_t>(pattern.chars.size()); // C
  std::uint32_t k = 0;
  std::uint32_t first = 0;
  std::uint32_t previous = 0;
  std::uint32_t adjacency = 0;
  std::size_t at = 0;
  for (std::uint32_t i = 0; at < candidate.size() && k < count; ++i) {
    char32_t c = static_cast<unsigned char>(candidate[at]);
    if (c < 0x80) {
      ++at;
    } else {
      const util::Utf8Char decoded = util::next_utf8_char(candidate, at);
      c = decoded.code_point < 0 ? U'\uFFFD' : static_cast<char32_t>(decoded.code_point);
      at += decoded.bytes.size();
    }
    if (c != pattern.chars[k]) {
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

// Score of one lower-cased candidate; nullopt for an exact match, which settles the context.
std::optional<std::uint32_t> candidate_score(const Pattern& pattern, std::string_view candidate) {
  if (candidate == pattern.text) {
    return std::nullopt;
  }
  if (candidate.starts_with(pattern.text)) {
    return 500 + 10 * pattern.bytes;
  }
  if (auto p = candidate.find(pattern.text); p != std::string_view::npos) {
    const std::uint32_t position = p < 10 ? 250 - 5 * static_cast<std::uint32_t>(p) : 200;
    return position + 3 * pattern.bytes;
  }
  return subsequence_score(pattern, candidate);
}

// The highest score of the candidates that `next` yields in order (each lower-cased; nullopt
// after the last), 1000 as soon as one is exact.
template <class Next> std::uint32_t best_score(const Pattern& pattern, Next next) {
  std::uint32_t best = 0;
  while (const std::optional<std::string_view> candidate = next()) {
    const auto score = candidate_score(pattern, *candidate);
    if (!score) {
      return kExactMatchScore;
    }
    best = std::max(best, *score);
  }
  return best;
}

// Calls f(text) for each candidate text of the context, in the matcher's order; stops when f
// returns true.
template <class F> void for_each_candidate(const plugin::Context& context, F f) {
  if (f(context.id) || f(context.display_name)) {
    return;
  }
  for (const auto& field : context.searchable_fields) {
    if (f(field)) {
      return;
    }
  }
  for (const auto& tag : context.tags) {
    if (f(tag)) {
      return;
    }
  }
  for (const auto& [key, value] : context.metadata) {
    if (f(value)) {
      return;
    }
  }
}

// `lowered` is room reused from one candidate to the next, so that scoring a large list does
// not allocate for every candidate of every context.
std::uint32_t context_score(const Pattern& pattern, const plugin::Context& context,
                            std::string& lowered) {
  std::uint32_t best = 0;
  for_each_candidate(context, [&](const std::string& raw) {
    util::to_lower(raw, lowered);
    const auto score = candidate_score(pattern, lowered);
    best = score ? std::max(best, *score) : kExactMatchScore;
    return !score;
  });
  return best;
}

struct Hit {
  std::uint32_t score;
  std::uint32_t at;
};

// Best first, ties in input order: `hits` come in input order.
void rank(std::vector<Hit>& hits) {
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return a.score > b.score; });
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
  std::vector<ScoredContext> out;
  auto passes = [&](const plugin::Context& context) {
    return !provider || context.provider_id == *provider;
  };
  if (split.pattern.empty()) {
    for (const auto& context : contexts) {
      if (passes(context)) {
        out.push_back({context, 0});
      }
    }
    return out;
  }
  const Pattern pattern = make_pattern(util::to_lower(split.pattern));
  std::vector<Hit> hits;
  std::string lowered;
  for (std::uint32_t i = 0; i < contexts.size(); ++i) {
    if (!passes(contexts[i])) {
      continue;
    }
    if (const std::uint32_t score = context_score(pattern, contexts[i], lowered); score > 0) {
      hits.push_back({score, i});
    }
  }
  rank(hits);
  out.reserve(hits.size());
  for (const Hit& hit : hits) {
    out.push_back({contexts[hit.at], hit.score});
  }
  return out;
}

FuzzyIndex::FuzzyIndex(const std::vector<plugin::Context>& contexts) {
  provider_of_.reserve(contexts.size());
  first_.reserve(contexts.size() + 1);
  everything_.reserve(contexts.size());
  std::string lowered;
  for (std::uint32_t i = 0; i < contexts.size(); ++i) {
    const plugin::Context& context = contexts[i];
    const auto known = std::find(providers_.begin(), providers_.end(), context.provider_id);
    provider_of_.push_back(static_cast<std::uint32_t>(known - providers_.begin()));
    if (known == providers_.end()) {
      providers_.push_back(context.provider_id);
    }
    first_.push_back(static_cast<std::uint32_t>(offsets_.size()));
    for_each_candidate(context, [&](const std::string& raw) {
      offsets_.push_back(static_cast<std::uint32_t>(text_.size()));
      util::to_lower(raw, lowered);
      text_ += lowered;
      return false;
    });
    everything_.push_back(i);
  }
  first_.push_back(static_cast<std::uint32_t>(offsets_.size()));
  offsets_.push_back(static_cast<std::uint32_t>(text_.size()));
}

const std::vector<std::uint32_t>& FuzzyIndex::match(std::string_view raw) {
  ProviderPattern split = split_provider_prefix(raw);
  if (!split.provider && split.pattern.empty()) {
    return everything_;
  }
  std::string lowered = util::to_lower(split.pattern);
  // Every rule that gives a score above 0 (exact, prefix, substring, subsequence) also holds
  // for any prefix of the lower-cased pattern (to_lower's output is well-formed, so a prefix
  // in bytes is one in characters too): the hits of a pattern whose lower-cased text extends
  // an earlier one's, with the same provider, are among that one's hits. The text compared is
  // the lower-cased one because lower-casing is not always done character by character (a
  // final sigma).
  while (!steps_.empty() && !(steps_.back().provider == split.provider &&
                              lowered.starts_with(steps_.back().lowered))) {
    steps_.pop_back();
  }
  if (!steps_.empty() && steps_.back().lowered == lowered) {
    return steps_.back().ranked;
  }
  const std::vector<std::uint32_t>& pool = steps_.empty() ? everything_ : steps_.back().members;
  std::optional<std::uint32_t> provider;
  if (split.provider) {
    const auto known = std::find(providers_.begin(), providers_.end(), *split.provider);
    provider = static_cast<std::uint32_t>(known - providers_.begin());
  }
  const Pattern pattern = make_pattern(lowered);
  std::vector<Hit> hits;
  for (const std::uint32_t i : pool) {
    if (provider && provider_of_[i] != *provider) {
      continue;
    }
    if (pattern.text.empty()) {
      hits.push_back({0, i});
      continue;
    }
    std::uint32_t next = first_[i];
    const std::uint32_t end = first_[i + 1];
    const std::uint32_t score = best_score(pattern, [&]() -> std::optional<std::string_view> {
      if (next == end) {
        return std::nullopt;
      }
      const std::uint32_t from = offsets_[next];
      const std::uint32_t to = offsets_[++next];
      return std::string_view(text_).substr(from, to - from);
    });
    if (score > 0) {
      hits.push_back({score, i});
    }
  }
  Step step{std::move(split.provider), std::move(lowered), {}, {}};
  step.members.reserve(hits.size());
  for (const Hit& hit : hits) {
    step.members.push_back(hit.at);
  }
  rank(hits);
  step.ranked.reserve(hits.size());
  for (const Hit& hit : hits) {
    step.ranked.push_back(hit.at);
  }
  steps_.push_back(std::move(step));
  return steps_.back().ranked;
}

} // namespace vantor::core
