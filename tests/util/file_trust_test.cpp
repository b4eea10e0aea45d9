// Which files and directories can be trusted: ours (or root's, where allowed), and written by
// nobody else.
#include "util/file_trust.hpp"

#include "support/foreign_user.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace vantor::util {
namespace {

namespace fs = std::filesystem;
using vantor::testing::TestEnv;

TEST(FileTrust, ModesOfAFileOfOurs) {
  struct Case {
    unsigned mode;
    std::optional<std::string> reason; // none: trusted
  };
  TestEnv env;
  const fs::path path = env.write_file("token", "x");
  for (const Case& c :
       {Case{0600, std::nullopt}, Case{0644, std::nullopt}, Case{0755, std::nullopt},
        Case{0602, "other users can write to it (mode 0602)"},
        Case{0777, "other users can write to it (mode 0777)"},
        Case{01777, "other users can write to it (mode 1777)"}}) {
    fs::permissions(path, fs::perms(c.mode));
    const auto why = distrust(path, Owners::User);
    EXPECT_EQ(why ? std::optional(describe(*why)) : std::nullopt, c.reason) << std::oct << c.mode;
  }
  EXPECT_EQ(distrust(env.root() / "missing", Owners::User), std::nullopt);
  // A link is judged by what it names.
  fs::create_symlink(path, env.root() / "link");
  EXPECT_TRUE(distrust(env.root() / "link", Owners::User));
}

// Owned by someone else: refused, but for root where root may own it (a team file installed by
// the administrator).
TEST(FileTrust, Owners) {
  TestEnv env;
  const fs::path path = env.write_file("team.toml", "");
  const uid_t owner = ::geteuid();
  const uid_t someone_else = owner + 1;
  const auto as_other = distrust(path, Owners::User, someone_else);
  ASSERT_TRUE(as_other);
  EXPECT_EQ(as_other->why, Distrust::Why::OtherOwner);
  EXPECT_EQ(as_other->owner, owner);
  EXPECT_EQ(distrust(path, Owners::UserOrRoot, someone_else).has_value(), owner != 0);
  EXPECT_EQ(distrust(path, Owners::User, owner), std::nullopt);
}

// A group that another account belongs to may write: nobody's own group, for one.
TEST(FileTrust, GroupWritableForAGroupWithOthers) {
  if (const auto why = vantor::testing::no_foreign_user()) {
    GTEST_SKIP() << *why;
  }
  TestEnv env;
  const fs::path path = env.write_file("shared", "");
  ASSERT_EQ(::chown(path.c_str(), ::geteuid(), vantor::testing::kNobodyGid), 0);
  fs::permissions(path, fs::perms(0660));
  const auto why = distrust(path, Owners::User);
  ASSERT_TRUE(why);
  EXPECT_EQ(describe(*why), "other users can write to it (mode 0660)");
  ASSERT_EQ(::chown(path.c_str(), vantor::testing::kNobodyUid, vantor::testing::kNobodyGid), 0);
  EXPECT_EQ(describe(*distrust(path, Owners::UserOrRoot)), "it belongs to user nobody (uid 65534)");
}

} // namespace
} // namespace vantor::util
