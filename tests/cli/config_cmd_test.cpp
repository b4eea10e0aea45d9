// config set's value typing and key walk, the typed check before writing, and get's notation.
#include "cli/config_cmd.hpp"

#include "support/run_binary.hpp"
#include "support/test_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <limits>
#include <sstream>

namespace vantor::cli {
namespace {

namespace fs = std::filesystem;

TEST(ConfigSet, TypesValues) {
  const std::vector<std::pair<std::string, ConfigValue>> cases{
      {"true", true},
      {"false", false},
      {"True", std::string("True")},
      {"30", std::int64_t{30}},
      {"-7", std::int64_t{-7}},
      {"+12", std::int64_t{12}},
      {"007", std::int64_t{7}},
      {"9223372036854775807", std::int64_t{9223372036854775807}},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::string("9223372036854775808")},
      {"1.5", std::string("1.5")},
      {"+", std::string("+")},
      {"-", std::string("-")},
      {"+-1", std::string("+-1")},
      {"007x", std::string("007x")},
      {" 1", std::string(" 1")},
      {"", std::string("")},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(typed_value(text), value) << "'" << text << "'";
  }
}

TEST(ConfigSet, WalksKeysMakingTables) {
  toml::table root;
  set_key(root, "providers.aws.start_url", "https://x.example/start");
  set_key(root, "daemon.tick_interval_seconds", "30");
  set_key(root, "a..b", "1");
  EXPECT_EQ(toml_value_text(root),
            "{ a = { \"\" = { b = 1 } }, daemon = { tick_interval_seconds = 30 }, providers = "
            "{ aws = { start_url = \"https://x.example/start\" } } }");
  set_key(root, "providers", "5");
  EXPECT_EQ(toml_value_text(*root.get("providers")), "5");
  set_key(root, "prompt.format", "[x]");
  EXPECT_THAT(
      [&] { set_key(root, "prompt.format.x", "1"); },
      ::testing::ThrowsMessage<std::runtime_error>("Key component 'format' is not a table"));
}

// config_set has to check the merged document against the configuration's types before it writes
// anything. Every refused case below must leave the file unchanged byte for byte and put nothing
// on err, even though all the cases share one file.
TEST(ConfigSet, AWronglyTypedValueLeavesTheFileByteForByte) {
  testing::TestEnv env;
  const std::string original = "# mine\n[daemon]\nnotification = true\n";
  const fs::path file = env.write_file("cfg/config.toml", original);
  ::chmod(file.c_str(), 0640);
  struct Case {
    std::string key;
    std::string value;
    // The refusal names the key set, its value and what the configuration needs there; never a
    // line and column of a text that was not the file.
    std::string error;
  };
  // The cases cover a scalar over a table, a word where a boolean is needed, an integer above
  // 65535 for a port, a string over a table, and a key that would turn a string setting into a
  // table. The last case already fails in the key walk, so its message is set_key's and carries no
  // "Not saved" prefix.
  const Case cases[] = {
      {"providers", "5",
       "Not saved: providers = 5 does not fit the configuration: `providers` must be a table"},
      {"daemon.notification", "yes",
       "Not saved: daemon.notification = yes does not fit the configuration: "
       "`daemon.notification` must be a boolean"},
      {"providers.aws.port", "70000",
       "Not saved: providers.aws.port = 70000 does not fit the configuration: "
       "`providers.aws.port` must be an integer from 1 to 65535"},
      {"providers.aws", "x",
       "Not saved: providers.aws = x does not fit the configuration: `providers.aws` must be a "
       "table"},
      // The key makes a table of a setting: the setting is what does not fit.
      {"prompt.layout.x", "1",
       "Not saved: prompt.layout.x = 1 does not fit the configuration: `prompt.layout` must be a "
       "string"},
      {"daemon.notification.x", "1", "Key component 'notification' is not a table"},
  };
  // The cases can share the one file only because each refusal leaves it as it was. If a case ever
  // rewrote it, every later case would compare against changed text.
  for (const Case& c : cases) {
    std::ostringstream err;
    EXPECT_THAT([&] { config_set(file, c.key, c.value, err); },
                ::testing::ThrowsMessage<std::runtime_error>(c.error))
        << c.key;
    EXPECT_EQ(testing::read_file(file), original) << c.key;
    EXPECT_EQ(err.str(), "") << c.key;
  }

  // A valid key succeeds. Both confirmation lines go to err, so standard output stays free for get
  // and show.
  std::ostringstream err;
  config_set(file, "providers.gcp.enabled", "false", err);
  EXPECT_EQ(err.str(),
            "Set providers.gcp.enabled = false\nConfig saved to " + file.string() + "\n");
  // Regenerated: the comment is gone, values before sub-tables, keys in order.
  EXPECT_EQ(testing::read_file(file),
            "[daemon]\nnotification = true\n\n[providers.gcp]\nenabled = false\n");
  // 0640 was set before the first attempt and must still be there after the file is regenerated.
  EXPECT_EQ(testing::file_mode(file), 0640u);
}

// config_get reads from a parsed Config, not from the file, so keys the text never sets print
// their effective defaults: tick_interval_seconds 60, the prompt format, and the whole daemon
// table. Values are written in TOML notation: strings quoted, tables inline with keys sorted, and
// the array of profile tables with confirm = false and tags = [] filled in.
TEST(ConfigGet, EffectiveValuesInTomlNotation) {
  core::Config config = core::parse_config("[providers.aws]\nstart_url = \"u\"\n"
                                           "[[providers.aws.profiles]]\naccount = \"1\"\n"
                                           "alias = \"p\"\n");
  const std::vector<std::pair<std::string, std::string>> cases{
      {"daemon.tick_interval_seconds", "60"},
      {"prompt.format", "\"[{provider}:{alias}]\""},
      {"daemon", "{ notification = true, refresh_buffer_minutes = 5, tick_interval_seconds = 60 }"},
      {"providers.aws.start_url", "\"u\""},
      {"providers.aws.profiles",
       "[{ account = \"1\", alias = \"p\", confirm = false, tags = [] }]"},
  };
  for (const auto& [key, text] : cases) {
    std::ostringstream out;
    config_get(config, key, out);
    EXPECT_EQ(out.str(), text + "\n") << key;
  }
  // Four keys are missing: a key the configuration does not define, a component under a boolean,
  // an unknown top-level name and the empty key. The message echoes the key as given, so the empty
  // key yields "Key not found: " with nothing after it.
  for (const std::string key : {"providers.aws.port", "daemon.notification.x", "nothing", ""}) {
    std::ostringstream out;
    EXPECT_THAT([&] { config_get(config, key, out); },
                ::testing::ThrowsMessage<std::runtime_error>("Key not found: " + key));
  }
}

// With no file, show writes nothing on out and two guiding lines on err. With a file, it prints
// the text verbatim plus one newline, so "# as written\n" ends in an empty line.
TEST(ConfigShow, FileOrTheTwoLines) {
  testing::TestEnv env;
  const fs::path file = env.root() / "config.toml";
  std::ostringstream out;
  std::ostringstream err;
  config_show(file, out, err);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "No config file found at " + file.string() +
                           "\nCreate one with: tvk config set providers.aws.start_url <url>\n");
  env.write_file(file, "# as written\n");
  // Only err is reset. out was still empty after the first call, so after the second it holds just
  // the file's text.
  err.str("");
  config_show(file, out, err);
  EXPECT_EQ(out.str(), "# as written\n\n");
  EXPECT_EQ(err.str(), "");
}

} // namespace
} // namespace vantor::cli

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;

// Runs the built program against a real configuration directory. A refusal exits with status 1,
// prefixes "Error: " and leaves the file intact. The later get, set and path commands show the
// kept file still loads and can still be changed.
TEST(ConfigEndToEnd, AWronglyTypedValueLocksNothingOut) {
  TestEnv env;
  const std::string original = "# team defaults\n[providers.aws]\nport = 9000\n";
  const auto file = env.write_file(env.config_dir() / "config.toml", original);
  const BinaryRun refused = run_binary(env, {"config", "set", "providers", "5"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: Not saved: providers = 5 does not fit the configuration: "
                         "`providers` must be a table\n");
  EXPECT_EQ(read_file(file), original);

  const BinaryRun get = run_binary(env, {"config", "get", "providers.aws.port"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "9000\n");
  // The set-then-get round trip shows a typed integer reaches the file and reads back as 30, not
  // as "30".
  const BinaryRun set = run_binary(env, {"config", "set", "daemon.tick_interval_seconds", "30"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(run_binary(env, {"config", "get", "daemon.tick_interval_seconds"}).out, "30\n");
  EXPECT_EQ(run_binary(env, {"config", "path"}).out, file.string() + "\n");

  // The "-7" argument is taken as the value, not as an option. It is stored as the integer -7 in a
  // newly created [x] table.
  const BinaryRun negative = run_binary(env, {"config", "set", "x.d", "-7"});
  EXPECT_EQ(negative.status, 0) << negative.err;
  EXPECT_EQ(negative.err, "Set x.d = -7\nConfig saved to " + file.string() + "\n");
  EXPECT_THAT(read_file(file), ::testing::HasSubstr("[x]\nd = -7\n"));
}

// Pointing VORN_VANTOR_CONFIG at another path moves where set writes and where get, path and show
// read. No config.toml is created in the configuration directory.
TEST(ConfigEndToEnd, TheVariableMovesOnlyTheConfigFile) {
  TestEnv env;
  const fs::path file = env.root() / "elsewhere.toml";
  env.set("VORN_VANTOR_CONFIG", file.string());
  const BinaryRun set = run_binary(env, {"config", "set", "daemon.tick_interval_seconds", "30"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.err,
            "Set daemon.tick_interval_seconds = 30\nConfig saved to " + file.string() + "\n");
  EXPECT_EQ(read_file(file), "[daemon]\ntick_interval_seconds = 30\n");
  EXPECT_FALSE(fs::exists(env.config_dir() / "config.toml"));
  // Every file but config.toml stays in the configuration directory.
  EXPECT_TRUE(fs::exists(env.config_dir() / "session-token"));

  EXPECT_EQ(run_binary(env, {"config", "get", "daemon.tick_interval_seconds"}).out, "30\n");
  EXPECT_EQ(run_binary(env, {"config", "path"}).out, file.string() + "\n");
  // show prints the file's text plus one trailing newline, as in the unit test above.
  EXPECT_EQ(run_binary(env, {"config", "show"}).out, read_file(file) + "\n");
}

} // namespace
} // namespace vantor::testing
