/*
 * Tests opening a URL in a browser: browser_launchers lists the commands to try in order, with
 * wslview first when the flag is true, and open_in_browser runs them until one starts, returning
 * nothing on success or a BrowserError.
 */
#include "util/browser.hpp"

#include "support/test_env.hpp"

#include <gtest/gtest.h>

namespace vantor::util {
namespace {

using vantor::testing::read_file;
using vantor::testing::TestEnv;

// With only the test's bin folder on PATH, the only launchers found are the scripts the test
// writes.
std::vector<std::string> only_our_bin(const TestEnv& env) {
  return {"PATH=" + env.bin_dir().string(), "HOME=" + env.home().string()};
}

TEST(Browser, LauncherOrder) {
  using Lines = std::vector<std::vector<std::string>>;
  EXPECT_EQ(browser_launchers(false),
            (Lines{{"xdg-open"}, {"gio", "open"}, {"gnome-open"}, {"kde-open"}}));
  EXPECT_EQ(browser_launchers(true).front(), std::vector<std::string>{"wslview"});
  EXPECT_EQ(browser_launchers(true).size(), 5u);
}

// xdg-open is absent, so gio runs, gets the URL with its space as one argument, and gnome-open
// never runs.
TEST(Browser, FirstLauncherThatStartsDecides) {
  TestEnv env;
  const auto log = env.root() / "argv";
  // xdg-open is missing; gio records its arguments.
  env.write_script("gio", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log.string() + "'\n");
  env.write_script("gnome-open", "#!/bin/sh\nexit 9\n");
  EXPECT_EQ(open_in_browser("https://example.com/a b", {only_our_bin(env), false}), std::nullopt);
  EXPECT_EQ(read_file(log), "open\nhttps://example.com/a b\n");

  // Once xdg-open exists, it starts and so decides, even though it fails: exit 3 shows up as 768,
  // which is 3 × 256.
  env.write_script("xdg-open", "#!/bin/sh\nexit 3\n");
  EXPECT_EQ(open_in_browser("https://example.com/", {only_our_bin(env), false}),
            BrowserError{"Launcher \"xdg-open\" \"https://example.com/\" failed with 768"});
}

TEST(Browser, NoLauncherInstalled) {
  TestEnv env;
  // With the flag true and nothing installed, the error reported is the last launcher's.
  auto error = open_in_browser("https://example.com/", {only_our_bin(env), true});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "kde-open: No such file or directory");
}

} // namespace
} // namespace vantor::util
