/*
 * Tests the file helpers: atomic writes that go through a temporary, private directory creation,
 * reads that tolerate absence, exclusive creation, and the load-or-create routine built on them.
 * Each test builds a fresh TestEnv whose root already holds bin and home, so root listings expect
 * those two names beside whatever the test makes. ScopedUmask fixes the process umask for a scope,
 * so the tests check the modes the helpers set themselves rather than what the mask leaves. The
 * last test forks two children that race to create one file and checks that both read back the
 * same content.
 */
#include "util/fs.hpp"

#include "support/file_modes.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantor::util {
namespace {

namespace fs = std::filesystem;
using vantor::testing::file_mode;
using vantor::testing::read_file;
using vantor::testing::TestEnv;

// Only the named entries, no temporaries left behind.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorting makes the result independent of the order in which the directory iterator yields
  // names, so it can be compared with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomic, ModesAndReplacement) {
  TestEnv env;
  // With umask 022, a Default file lands at 0644; the Private file must still end at 0600 even
  // though it starts at 0644.
  vantor::testing::ScopedUmask mask(022);
  const fs::path secret = env.root() / "secret";
  const fs::path plain = env.root() / "plain";
  env.write_file(secret, "old");
  fs::permissions(secret, fs::perms(0644));

  // Replaces an existing file: its old 0644 mode must not carry over to the new content.
  write_file_atomic(secret, "new", FileMode::Private);
  write_file_atomic(plain, "text", FileMode::Default);

  EXPECT_EQ(read_file(secret), "new");
  EXPECT_EQ(file_mode(secret), 0600u);
  EXPECT_EQ(read_file(plain), "text");
  EXPECT_EQ(file_mode(plain), 0644u);
  // Exactly these four names: the temporary that each write went through has been renamed or
  // removed.
  EXPECT_EQ(entries(env.root()), (std::vector<std::string>{"bin", "home", "plain", "secret"}));
}

TEST(CreatePrivateDirectories, MissingOnesAre0700WhateverTheMask) {
  TestEnv env;
  const fs::path kept = env.root() / "kept";
  fs::create_directory(kept);
  fs::permissions(kept, fs::perms(0755));
  // Mask 0000 removes no bits and 0777 removes all of them, so only an explicitly set 0700 passes
  // under both.
  for (const unsigned mask : {0000U, 0777U}) {
    SCOPED_TRACE(mask);
    // std::to_string prints the mask in decimal, so the top directories are named m0 and m511.
    const fs::path top = kept / ("m" + std::to_string(mask));
    {
      vantor::testing::ScopedUmask scoped(mask);
      // Creates top, a and b, none of which exist yet.
      create_private_directories(top / "a" / "b");
      create_private_directories(top / "a" / "b"); // there already: nothing to do
    }
    // modes_below lists entries relative to top, so top itself is checked on the next line; it was
    // also created by the call.
    EXPECT_EQ(vantor::testing::modes_below(top),
              (std::vector<std::string>{"a/ 0700", "a/b/ 0700"}));
    EXPECT_EQ(file_mode(top), 0700u);
  }
  // kept already existed, so its 0755 is left alone: only directories the helper creates get 0700.
  EXPECT_EQ(file_mode(kept), 0755u);
  env.write_file(env.root() / "file", "x");
  // A regular file cannot serve as a parent, and an existing file is not a directory; both cases
  // raise filesystem_error instead of being skipped.
  EXPECT_THROW(create_private_directories(env.root() / "file" / "sub"), fs::filesystem_error);
  EXPECT_THROW(create_private_directories(env.root() / "file"), fs::filesystem_error);
}

TEST(WriteFileAtomic, FailureLeavesNothingBehind) {
  TestEnv env;
  // A non-empty directory cannot be renamed over.
  const fs::path target = env.root() / "target";
  env.write_file(target / "inside", "old");
  // Renaming onto a non-empty directory fails, so the call throws FileWriteError; the old content
  // and the root listing must be exactly as before.
  EXPECT_THROW(write_file_atomic(target, "new", FileMode::Private), FileWriteError);
  EXPECT_EQ(read_file(target / "inside"), "old");
  EXPECT_EQ(entries(env.root()), (std::vector<std::string>{"bin", "home", "target"}));
  // write_file_atomic does not create a missing parent directory; the write fails with
  // FileWriteError.
  EXPECT_THROW(write_file_atomic(env.root() / "missing" / "f", "x", FileMode::Private),
               FileWriteError);
}

// The user knows the file, not the temporary beside it that the write goes through.
TEST(WriteFileAtomic, AFailureNamesTheFileWritten) {
  TestEnv env;
  const fs::path target = env.root() / "missing" / "config.toml";
  try {
    write_file_atomic(target, "x", FileMode::Default);
    ADD_FAILURE() << "no error";
  } catch (const FileWriteError& e) {
    // The message is "write ", the target path, ": ", then the system's text for the error.
    EXPECT_EQ(std::string(e.what()), "write " + target.string() + ": No such file or directory");
  }
}

TEST(ReadFileIfExists, AbsentDanglingAndUnreadable) {
  TestEnv env;
  // An absent file reads as nullopt rather than as an error.
  EXPECT_EQ(read_file_if_exists(env.root() / "missing"), std::nullopt);
  fs::create_symlink(env.root() / "nowhere", env.root() / "dangling");
  // A symlink to nothing counts as absent, the same as a missing file.
  EXPECT_EQ(read_file_if_exists(env.root() / "dangling"), std::nullopt);
  fs::create_directory(env.root() / "dir");
  // A path that exists but cannot be read as a file is an error, not absence.
  EXPECT_THROW(read_file_if_exists(env.root() / "dir"), FileReadError);
  // Content comes back byte for byte; the explicit length of three keeps the embedded NUL in both
  // strings.
  EXPECT_EQ(read_file_if_exists(env.write_file("f", std::string("a\0b", 3))),
            std::string("a\0b", 3));
}

TEST(CreateFileExclusive, NeverReplaces) {
  TestEnv env;
  const fs::path file = env.root() / "token";
  EXPECT_TRUE(create_file_exclusive(file, "first", FileMode::Private));
  // Returns false when the file already exists, and leaves its content as it was.
  EXPECT_FALSE(create_file_exclusive(file, "second", FileMode::Private));
  EXPECT_EQ(read_file(file), "first");
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_EQ(entries(env.root()), (std::vector<std::string>{"bin", "home", "token"}));
}

// usable accepts exactly four characters, so "new1" is kept and the three-byte "bad" is refused;
// make returns "new" plus a count incremented through the caller's made.
LoadOrCreate counter_policy(int& made) {
  LoadOrCreate how;
  how.usable = [](std::string_view s) { return s.size() == 4; };
  how.make = [&made] { return "new" + std::to_string(++made); };
  return how;
}

TEST(LoadOrCreateFile, KeepsUsableReplacesUnusable) {
  TestEnv env;
  int made = 0;
  LoadOrCreate how = counter_policy(made);
  int refused = 0;
  // Counts how many times a stored content was refused.
  how.on_unusable = [&refused] { ++refused; };
  const fs::path file = env.root() / "sub" / "key";

  EXPECT_EQ(load_or_create_file(file, how), "new1"); // parent created
  EXPECT_EQ(load_or_create_file(file, how), "new1");
  // "bad" fails usable, so the file is replaced with the next made value and on_unusable runs
  // once.
  env.write_file(file, "bad");
  EXPECT_EQ(load_or_create_file(file, how), "new2");
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(read_file(file), "new2");
  // The replacement is written private even though the policy sets no mode.
  EXPECT_EQ(file_mode(file), 0600u);
}

TEST(LoadOrCreateFile, UnreadablePolicy) {
  TestEnv env;
  int made = 0;
  LoadOrCreate how = counter_policy(made);
  const fs::path dir = env.root() / "d";
  fs::create_directories(dir / "key"); // a directory cannot be read as a file
  // A read failure propagates; the entry is not treated as absent or unusable, and is not
  // overwritten.
  EXPECT_THROW(load_or_create_file(dir / "key", how), FileReadError);
}

// Two processes that find no file at the same moment end up with the same content.
TEST(LoadOrCreateFile, RacingProcessesAgree) {
  TestEnv env;
  const fs::path file = env.root() / "shared";
  // Ten rounds make it less likely that one lucky ordering hides a disagreement.
  for (int round = 0; round < 10; ++round) {
    fs::remove(file);
    // go holds both children back until both exist; results carries one byte from each child back
    // to the parent.
    int go[2];
    int results[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // Each child closes its own copy of go[1]. Its read then returns at end of file, which comes
      // only once the parent also closes its copy, so both children start together.
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);
        LoadOrCreate how;
        how.usable = [](std::string_view s) { return !s.empty(); };
        // Child 0 makes "A" and child 1 makes "B", so two different bytes in seen would mean each
        // child kept its own value.
        how.make = [i] { return std::string(1, static_cast<char>('A' + i)); };
        // The child writes the first byte of the value it got and leaves with _exit, which skips
        // atexit handlers and buffered output inherited from the parent.
        std::string value = load_or_create_file(file, how);
        (void)!::write(results[1], value.data(), 1);
        ::_exit(0);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(results[1]);
    ::close(go[1]); // both children start now
    // The parent closed its own results[1] above; without that, this loop would never see end of
    // file after both children exit.
    std::string seen;
    char c;
    while (::read(results[0], &c, 1) == 1) {
      seen += c;
    }
    ::close(results[0]);
    for (pid_t pid : children) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // One byte per child.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], seen[1]) << "round " << round;
    // The file holds the value that won the race, the same one both children returned.
    EXPECT_EQ(read_file(file), seen.substr(0, 1));
  }
}

} // namespace
} // namespace vantor::util
