/*
 * Checks that path_entries splits a PATH string on colons, drops empty entries, and keeps order,
 * duplicates and spaces inside names.
 */
#include "util/env.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace vantor::util {
namespace {

TEST(PathEntries, FoldersInOrderWithoutEmptyEntries) {
  struct Case {
    std::string_view path;
    std::vector<std::string_view> entries;
  };
  const Case cases[] = {
      {"", {}},
      {":", {}},
      {"/bin", {"/bin"}},
      {"/usr/local/bin:/usr/bin:/bin", {"/usr/local/bin", "/usr/bin", "/bin"}},
      {":/a::/b:", {"/a", "/b"}},
      {"my tools:/b", {"my tools", "/b"}},
      {"/a:/a", {"/a", "/a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_entries(c.path), c.entries);
  }
}

} // namespace
} // namespace vantor::util
