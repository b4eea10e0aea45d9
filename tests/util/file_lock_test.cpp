// The flock a daemon holds on a file of its private directory.
#include "util/file_lock.hpp"

#include "support/file_modes.hpp"
#include "support/foreign_user.hpp"
#include "support/test_env.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

namespace vantor::util {
namespace {

namespace fs = std::filesystem;
using vantor::testing::read_file;
using vantor::testing::TestEnv;

// lstat reports a symlink itself rather than what it names, which lets the S_ISREG check below
// tell a planted link from a regular file. On failure the error is recorded and an all-zero stat
// is returned.
struct stat stat_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

TEST(FileLock, OneHolderAtATimeAndFreedWithItsDescriptor) {
  TestEnv env;
  const fs::path path = env.root() / "daemon.serve.lock";
  // hold_file_lock returns a descriptor of at least 0 that holds the lock, or -1 with errno set.
  const int first = hold_file_lock(path);
  ASSERT_GE(first, 0);
  // Close-on-exec keeps launched programs from inheriting the descriptor and so holding the lock.
  EXPECT_TRUE(::fcntl(first, F_GETFD) & FD_CLOEXEC);
  // Masking with 07777 drops the file-type bits, leaving only the permission bits, which must be
  // 0600.
  EXPECT_EQ(stat_of(path).st_mode & 07777, 0600u);
  // errno is cleared so the check sees the value set by the failing call. Because flock locks
  // belong to each open, a second open in the same process conflicts too.
  errno = 0;
  EXPECT_EQ(hold_file_lock(path), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(first);
  // Closing the first descriptor frees the lock for the next caller.
  const int again = hold_file_lock(path);
  EXPECT_GE(again, 0);
  ::close(again);
}

// A lock file someone else could open, and so hold, is replaced by a private one: holding the
// old one then locks nothing.
struct PlantedCase {
  const char* name;
  // Cases that need a second account are skipped when no_foreign_user gives a reason.
  bool needs_root;
  // Puts the file in place; returns a process that holds its lock, if any.
  std::function<std::unique_ptr<vantor::testing::ForeignProcess>(const fs::path&, TestEnv&)> plant;
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

class PlantedLockFile : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(PlantedLockFile, IsReplacedAndTheLockTaken) {
  const PlantedCase& c = GetParam();
  if (c.needs_root) {
    if (const auto why = vantor::testing::no_foreign_user()) {
      GTEST_SKIP() << *why;
    }
  }
  TestEnv env;
  const fs::path path = env.root() / "credential-port-9911.lock";
  // Waiting for ready() makes sure the other process already holds the planted file's lock before
  // this process tries.
  const auto holder = c.plant(path, env);
  if (holder) {
    ASSERT_TRUE(holder->ready());
  }
  // The lock must be taken even though the planted file is locked or unsafe; the errno text
  // explains a failure.
  const int fd = hold_file_lock(path);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const struct stat info = stat_of(path);
  // Being a regular file, owned by the effective uid with mode 0600, shows a new private file took
  // the place of the planted one.
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ::close(fd);
  // Nothing was written through the link or into the other file.
  EXPECT_EQ(read_file(env.root() / "target"), "untouched");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedLockFile,
    ::testing::Values(PlantedCase{"ours_but_readable_by_others", false,
                                  [](const fs::path& path, TestEnv& env) {
                                    env.write_file("target", "untouched");
                                    env.write_file(path.filename(), "");
                                    fs::permissions(path, fs::perms(0644));
                                    return nullptr;
                                  }},
                      PlantedCase{"a_link_elsewhere", false,
                                  [](const fs::path& path, TestEnv& env) {
                                    // write_file returns the target's path, so the lock path
                                    // becomes a link to that file.
                                    fs::create_symlink(env.write_file("target", "untouched"), path);
                                    return nullptr;
                                  }},
                      PlantedCase{"another_users_file_that_they_hold", true,
                                  [](const fs::path& path, TestEnv& env) {
                                    env.write_file("target", "untouched");
                                    env.write_file(path.filename(), "");
                                    fs::permissions(path, fs::perms(0644));
                                    // Giving the file to nobody needs root, hence needs_root.
                                    EXPECT_EQ(::chown(path.c_str(), vantor::testing::kNobodyUid,
                                                      vantor::testing::kNobodyGid),
                                              0);
                                    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                                    // Inherited across the fork: flock-ed by nobody, the lock is
                                    // theirs.
                                    const int kept = ::fcntl(fd, F_DUPFD, 100);
                                    ::close(fd);
                                    // The function takes the exclusive lock without blocking on
                                    // the kept descriptor and returns whether it got it. The copy
                                    // is then closed here, so the lock stays with that process
                                    // only.
                                    auto holder = std::make_unique<vantor::testing::ForeignProcess>(
                                        [kept] { return ::flock(kept, LOCK_EX | LOCK_NB) == 0; });
                                    ::close(kept);
                                    return holder;
                                  }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
} // namespace vantor::util
