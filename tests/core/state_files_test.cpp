/*
 * Tests the per-provider state files kept under the config directory: default contexts, the
 * context cache, the needs-login marker, the session token and the import of a legacy active.json.
 * Each test writes through the functions under test and then reads the raw files back, which pins
 * down file layout, exact JSON text and file modes. Provider ids that are not valid ids are
 * refused before any path is built. One test checks that every created file and directory stays
 * private under an open umask.
 */
#include "core/state_files.hpp"

#include "core/audit.hpp"
#include "core/config.hpp"
#include "core/error_chain.hpp"
#include "core/vault.hpp"
#include "support/file_modes.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace vantor::core {
namespace {

namespace fs = std::filesystem;
using plugin::Context;
using vantor::testing::file_mode;
using vantor::testing::read_file;
using vantor::testing::TestEnv;

// Fills every Context field, so a round trip that drops or alters any field fails the comparison.
Context context(std::string provider, std::string id) {
  Context c;
  c.provider_id = std::move(provider);
  c.id = std::move(id);
  c.display_name = "Name " + c.id;
  c.tags = {"dangerous"};
  c.metadata = {{"account_id", "123"}};
  c.region = "eu-west-1";
  return c;
}

class StateTest : public ::testing::Test {
protected:
  TestEnv env;
  fs::path dir = env.config_dir();
};

TEST_F(StateTest, DefaultContexts) {
  EXPECT_EQ(load_default_context(dir, "aws"), std::nullopt);
  const Context aws = context("aws", "123/Admin");
  write_default_context(dir, aws);
  const fs::path file = dir / "defaults" / "aws.json";
  EXPECT_EQ(default_context_path(dir, "aws"), file);
  EXPECT_EQ(read_file(file), plugin::to_json_string(aws)); // compact, no final newline
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_EQ(load_default_context(dir, "aws"), aws);

  // The provider id inside the file is not compared with the file's name.
  env.write_file(dir / "defaults" / "gcp.json", plugin::to_json_string(context("aws", "other")));
  EXPECT_EQ(load_default_context(dir, "gcp"), context("aws", "other"));
  // Trailing garbage makes the file unreadable; white space does not.
  env.write_file(file, plugin::to_json_string(aws) + " x");
  EXPECT_EQ(load_default_context(dir, "aws"), std::nullopt);
  env.write_file(file, plugin::to_json_string(aws) + " \n");
  EXPECT_EQ(load_default_context(dir, "aws"), aws);

  // A provider id that is no valid id never becomes a path.
  const auto error = test::error_of([&] { write_default_context(dir, context("../x", "1")); });
  // error_of gives the thrown error's messages: the outer one names the provider, and the one
  // after it is the id check.
  EXPECT_EQ(error, (std::vector<std::string>{"Failed to write default context for ../x",
                                             "invalid provider id"}));
  // dir/defaults/../x.json resolves to dir/x.json, which must not have been created.
  EXPECT_FALSE(fs::exists(dir / "x.json"));
}

TEST_F(StateTest, ListDefaultContexts) {
  EXPECT_TRUE(list_default_contexts(dir).empty());
  write_default_context(dir, context("gcp", "proj"));
  write_default_context(dir, context("aws", "123/Admin"));
  env.write_file(dir / "defaults" / "notes.txt", plugin::to_json_string(context("txt", "t")));
  env.write_file(dir / "defaults" / "broken.json", "not json");
  // Only .json files that parse are listed: notes.txt is ignored and broken.json is skipped. The
  // aws entry comes first even though gcp was written first.
  const auto all = list_default_contexts(dir);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], context("aws", "123/Admin"));
  EXPECT_EQ(all[1], context("gcp", "proj"));
}

TEST_F(StateTest, ContextCache) {
  EXPECT_EQ(read_context_cache(dir, "aws"), std::nullopt);
  // An empty list is still written, as "[]", and reads back as an empty vector. A missing file, by
  // contrast, reads as nullopt.
  write_context_cache(dir, "aws", {});
  EXPECT_EQ(read_file(dir / "cache" / "aws-contexts.json"), "[]");
  EXPECT_EQ(read_context_cache(dir, "aws"), std::vector<Context>{});

  const std::vector<Context> list = {context("aws", "1/A"), context("aws", "2/B")};
  write_context_cache(dir, "aws", list);
  EXPECT_EQ(context_cache_path(dir, "aws"), dir / "cache" / "aws-contexts.json");
  EXPECT_EQ(read_file(context_cache_path(dir, "aws")),
            "[" + plugin::to_json_string(list[0]) + "," + plugin::to_json_string(list[1]) + "]");
  EXPECT_EQ(file_mode(context_cache_path(dir, "aws")), 0600u);
  EXPECT_EQ(read_context_cache(dir, "aws"), list);
  // A single entry that is not a valid Context makes the whole cache unreadable; it is not
  // skipped.
  env.write_file(context_cache_path(dir, "aws"), "[{\"id\":1}]");
  EXPECT_EQ(read_context_cache(dir, "aws"), std::nullopt);
}

TEST_F(StateTest, NeedsLoginMark) {
  EXPECT_FALSE(needs_login_flagged(dir, "aws"));
  clear_needs_login(dir, "aws"); // nothing to clear: fine
  mark_needs_login(dir, "aws");
  EXPECT_TRUE(needs_login_flagged(dir, "aws"));
  EXPECT_EQ(read_file(dir / "needs-login" / "aws"), "");
  clear_needs_login(dir, "aws");
  EXPECT_FALSE(needs_login_flagged(dir, "aws"));
  // Any entry at the marker path counts as a mark, even a directory.
  fs::create_directories(needs_login_marker_path(dir, "gcp"));
  EXPECT_TRUE(needs_login_flagged(dir, "gcp"));
}

TEST_F(StateTest, SessionToken) {
  // Version 4 UUID in lowercase hex: the third group starts with 4, and the fourth starts with 8,
  // 9, a or b.
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string token = load_or_create_session_token(dir);
  EXPECT_TRUE(std::regex_match(token, uuid_v4)) << token;
  EXPECT_EQ(read_file(dir / "session-token"), token);
  EXPECT_EQ(file_mode(dir / "session-token"), 0600u);
  EXPECT_EQ(load_or_create_session_token(dir), token);

  // A stored token is trimmed of surrounding white space. A token that is all white space counts
  // as absent, and a new one is generated and saved in its place.
  env.write_file(dir / "session-token", "  word \n");
  EXPECT_EQ(load_or_create_session_token(dir), "word");

  env.write_file(dir / "session-token", " \t\n");
  const std::string fresh = load_or_create_session_token(dir);
  EXPECT_TRUE(std::regex_match(fresh, uuid_v4)) << fresh;
  EXPECT_EQ(read_file(dir / "session-token"), fresh);

  // Cannot be saved: still a token, just not the same next time.
  env.write_file(env.root() / "file", "");
  // A regular file given as config dir makes saving fail, yet a token is still returned.
  const std::string unsaved = load_or_create_session_token(env.root() / "file");
  EXPECT_TRUE(std::regex_match(unsaved, uuid_v4)) << unsaved;
}

TEST_F(StateTest, ImportActiveJson) {
  const fs::path active = dir / "active.json";
  const Context legacy = context("aws", "123/Legacy");

  // With no active.json present, the import creates nothing, not even the config directory.
  import_active_json(dir); // nothing there: nothing happens
  EXPECT_FALSE(fs::exists(dir));

  env.write_file(active, plugin::to_json_string(legacy));
  import_active_json(dir);
  EXPECT_FALSE(fs::exists(active));
  EXPECT_EQ(load_default_context(dir, "aws"), legacy);

  // An existing default wins.
  env.write_file(active, plugin::to_json_string(context("aws", "999/Newer")));
  import_active_json(dir);
  EXPECT_FALSE(fs::exists(active));
  EXPECT_EQ(load_default_context(dir, "aws"), legacy);

  // Unparsable, or naming a provider id that is no valid id: deleted, nothing else.
  for (const std::string& text : {std::string("{"), plugin::to_json_string(context("../x", "1"))}) {
    env.write_file(active, text);
    import_active_json(dir);
    EXPECT_FALSE(fs::exists(active)) << text;
  }
  EXPECT_EQ(list_default_contexts(dir), std::vector<Context>{legacy});
  EXPECT_FALSE(fs::exists(dir / "x.json"));
}

TEST_F(StateTest, EverythingIsPrivateWhateverTheUmask) {
  // Under an open mask another user could otherwise replace defaults/aws.json and choose which
  // role the bare /credentials path serves.
  {
    // The mask is 0 only inside this block. Each writer must set 0600 on files and 0700 on
    // directories itself, and storing tokens also creates vault.key.
    testing::ScopedUmask open_mask(0);
    ensure_config_dir(dir);
    write_default_context(dir, context("aws", "1/A"));
    write_context_cache(dir, "aws", {context("aws", "1/A")});
    mark_needs_login(dir, "gcp");
    load_or_create_session_token(dir);
    const plugin::Timestamp now = plugin::now_utc();
    Vault(dir).store_tokens("aws", plugin::AuthTokens{"aws", {{"access_token", "a"}}, now, now});
    ASSERT_TRUE(try_append_audit(dir, AuditEvent::Login, "aws", "x").ok());
  }
  EXPECT_EQ(file_mode(env.config_home()), 0700u);
  // The expected list marks directories with a trailing slash and gives each entry's octal mode.
  EXPECT_EQ(testing::modes_below(env.config_home()),
            (std::vector<std::string>{
                "vorn-vantor/ 0700", "vorn-vantor/audit.log 0600", "vorn-vantor/cache/ 0700",
                "vorn-vantor/cache/aws-contexts.json 0600", "vorn-vantor/defaults/ 0700",
                "vorn-vantor/defaults/aws.json 0600", "vorn-vantor/needs-login/ 0700",
                "vorn-vantor/needs-login/gcp 0600", "vorn-vantor/session-token 0600",
                "vorn-vantor/vault.key 0600", "vorn-vantor/vault/ 0700",
                "vorn-vantor/vault/aws.enc 0600"}));
}

TEST(DisplayPath, UnderHome) {
  const std::optional<fs::path> home = fs::path("/home/u");
  struct Case {
    const char* path;
    const char* shown;
  };
  // The home prefix is replaced only at a path-component boundary, so /home/user is kept whole
  // under a home of /home/u. Home itself, with or without a final slash, shows as "~/".
  const Case cases[] = {
      {"/home/u/file", "~/file"},
      {"/home/u/.config/vorn-vantor/config.toml", "~/.config/vorn-vantor/config.toml"},
      {"/home/u", "~/"},
      {"/home/u/", "~/"},
      {"/home/user/file", "/home/user/file"},
      {"/etc/x", "/etc/x"},
      {"rel/x", "rel/x"},
      {"/tmp/\xff", "/tmp/\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_path(c.path, home), c.shown) << c.path;
  }
  // Without a known home, the path is shown unchanged.
  EXPECT_EQ(display_path("/home/u/x", std::nullopt), "/home/u/x");
}

} // namespace
} // namespace vantor::core
