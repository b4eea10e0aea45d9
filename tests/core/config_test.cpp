/*
 * Tests how configuration is located, parsed and loaded. config_location picks the directory and
 * file from environment variables read through an EnvLookup. parse_config reads TOML into Config,
 * ignores unknown keys, and rejects wrong types with the dotted key path and position. load_config
 * reads the user file and merges the nearest team file found by walking up from a start directory.
 * migrate_old_config_dir copies only regular files and directories from the old location, at mode
 * 0600.
 */
#include "core/config.hpp"

#include "core/error_chain.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vantor::core {
namespace {

namespace fs = std::filesystem;
using vantor::testing::file_mode;
using vantor::testing::read_file;
using vantor::testing::TestEnv;

// A name missing from the map means the variable is unset, which is not the same as set-but-empty;
// several cases rely on that difference.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
}

// Returns the chain of messages load_config throws. The first entry names the failing step and the
// file, and the cause follows it.
std::vector<std::string> load_error(const fs::path& file, const fs::path& start) {
  return test::error_of([&] { load_config(file, start); });
}

TEST(ConfigDir, FromEnvironment) {
  struct Case {
    std::map<std::string, std::string> vars;
    const char* dir;
    const char* file;
    bool dir_from_variable;
  };
  // The cases show the precedence. VORN_VANTOR_CONFIG_DIR wins even when empty, which gives an
  // empty dir and a relative config.toml. VORN_VANTOR_CONFIG replaces only the file.
  // XDG_CONFIG_HOME counts only when absolute and non-empty. Otherwise HOME/.config/vorn-vantor is
  // used.
  const Case cases[] = {
      {{{"HOME", "/h"}}, "/h/.config/vorn-vantor", "/h/.config/vorn-vantor/config.toml", false},
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x"}},
       "/x/vorn-vantor",
       "/x/vorn-vantor/config.toml",
       false},
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "rel"}},
       "/h/.config/vorn-vantor",
       "/h/.config/vorn-vantor/config.toml",
       false},
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", ""}},
       "/h/.config/vorn-vantor",
       "/h/.config/vorn-vantor/config.toml",
       false},
      {{{"HOME", "/h"}, {"VORN_VANTOR_CONFIG_DIR", "/d"}}, "/d", "/d/config.toml", true},
      {{{"HOME", "/h"}, {"VORN_VANTOR_CONFIG_DIR", ""}}, "", "config.toml", true},
      {{{"HOME", "/h"}, {"VORN_VANTOR_CONFIG_DIR", "/d"}, {"VORN_VANTOR_CONFIG", "/c.toml"}},
       "/d",
       "/c.toml",
       true},
      // A value that is not valid Unicode is ignored.
      {{{"HOME", "/h"}, {"VORN_VANTOR_CONFIG_DIR", "/d\xff"}},
       "/h/.config/vorn-vantor",
       "/h/.config/vorn-vantor/config.toml",
       false},
  };
  for (const auto& c : cases) {
    const ConfigLocation location = config_location(env_of(c.vars));
    EXPECT_EQ(location.dir, fs::path(c.dir));
    EXPECT_EQ(location.file, fs::path(c.file));
    // dir_from_variable is true exactly in the cases where VORN_VANTOR_CONFIG_DIR supplied the
    // directory, including the empty value.
    EXPECT_EQ(location.dir_from_variable, c.dir_from_variable) << c.dir;
  }
  // The legacy directory comes from HOME alone, under a different name than the current one.
  EXPECT_EQ(legacy_config_dir(env_of({{"HOME", "/h"}})), fs::path("/h/.config/vk-vantor"));
}

TEST(LoadConfig, DefaultsWithoutFiles) {
  TestEnv env;
  // With no user file and no team file above home, the result equals a default Config, and the
  // checks below pin those defaults.
  const Config config = load_config(env.root() / "none.toml", env.home());
  EXPECT_EQ(config, Config{});
  EXPECT_TRUE(config.daemon.notification);
  EXPECT_EQ(config.daemon.tick_interval_seconds, 60u);
  EXPECT_EQ(config.daemon.refresh_buffer_minutes, 5u);
  EXPECT_EQ(config.prompt.format, "[{provider}:{alias}]");
  EXPECT_EQ(config.prompt.layout, "above");
  EXPECT_EQ(config.log.retention_days, 90u);
  EXPECT_EQ(config.log.path, "~/.config/vorn-vantor/audit.log");
  EXPECT_TRUE(config.providers.empty());
  // A dangling link is no file either.
  fs::create_symlink(env.root() / "nowhere", env.root() / "link.toml");
  EXPECT_EQ(load_config(env.root() / "link.toml", env.home()), Config{});
}

TEST(ParseConfig, AllKeys) {
  // Unknown keys at the root and inside tables, including a misspelt key, are ignored rather than
  // rejected.
  const Config config = parse_config(R"(
unknown_root = 1
[daemon]
notification = false
tick_interval_seconds = 30
refresh_buffer_minutes = 2
notifcation = "misspelt"
[prompt]
format = "{alias}"
layout = "inline"
[log]
enabled = false
path = "/tmp/a.log"
retention_days = 7
[providers.aws]
enabled = true
port = 65535
default_region = "eu-west-1"
start_url = "https://example.awsapps.com/start"
region = "eu-central-1"
auto_reauth = false
[[providers.aws.profiles]]
alias = "prod"
tags = ["production"]
color = "red"
confirm = true
region = "us-west-2"
max_duration_minutes = 60
account_id = "123456789012"
role_name = "Admin"
[providers.gcp]
profiles = [{ project_id = "p-1", alias = "p" }, {}]
auto_reauth = "no"
)");
  EXPECT_FALSE(config.daemon.notification);
  EXPECT_EQ(config.daemon.tick_interval_seconds, 30u);
  EXPECT_EQ(config.daemon.refresh_buffer_minutes, 2u);
  EXPECT_EQ(config.prompt, (PromptConfig{"{alias}", "inline"}));
  EXPECT_EQ(config.log, (LogConfig{false, "/tmp/a.log", 7}));

  const ProviderConfig& aws = config.providers.at("aws");
  EXPECT_EQ(aws.port, 65535);
  EXPECT_EQ(aws.default_region, "eu-west-1");
  EXPECT_EQ(aws.setting_text("start_url"), "https://example.awsapps.com/start");
  EXPECT_EQ(aws.setting_text("region"), "eu-central-1");
  // auto_reauth = false turns reauthentication off here, while gcp's string value "no" further
  // down still leaves auto_reauth() true.
  EXPECT_FALSE(aws.auto_reauth());
  // enabled, port and default_region have fields of their own, so the three remaining provider
  // keys end up in settings.
  EXPECT_EQ(aws.settings.size(), 3u);
  ASSERT_EQ(aws.profiles.size(), 1u);
  const ProfileConfig& prod = aws.profiles[0];
  EXPECT_EQ(prod.alias, "prod");
  EXPECT_EQ(prod.tags, std::vector<std::string>{"production"});
  EXPECT_EQ(prod.color, "red");
  EXPECT_TRUE(prod.confirm);
  EXPECT_EQ(prod.region, "us-west-2");
  EXPECT_EQ(prod.max_duration_minutes, 60u);
  // Selectors are the profile keys without a dedicated field, here account_id and role_name.
  EXPECT_EQ(prod.selectors.size(), 2u);
  EXPECT_EQ(prod.selectors["account_id"].value_exact<std::string>(), "123456789012");

  const ProviderConfig& gcp = config.providers.at("gcp");
  EXPECT_TRUE(gcp.enabled);
  EXPECT_EQ(gcp.port, std::nullopt);
  EXPECT_TRUE(gcp.auto_reauth());
  ASSERT_EQ(gcp.profiles.size(), 2u);
  EXPECT_EQ(gcp.profiles[0].alias, "p");
  EXPECT_EQ(gcp.profiles[0].selectors["project_id"].value_exact<std::string>(), "p-1");
  // An empty inline table still becomes a profile, one equal to the default.
  EXPECT_EQ(gcp.profiles[1], ProfileConfig{});
  // A provider that does not appear in the file reads as enabled.
  EXPECT_TRUE(config.provider("none").enabled);
}

TEST(ParseConfig, WrongTypesNameTheKey) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Each case only needs its key path, and for some also the line and column, to appear in the
  // message. The first case shows the full wording, including the 1 to 65535 range for ports.
  const Case cases[] = {
      {"[providers.aws]\nport = \"9911\"",
       "invalid value for `providers.aws.port` (line 2, column 8): expected an integer from 1 "
       "to 65535"},
      {"[providers.aws]\nport = 65536", "`providers.aws.port`"},
      {"[providers.aws]\nport = 0", "`providers.aws.port` (line 2, column 8)"},
      {"[providers.aws]\nregion = 5", "`providers.aws.region`"},
      {"[providers.aws]\nstart_url = [\"a\"]", "`providers.aws.start_url`"},
      {"[providers.aws]\nport = -1", "`providers.aws.port`"},
      {"[providers.aws]\nenabled = 1", "`providers.aws.enabled`"},
      {"[providers.aws]\ndefault_region = 1", "`providers.aws.default_region`"},
      {"[providers.aws]\nprofiles = 1", "`providers.aws.profiles`"},
      {"[providers.aws]\nprofiles = [1]", "`providers.aws.profiles[0]`"},
      {"[[providers.aws.profiles]]\n[[providers.aws.profiles]]\ntags = [\"a\", 2]",
       "`providers.aws.profiles[1].tags`"},
      {"[[providers.aws.profiles]]\nconfirm = \"yes\"", "`providers.aws.profiles[0].confirm`"},
      {"[[providers.aws.profiles]]\nmax_duration_minutes = -5",
       "`providers.aws.profiles[0].max_duration_minutes`"},
      {"providers = 1", "`providers`"},
      {"[providers]\naws = 1", "`providers.aws`"},
      {"daemon = \"x\"", "`daemon`"},
      {"[daemon]\ntick_interval_seconds = -1", "`daemon.tick_interval_seconds`"},
      {"[daemon]\nnotification = \"true\"", "`daemon.notification`"},
      {"[prompt]\nlayout = 1", "`prompt.layout`"},
      {"[log]\nretention_days = 1.5", "`log.retention_days`"},
      {"[daemon\n", "line 1"},
  };
  // Each text must throw ConfigParseError. ADD_FAILURE records an accepted text without stopping
  // the loop.
  for (const auto& c : cases) {
    try {
      parse_config(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ConfigParseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << e.what() << " lacks " << c.message;
    }
  }
}

TEST(LoadConfig, ReadAndParseErrors) {
  TestEnv env;
  // Invalid UTF-8 is reported as a read error, while a wrongly typed value is a parse error. Each
  // chain holds the step message plus one cause.
  const fs::path bad_utf8 = env.write_file("a.toml", "[prompt]\nformat = \"\xff\"\n");
  auto read = load_error(bad_utf8, env.home());
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0], "Failed to read config from " + bad_utf8.string());

  const fs::path quoted = env.write_file("b.toml", "[providers.aws]\nport = \"1\"\n");
  auto parse = load_error(quoted, env.home());
  ASSERT_EQ(parse.size(), 2u);
  EXPECT_EQ(parse[0], "Failed to parse config from " + quoted.string());

  // A directory at the config path is also a read error.
  fs::create_directories(env.root() / "dir.toml");
  EXPECT_EQ(load_error(env.root() / "dir.toml", env.home()).at(0),
            "Failed to read config from " + (env.root() / "dir.toml").string());

  // A malformed team file found above the start directory is reported as the team config, even
  // though the user file is absent.
  const fs::path team = env.write_file("home/proj/vorn-vantor.team.toml", "[x");
  EXPECT_EQ(load_error(env.root() / "none.toml", env.home() / "proj").at(0),
            "Failed to parse team config from " + team.string());
}

TEST(LoadConfig, TeamFileMerge) {
  TestEnv env;
  const fs::path user = env.write_file("config.toml", R"(
[[providers.aws.profiles]]
alias = "A"
account_id = "user"
[providers.aws]
start_url = "mine"
)");
  // A team file further up is not read when the nearer one exists.
  env.write_file("home/vorn-vantor.team.toml", "[providers.far]\n");
  // The user's profiles come first. Team profiles are added only when their alias is new or
  // absent, so team A is dropped while B and the anonymous profile are kept. A provider table in
  // the user file keeps the team's provider settings out, which is why aws stays enabled with
  // start_url mine. A provider found only in the team file is taken with its settings and
  // profiles.
  env.write_file("home/proj/vorn-vantor.team.toml", R"(
[daemon]
tick_interval_seconds = 1
[providers.aws]
start_url = "team"
enabled = false
[[providers.aws.profiles]]
alias = "A"
account_id = "team"
[[providers.aws.profiles]]
alias = "B"
[[providers.aws.profiles]]
account_id = "anonymous"
[providers.gcp]
enabled = false
port = 1234
region = "team-region"
[[providers.gcp.profiles]]
alias = "G"
)");
  fs::create_directories(env.home() / "proj" / "sub");
  // Starting two levels down, the walk reaches home/proj's team file first and never reads the one
  // in home, so provider far is absent.
  const Config config = load_config(user, env.home() / "proj" / "sub");

  // Only provider entries are merged from the team file; its daemon table is not.
  EXPECT_EQ(config.daemon.tick_interval_seconds, 60u); // team daemon table ignored
  EXPECT_FALSE(config.providers.contains("far"));
  const ProviderConfig& aws = config.providers.at("aws");
  EXPECT_TRUE(aws.enabled);
  EXPECT_EQ(aws.setting_text("start_url"), "mine");
  ASSERT_EQ(aws.profiles.size(), 3u);
  EXPECT_EQ(aws.profiles[0].selectors["account_id"].value_exact<std::string>(), "user");
  EXPECT_EQ(aws.profiles[1].alias, "B");
  EXPECT_EQ(aws.profiles[2].alias, std::nullopt);
  EXPECT_EQ(aws.profiles[2].selectors["account_id"].value_exact<std::string>(), "anonymous");

  // gcp comes from the team file, without its profiles.
  const ProviderConfig& gcp = config.providers.at("gcp");
  EXPECT_FALSE(gcp.enabled);
  EXPECT_EQ(gcp.port, 1234);
  EXPECT_EQ(gcp.setting_text("region"), "team-region");
  ASSERT_EQ(gcp.profiles.size(), 1u);
  EXPECT_EQ(gcp.profiles[0].alias, "G");

  // With a gcp table of its own, even an empty one, the user's settings stay.
  env.write_file("config.toml", "[providers.gcp]\n");
  // The user file now has an empty gcp table, so the team's enabled = false and port 1234 are no
  // longer taken.
  const Config own = load_config(user, env.home() / "proj");
  EXPECT_TRUE(own.providers.at("gcp").enabled);
  EXPECT_EQ(own.providers.at("gcp").port, std::nullopt);
}

TEST(FindTeamFile, WalksUpToTheRoot) {
  TestEnv env;
  // With no team file anywhere between home and the root, the walk finds nothing.
  EXPECT_EQ(find_team_file(env.home()), std::nullopt);
  const fs::path team = env.write_file("vorn-vantor.team.toml", "");
  fs::create_directories(env.home() / "a" / "b");
  // The file sits in the test root, one level above home, and is still found from two directories
  // below home.
  EXPECT_EQ(find_team_file(env.home() / "a" / "b"), team);
}

TEST(MigrateOldConfigDir, CopiesFilesOnly) {
  TestEnv env;
  const fs::path old_dir = env.root() / "vk-vantor";
  env.write_file(old_dir / "config.toml", "[daemon]\n");
  fs::permissions(old_dir / "config.toml", fs::perms(0644));
  env.write_file(old_dir / "audit.log", "x");
  env.write_file(old_dir / "daemon.stderr.log", "x");
  env.write_file(old_dir / "daemon.pid", "1");
  env.write_file(old_dir / "daemon.version", "0.15.0");
  env.write_file(old_dir / "vault" / "aws.enc", std::string(40, '\x01'));
  // Symbolic links, whether to a file or to a directory, are not copied.
  fs::create_symlink(old_dir / "config.toml", old_dir / "link.toml");
  fs::create_directory_symlink(old_dir / "vault", old_dir / "vault-link");
  // A socket is neither a file nor a directory; paths of sockets are short, so bind relative.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = (old_dir / "other.sock").string();
    // The socket is bound only if its full path fits in sun_path; otherwise this step is skipped.
    if (sock.size() < sizeof addr.sun_path) {
      std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ::close(fd);
  }

  const fs::path new_dir = env.root() / "cfg" / "vorn-vantor";
  // Only config.toml, daemon.version and the vault directory come across. audit.log,
  // daemon.stderr.log, daemon.pid, both links and the socket stay behind.
  migrate_old_config_dir(old_dir, new_dir);

  std::vector<std::string> copied;
  for (const auto& entry : fs::recursive_directory_iterator(new_dir)) {
    copied.push_back(fs::relative(entry.path(), new_dir).string());
  }
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(copied,
            (std::vector<std::string>{"config.toml", "daemon.version", "vault", "vault/aws.enc"}));
  EXPECT_EQ(read_file(new_dir / "config.toml"), "[daemon]\n");
  EXPECT_EQ(read_file(new_dir / "vault" / "aws.enc"), std::string(40, '\x01'));
  // The copies are private at 0600, even though the source config.toml was 0644.
  EXPECT_EQ(file_mode(new_dir / "config.toml"), 0600u);
  EXPECT_EQ(file_mode(new_dir / "vault" / "aws.enc"), 0600u);

  // A missing old directory throws filesystem_error instead of being treated as nothing to copy.
  EXPECT_THROW(migrate_old_config_dir(env.root() / "missing", new_dir), fs::filesystem_error);
}

} // namespace
} // namespace vantor::core
