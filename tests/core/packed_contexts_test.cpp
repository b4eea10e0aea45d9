/*
 * Checks that a PackedContexts, built from a vector of plugin::Context or from a shared pointer to
 * one, gives back exactly the contexts it was given: by index, by iterating what operator*
 * returns, by comparing with the vector, and through find on the id. The sample covers an
 * all-empty context, non-ASCII text, an embedded NUL byte, an empty metadata key, very long texts
 * and two contexts with the same id, so the first-match rule of find can be seen.
 */
#include "core/packed_contexts.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vantor::core {
namespace {

using plugin::Context;

std::vector<Context> sample() {
  // The all-empty context comes first, so find("") must return it at index 0.
  Context bare{"gcp", "", "", {}, {}, {}, ""};
  Context full{"aws",
               "111111111111/Admin",
               "Büro / Admin",
               {"111111111111/Admin", "Büro", std::string(1, '\0')},
               {"dangerous", "production"},
               {{"account_id", "111111111111"}, {"", "empty key"}, {"role_name", "Admin"}},
               "eu-west-1"};
  // Texts whose lengths take one, two and three bytes.
  Context long_texts = full;
  // 127 and 128 sit on either side of the step from one length byte to two; 16384 needs three.
  long_texts.id = std::string(127, 'a');
  long_texts.display_name = std::string(128, 'b');
  long_texts.region = std::string(16384, 'c');
  long_texts.metadata = {{std::string(300, 'k'), std::string(20000, 'v')}};
  // Shares full's id but is packed after it, so find must still return contexts[1].
  Context same_id = full;
  same_id.display_name = "second with the same id";
  return {bare, full, long_texts, same_id};
}

TEST(PackedContexts, ReadsBackWhatWasPacked) {
  const std::vector<Context> contexts = sample();
  const PackedContexts packed(contexts);
  ASSERT_EQ(packed.size(), contexts.size());
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    EXPECT_EQ(packed[i], contexts[i]) << i;
  }
  // Compares the packed list with the vector as a whole, besides element by element.
  EXPECT_EQ(packed, contexts);
  std::vector<Context> iterated;
  // Iterating what operator* gives must yield the contexts in packing order.
  for (const auto& context : *packed) {
    iterated.push_back(context);
  }
  EXPECT_EQ(iterated, contexts);
  EXPECT_EQ(packed.front(), contexts.front());
}

TEST(PackedContexts, FindsTheFirstWithTheId) {
  const std::vector<Context> contexts = sample();
  const PackedContexts packed(contexts);
  // Two contexts carry this id; the earlier one in packing order is returned.
  EXPECT_EQ(packed.find("111111111111/Admin"), contexts[1]);
  EXPECT_EQ(packed.find(""), contexts[0]);
  EXPECT_EQ(packed.find(std::string(127, 'a')), contexts[2]);
  // Ids match exactly: a different letter case finds nothing, and so does a prefix in the next
  // line.
  EXPECT_EQ(packed.find("111111111111/admin"), std::nullopt);
  EXPECT_EQ(packed.find("111111111111"), std::nullopt);
}

TEST(PackedContexts, EmptyAndFromAListMadeElsewhere) {
  // A default-built PackedContexts is empty both through operator-> and to find.
  EXPECT_TRUE(PackedContexts()->empty());
  EXPECT_EQ(PackedContexts().find(""), std::nullopt);
  const std::shared_ptr<const std::vector<Context>> none;
  // A null shared pointer gives an empty list rather than an error.
  EXPECT_TRUE(PackedContexts(none).empty());
  const auto shared = std::make_shared<const std::vector<Context>>(sample());
  // Built over a list made elsewhere, it still compares equal to that list.
  EXPECT_EQ(PackedContexts(shared), *shared);
}

} // namespace
} // namespace vantor::core
