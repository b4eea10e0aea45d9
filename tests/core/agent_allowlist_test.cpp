/*
 * Tests the agent allow-list end to end. parse_agent_allowlist turns text into a list that keeps
 * each entry once, and gives an empty list for any input that is not exactly one JSON array of
 * strings. format_agent_allowlist writes sorted, indented JSON with no final newline, which parses
 * back to the same list. save and load go through agent_allowlist_path; the saved file has mode
 * 0600, a missing file loads as empty, and a save into a missing directory throws with the file's
 * name.
 */
#include "core/agent_allowlist.hpp"

#include "core/state_files.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace vantor::core {
namespace {

TEST(AgentAllowList, Reading) {
  struct Case {
    const char* text;
    AgentAllowList expected;
  };
  // A non-string element, a non-array root, trailing text or a second array all empty the whole
  // result; no part of the list is kept.
  const Case cases[] = {
      {R"(["b/R", "a/R"])", {"a/R", "b/R"}},
      {" [\"x\", \"x\"]\n", {"x"}},
      {"[]", {}},
      {"", {}},
      {"not json", {}},
      {R"(["a", 5])", {}},
      {R"({"a": "b"})", {}},
      {R"("a")", {}},
      {R"(["a"] trailing)", {}},
      {R"(["a"] ["b"])", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_agent_allowlist(c.text), c.expected) << c.text;
  }
}

TEST(AgentAllowList, WritingIsSortedPrettyWithoutFinalLineBreak) {
  EXPECT_EQ(format_agent_allowlist({}), "[]");
  // Quotes inside an entry are escaped, and sorting puts a/"q" before b/R whatever the input
  // order, with two-space indentation and no trailing newline.
  EXPECT_EQ(format_agent_allowlist({"b/R", "a/\"q\""}), "[\n  \"a/\\\"q\\\"\",\n  \"b/R\"\n]");
  EXPECT_EQ(parse_agent_allowlist(format_agent_allowlist({"b/R", "a/\"q\""})),
            (AgentAllowList{"a/\"q\"", "b/R"}));
}

TEST(AgentAllowList, SaveIsPrivateAndLoadsBack) {
  testing::TestEnv env;
  const auto dir = env.config_dir();
  EXPECT_EQ(load_agent_allowlist(dir), AgentAllowList{});
  std::filesystem::create_directories(dir);
  save_agent_allowlist(dir, {"1/A"});
  EXPECT_EQ(testing::read_file(agent_allowlist_path(dir)), "[\n  \"1/A\"\n]");
  EXPECT_EQ(testing::file_mode(agent_allowlist_path(dir)), 0600u);
  EXPECT_EQ(load_agent_allowlist(dir), AgentAllowList{"1/A"});
}

TEST(AgentAllowList, SaveWithoutDirectoryNamesTheFile) {
  testing::TestEnv env;
  try {
    save_agent_allowlist(env.root() / "missing", {"1/A"});
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Failed to write agent-allowed.json");
  }
}

} // namespace
} // namespace vantor::core
