// init without the binary: the agent tools' files, their detection and hints, the marker, the
// shell offer and the order of the steps with every outside part replaced.
#include "cli/init.hpp"

#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "fakes/fake_plugin.hpp"
#include "support/run_async.hpp"
#include "support/test_env.hpp"
#include "util/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

namespace vantor::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Finds an agent tool by its key in the list agent_tools() returns, so cases can name tools by
// string. An unknown key throws logic_error, which fails the test at once instead of falling off
// the end of a function that returns a reference.
const AgentTool& tool(const std::string& key) {
  for (const auto& t : agent_tools()) {
    if (t.key == key) {
      return t;
    }
  }
  throw std::logic_error("no tool " + key);
}

// The map is captured by value, so the returned lookup stays valid after the argument is gone. A
// missing name gives nullopt rather than an empty string, so tests can tell an unset variable from
// an empty one.
core::EnvLookup lookup(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
}

// Each case gets a fresh TestEnv, so no file carries over between cases. The expected texts show
// the merged JSON comes out with two-space indentation, sorted keys and a trailing newline.
TEST(AgentToolFiles, MergeTable) {
  struct Case {
    std::string key;
    std::optional<std::string> before; // none: no file
    std::string after_or_error;        // the file afterwards, or the error with {} for the path
    // What add_mcp_server_entry should return. It is false only for the case that already has a
    // "tvk" entry, and that case expects the file byte for byte unchanged, even though the entry
    // is just a string.
    bool added = true;
  };
  // The cases cover an empty object, a missing file under a missing "dir" folder, a file holding
  // only whitespace that is treated like an empty one, a merge next to other servers and members,
  // an existing entry, and three errors: a top-level array, an "mcp" member that is not an object,
  // and unparsable JSON.
  const Case cases[] = {
      {"claude-code", "{}",
       "{\n  \"mcpServers\": {\n    \"tvk\": {\n      \"args\": [\n        \"agent\",\n        "
       "\"mcp\"\n      ],\n      \"command\": \"tvk\"\n    }\n  }\n}\n"},
      {"opencode", std::nullopt,
       "{\n  \"mcp\": {\n    \"tvk\": {\n      \"command\": [\n        \"tvk\",\n        "
       "\"agent\",\n        \"mcp\"\n      ],\n      \"enabled\": true,\n      \"type\": "
       "\"local\"\n    }\n  }\n}\n"},
      {"gemini", "  \n",
       "{\n  \"mcpServers\": {\n    \"tvk\": {\n      \"args\": [\n        \"agent\",\n        "
       "\"mcp\"\n      ],\n      \"command\": \"tvk\"\n    }\n  }\n}\n"},
      // Other servers and members stay; keys come out sorted.
      {"cursor", R"({"z":1,"mcpServers":{"other":{"command":"x"}}})",
       "{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n    },\n    \"tvk\": "
       "{\n      \"args\": [\n        \"agent\",\n        \"mcp\"\n      ],\n      \"command\": "
       "\"tvk\"\n    }\n  },\n  \"z\": 1\n}\n"},
      {"claude-code", R"({"mcpServers":{"tvk":"anything"}})",
       R"({"mcpServers":{"tvk":"anything"}})", false},
      {"claude-code", "[]", "error:{} is not a JSON object"},
      {"opencode", R"({"mcp":"x"})", "error:`mcp` is not an object in {}"},
      {"cursor", "{oops", "error:{} has invalid JSON: "},
  };
  for (const auto& c : cases) {
    testing::TestEnv env;
    const fs::path file = env.root() / "dir" / "tool.json";
    if (c.before) {
      env.write_file(file, *c.before);
    }
    // The "error:" prefix marks the error cases; without it the whole string is the expected file
    // text.
    const bool error_expected = c.after_or_error.starts_with("error:");
    try {
      // If the call throws where no error is expected, the catch's ASSERT_TRUE fails and prints
      // the message. If it returns where an error is expected, EXPECT_FALSE reports it.
      EXPECT_EQ(add_mcp_server_entry(tool(c.key), file), c.added) << c.key;
      EXPECT_FALSE(error_expected) << c.after_or_error;
      EXPECT_EQ(testing::read_file(file), c.after_or_error) << c.key;
    } catch (const std::exception& e) {
      ASSERT_TRUE(error_expected) << e.what();
      // substr(6) drops the six-character "error:" prefix, and "{}" is then replaced by the real
      // path; for example "{} is not a JSON object" becomes "<root>/dir/tool.json is not a JSON
      // object". HasSubstr is used because the invalid-JSON message goes on after its colon.
      std::string expected = c.after_or_error.substr(6);
      expected.replace(expected.find("{}"), 2, file.string());
      EXPECT_THAT(e.what(), HasSubstr(expected));
    }
  }
}

// The config path is a symlink into a dotfiles folder. Afterwards the link must still be a link,
// the entry must be in the target, and the target must keep its 0640 mode instead of getting a new
// default mode.
TEST(AgentToolFiles, LinkedFileIsWrittenAtItsTargetWithItsMode) {
  testing::TestEnv env;
  const fs::path target = env.write_file(env.root() / "dotfiles" / "claude.json", "{}");
  ::chmod(target.c_str(), 0640);
  const fs::path link = env.home() / ".claude.json";
  fs::create_symlink(target, link);
  EXPECT_TRUE(add_mcp_server_entry(tool("claude-code"), link));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_THAT(testing::read_file(target), HasSubstr("\"tvk\""));
  EXPECT_EQ(testing::file_mode(target), 0640u);
}

// The relative target resolves against the link's own folder, home, so the file is expected at
// home/dotfiles/claude.json. The dotfiles folder has to be created on the way.
TEST(AgentToolFiles, DanglingLinkGetsItsTargetWritten) {
  testing::TestEnv env;
  const fs::path link = env.home() / ".claude.json";
  // Relative, into a folder that does not exist yet.
  fs::create_symlink("dotfiles/claude.json", link);
  EXPECT_TRUE(add_mcp_server_entry(tool("claude-code"), link));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_THAT(testing::read_file(env.home() / "dotfiles" / "claude.json"), HasSubstr("\"tvk\""));
}

// The rejected numbers are beyond the 64-bit integer range or need more precision than a double
// holds. The 64-bit extremes, plain decimals, 1.50 with its trailing zero and the exponent form
// 1E22 all go through.
TEST(AgentToolFiles, NumbersTheReaderWouldChangeLeaveTheFileAlone) {
  struct Case {
    std::string number;
    bool kept;
  };
  const Case cases[] = {
      {"123456789012345678901234567890", false},
      {"-99999999999999999999", false},
      {"0.30000000000000000001", false},
      {"18446744073709551615", true},
      {"-9223372036854775808", true},
      {"0.1", true},
      {"1.50", true},
      {"1E22", true},
  };
  for (const auto& c : cases) {
    testing::TestEnv env;
    const std::string before = R"({"n": )" + c.number + "}";
    const fs::path file = env.write_file(env.root() / "tool.json", before);
    // For kept numbers the test only checks that the call succeeds. How 1.50 or 1E22 are written
    // back is not compared here.
    if (c.kept) {
      EXPECT_TRUE(add_mcp_server_entry(tool("claude-code"), file)) << c.number;
      continue;
    }
    try {
      add_mcp_server_entry(tool("claude-code"), file);
      // Reaching this line means nothing was thrown, so the rewritten file is printed to show what
      // became of the number.
      ADD_FAILURE() << c.number << " was rewritten: " << testing::read_file(file);
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), file.string() + " holds the number " + c.number +
                                           ", which would not be written back exactly; the file "
                                           "was left unchanged");
    }
    // This runs only for rejected numbers, because kept ones continue above. The file must be
    // byte-identical to before, which shows the check happens before anything is written.
    EXPECT_EQ(testing::read_file(file), before);
  }
}

// opencode follows XDG_CONFIG_HOME when it is set and falls back to HOME/.config otherwise. An
// unknown key gives nullopt rather than throwing.
TEST(AgentToolFiles, PathsDetectionAndHints) {
  testing::TestEnv env;
  const std::string home = env.home().string();
  EXPECT_EQ(agent_tool_config_path("opencode", lookup({{"HOME", home}})),
            env.home() / ".config/opencode/opencode.json");
  EXPECT_EQ(agent_tool_config_path("opencode", lookup({{"HOME", home}, {"XDG_CONFIG_HOME", "/x"}})),
            fs::path("/x/opencode/opencode.json"));
  EXPECT_EQ(agent_tool_config_path("gemini", lookup({{"HOME", home}})),
            env.home() / ".gemini/settings.json");
  EXPECT_EQ(agent_tool_config_path("nope", lookup({{"HOME", home}})), std::nullopt);

  // opencode is set up as a file of that name in the second PATH entry, claude-code as its
  // existing config file, and gemini as its folder.
  const fs::path bin = env.root() / "bin2";
  env.write_file(bin / "opencode", "");
  env.write_file(env.home() / ".claude.json", "{}");
  fs::create_directories(env.home() / ".gemini");
  // A file where the marker folder belongs is not the tool.
  env.write_file(env.home() / ".cursor", "");
  // PATH starts with a folder that does not exist, so the search must skip missing entries instead
  // of stopping at the first one.
  const auto vars = lookup({{"HOME", home}, {"PATH", "/nonexistent:" + bin.string()}});
  struct Case {
    std::string key;
    bool detected;
    std::string hint;
  };
  // "(will create …)" appears when the config file does not exist yet, and "(not detected)" comes
  // before it for a tool that was not found. An existing file shows only its path. Paths under
  // home are written with "~".
  const Case cases[] = {
      {"opencode", true, "(will create ~/.config/opencode/opencode.json)"},
      {"claude-code", true, "(~/.claude.json)"},
      {"gemini", true, "(will create ~/.gemini/settings.json)"},
      {"cursor", false, "(not detected) (will create ~/.cursor/mcp.json)"},
  };
  for (const auto& c : cases) {
    const tui::MultiSelectRow row = agent_tool_row(tool(c.key), vars);
    EXPECT_EQ(row.detected, c.detected) << c.key;
    EXPECT_EQ(row.hint, c.hint) << c.key;
  }
}

// The expected marker has sorted keys, a timestamp with milliseconds and an explicit +00:00
// offset, and a trailing newline.
TEST(InitMarker, DocumentAndShellAnswers) {
  const auto at = plugin::Timestamp(std::chrono::sys_days{std::chrono::year{2030} / 1 / 2}) +
                  std::chrono::milliseconds(5);
  EXPECT_EQ(init_marker_document(at),
            "{\n  \"initialized_at\": \"2030-01-02T00:00:00.005+00:00\",\n  \"version\": "
            "\"0.16.2\"\n}\n");
  // Empty input and y/yes in any case, with spaces around it, accept the offer. "yess" shows that
  // a prefix of yes is not enough, and nullopt declines.
  for (const char* yes : {"", " ", "y", "Y", "YES", " yes "}) {
    EXPECT_TRUE(accepts_shell_offer(std::string(yes))) << yes;
  }
  for (const char* no : {"n", "no", "yess", "sure"}) {
    EXPECT_FALSE(accepts_shell_offer(std::string(no))) << no;
  }
  EXPECT_FALSE(accepts_shell_offer(std::nullopt));
}

// Each outside part of init is a lambda that appends a step name to steps, so a test checks the
// order of steps by comparing one vector. cancel_picker, tools_answer and shell_answer set what
// the fakes reply.
class InitRunTest : public ::testing::Test {
protected:
  InitRunTest() {
    fs::create_directories(env.config_dir());
    world.err = &err;
    // With PATH empty, tool detection through PATH cannot find anything on the machine that runs
    // the tests.
    world.env = lookup({{"HOME", env.home().string()}, {"PATH", ""}});
    world.login = [this]() -> boost::asio::awaitable<void> {
      steps.push_back("login");
      co_return;
    };
    world.allow = [this] { steps.push_back("allow"); };
    // The picker returns the last context offered, or nullopt when cancel_picker is set.
    world.picker = [this](const std::vector<plugin::Context>& contexts,
                          const std::optional<std::string>&) -> std::optional<plugin::Context> {
      steps.push_back("picker");
      if (cancel_picker) {
        return std::nullopt;
      }
      return contexts.back();
    };
    world.multiselect = [this](const std::vector<tui::MultiSelectRow>&) {
      steps.push_back("tools");
      return tools_answer;
    };
    world.read_answer = [this] {
      steps.push_back("answer");
      return shell_answer;
    };
    // detect_shell records no step, so shell handling shows up in steps only as "answer" and
    // "install bash".
    world.detect_shell = [] { return std::optional<std::string>("bash"); };
    world.install_shell = [this](const std::string& shell) {
      steps.push_back("install " + shell);
      return ShellInstall{env.home() / ".bashrc", false};
    };
  }

  // The registry is moved into the CommandContext, so run can be called once per fixture, after
  // every add_provider call.
  int run(InitArgs args = {}) {
    CommandContext context{runtime, env.config_dir(), env.config_dir() / "config.toml",
                           core::Config{}, std::move(registry)};
    return testing::run_async(run_init(args, context, world));
  }

  void add_provider(const std::string& id, const std::string& name) {
    testing::FakePluginOptions options;
    options.id = id;
    options.display_name = name;
    registry.register_provider(std::make_shared<testing::FakePlugin>(options));
  }

  testing::TestEnv env;
  util::Runtime runtime{1};
  plugin::PluginRegistry registry;
  std::ostringstream err;
  InitWorld world;
  std::vector<std::string> steps;
  bool cancel_picker = false;
  // The default is an empty set, meaning no tools were chosen, which is not the same as nullopt.
  std::optional<std::set<std::string>> tools_answer = std::set<std::string>{};
  std::optional<std::string> shell_answer;
};

TEST_F(InitRunTest, WithoutAnyContextItStopsBeforeTheDefault) {
  try {
    // With no provider registered there is no context. The error comes after the allow step, and
    // the marker file must not exist afterwards.
    run({true, std::nullopt});
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "No contexts available to set as a default. Authenticate first with "
                           "`tvk login`, then re-run `tvk init`.");
  }
  // --skip-login: straight to the approval step.
  EXPECT_EQ(steps, (std::vector<std::string>{"allow"}));
  EXPECT_FALSE(fs::exists(core::init_marker_path(env.config_dir())));
}

// The message lists aws first although gcp was registered first. It fails before any step, login
// included, and leaves no marker.
TEST_F(InitRunTest, WithSeveralProvidersAndNoSessionItSaysHowToSignIn) {
  add_provider("gcp", "Google Cloud");
  add_provider("aws", "AWS Identity Center");
  try {
    run();
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "No active session. Sign in first with `tvk login aws` (AWS Identity "
                           "Center) or `tvk login gcp` (Google Cloud), then run `tvk init` "
                           "again.");
  }
  EXPECT_TRUE(steps.empty());
  EXPECT_FALSE(fs::exists(core::init_marker_path(env.config_dir())));
}

} // namespace
} // namespace vantor::cli
