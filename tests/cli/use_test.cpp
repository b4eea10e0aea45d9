// The `use` command in process: choosing a context, the answers it accepts, its messages, the
// resolution of a provider's contexts, and the whole command with a scripted provider, login,
// picker and daemon helpers.
#include "cli/use.hpp"

#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "fakes/fake_plugin.hpp"
#include "support/loopback.hpp"
#include "support/run_async.hpp"
#include "support/test_env.hpp"
#include "util/runtime.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <system_error>

namespace vantor::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugin::Context;
using testing::FakePlugin;

// Builds a Context by position, so the braces must follow the order of Context's members:
// provider, id, display name, an empty member, tags, another empty member, region. By default the
// region is eu-west-1 and the provider is aws.
Context context(std::string id, std::string name, std::string region = "eu-west-1",
                std::vector<std::string> tags = {}, std::string provider = "aws") {
  return Context{std::move(provider), std::move(id), std::move(name), {}, std::move(tags), {},
                 std::move(region)};
}

// Answers handed out one after the other; a test that reads more than it scripted fails.
AnswerReader answers(std::vector<std::string> lines) {
  // The queue sits behind a shared pointer, so every copy of the returned reader takes from the
  // same list. Each call removes the front entry.
  auto queue = std::make_shared<std::vector<std::string>>(std::move(lines));
  return [queue] {
    // Running past the script records a non-fatal failure and gives an empty string. The code
    // under test then goes on as if the user had pressed Enter.
    if (queue->empty()) {
      ADD_FAILURE() << "read an answer nobody scripted";
      return std::string();
    }
    std::string next = queue->front();
    queue->erase(queue->begin());
    return next;
  };
}

// A picker that fails the test if it is ever opened. Pass it wherever a pattern or a numbered list
// should decide the choice.
ContextPicker no_picker() {
  return [](const std::vector<Context>&, const std::optional<std::string>&) {
    ADD_FAILURE() << "the picker was opened";
    return std::optional<Context>();
  };
}

// Gives the what() text of any std::exception that the action throws, or the marker "(no error)"
// when nothing is thrown. Exceptions of other types still propagate.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

// ---------------------------------------------------------------------------------------------
// Choosing a context

std::vector<Context> twelve_teams() {
  // Ids run from 100000000001/Dev to 100000000012/Dev and names from team-01 to team-12. Team 3
  // has an empty region, so its listing line ends in a bare space.
  std::vector<Context> all;
  for (int i = 1; i <= 12; ++i) {
    // The {:02} format zero-pads, so 7 gives "07" and 12 stays "12".
    const std::string n = fmt::format("{:02}", i);
    all.push_back(context("1000000000" + n + "/Dev", "team-" + n, i == 3 ? "" : "us-east-1"));
  }
  return all;
}

// Each pattern must resolve without a prompt or a picker. The answer reader is empty and no_picker
// fails on use, so any listing or question breaks the case.
TEST(ChooseUseContext, PatternHits) {
  const std::vector<Context> admins{context("111/AdminRO", "prod admin ro"),
                                    context("111/Admin", "prod admin"),
                                    context("222/Admin", "staging admin")};
  struct Case {
    std::string pattern;
    std::vector<Context> contexts;
    std::string chosen_id;
  };
  // "111/admin" shows that the exact-id rule ignores case. "staging" and "team-07" each match
  // exactly one context, so no list is printed.
  const std::vector<Case> cases{
      // The exact id wins among partial matches, without a list.
      {"111/Admin", admins, "111/Admin"},
      {"111/admin", admins, "111/Admin"},
      // A single hit is taken.
      {"staging", admins, "222/Admin"},
      {"team-07", twelve_teams(), "100000000007/Dev"},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    const auto chosen = choose_use_context(c.pattern, c.contexts, "aws", std::nullopt, answers({}),
                                           err, no_picker());
    ASSERT_TRUE(chosen) << c.pattern;
    EXPECT_EQ(chosen->id, c.chosen_id) << c.pattern;
    // An empty err shows that the choice printed no numbered list.
    EXPECT_EQ(err.str(), "") << c.pattern;
  }
}

// A pattern with no match throws. The message names both the pattern and the provider, and nothing
// is written to err.
TEST(ChooseUseContext, NoHitNamesPatternAndProvider) {
  std::ostringstream err;
  EXPECT_EQ(error_of([&] {
              choose_use_context("zzz", twelve_teams(), "aws", std::nullopt, answers({}), err,
                                 no_picker());
            }),
            "No contexts matching 'zzz' in aws");
  EXPECT_EQ(err.str(), "");
}

// Twelve contexts match "team", but only the first ten are listed and the prompt offers [1-10].
// The line for team-03 ends in "team-03 " because its region is empty.
TEST(ChooseUseContext, NumberedChoiceListsTenOfTwelve) {
  std::string listing = "Multiple matches for 'team' in aws:\n";
  for (int i = 1; i <= 10; ++i) {
    listing += fmt::format("  {}. team-{:02} {}\n", i, i, i == 3 ? "" : "us-east-1");
  }
  listing += "Select [1-10]: ";

  struct Case {
    std::string answer;
    std::optional<std::string> chosen_id; // none: "Invalid selection"
  };
  // "+3" and " 10 \r" are accepted after the sign and the blanks are dropped. "11" is refused
  // because it lies outside the ten listed entries, even though twelve contexts exist. The
  // twenty-digit answer must be refused rather than overflow into a valid index. {} means the same
  // as std::nullopt here.
  const std::vector<Case> cases{
      {"+3", "100000000003/Dev"}, {"3", "100000000003/Dev"}, {" 10 \r", "100000000010/Dev"},
      {"1", "100000000001/Dev"},  {"11", std::nullopt},      {"0", std::nullopt},
      {"x", std::nullopt},        {"", std::nullopt},        {"-3", std::nullopt},
      {"3x", std::nullopt},       {"+", std::nullopt},       {"99999999999999999999", {}},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    std::optional<Context> chosen;
    // When the choice throws, chosen stays empty and the error text is kept for the check below.
    const std::string error = error_of([&] {
      chosen = choose_use_context("team", twelve_teams(), "aws", std::nullopt, answers({c.answer}),
                                  err, no_picker());
    });
    // The listing is printed in full whether the answer is then accepted or not.
    EXPECT_EQ(err.str(), listing) << c.answer;
    if (c.chosen_id) {
      ASSERT_TRUE(chosen) << c.answer << ": " << error;
      EXPECT_EQ(chosen->id, *c.chosen_id) << c.answer;
    } else {
      EXPECT_EQ(error, "Invalid selection") << c.answer;
    }
  }
}

// With no pattern, the picker receives the full list and the current id unchanged, and its answer
// is returned as it is. This holds both for a pick and for a cancel (an empty optional), and no
// text is written.
TEST(ChooseUseContext, WithoutPatternThePickerDecides) {
  const std::vector<Context> all{context("1/A", "alpha"), context("2/B", "beta")};
  for (const std::optional<Context>& picked :
       {std::optional<Context>(all[1]), std::optional<Context>()}) {
    std::vector<Context> shown;
    std::optional<std::string> shown_current;
    std::ostringstream err;
    const auto chosen = choose_use_context(
        std::nullopt, all, "aws", std::string("1/A"), answers({}), err,
        [&](const std::vector<Context>& contexts, const std::optional<std::string>& current) {
          shown = contexts;
          shown_current = current;
          return picked;
        });
    EXPECT_EQ(chosen, picked);
    EXPECT_EQ(shown, all);
    EXPECT_EQ(shown_current, std::optional<std::string>("1/A"));
    EXPECT_EQ(err.str(), "");
  }
}

// ---------------------------------------------------------------------------------------------
// Answers and messages

TEST(UseAnswers, OnlyASingleYConfirms) {
  // Only a lone y or Y confirms, after surrounding blanks and the carriage return are trimmed.
  // "yes", "yy" and "y y" are all refusals.
  const std::vector<std::pair<std::string, bool>> cases{
      {"y", true}, {"Y", true},  {"  y \r", true}, {"yes", false}, {"n", false},
      {"", false}, {"N", false}, {"yy", false},    {"Yes", false}, {"y y", false},
  };
  for (const auto& [answer, expected] : cases) {
    EXPECT_EQ(confirms_switch(answer), expected) << "'" << answer << "'";
  }
}

TEST(UseAnswers, SelectionNumbers) {
  // Each tuple holds an answer, the number of listed entries and the expected zero-based index.
  // For example, "007" with 10 entries gives 7, which becomes index 6, and "\t2\n" with 3 entries
  // gives index 1. The last two answers exceed any count; the larger one does not fit an unsigned
  // 64-bit value and must fail rather than wrap.
  const std::vector<std::tuple<std::string, std::size_t, std::optional<std::size_t>>> cases{
      {"1", 1, 0},
      {"+10", 10, 9},
      {"007", 10, 6},
      {"\t2\n", 3, 1},
      {"4", 3, {}},
      {"0", 3, {}},
      {"-1", 3, {}},
      {"1.0", 3, {}},
      {"", 3, {}},
      {"++1", 3, {}},
      {"1 2", 3, {}},
      {"18446744073709551616", 3, {}},
      {"18446744073709551615", 3, {}},
  };
  for (const auto& [answer, count, expected] : cases) {
    EXPECT_EQ(parse_selection(answer, count), expected) << "'" << answer << "' of " << count;
  }
}

// Only the "dangerous" tag earns the marker and the coloured name, not "production". An empty
// region still prints "()", and the provider in brackets comes from the context itself.
TEST(UseMessages, DangerousContextsAreMarked) {
  struct Case {
    Context context;
    std::string switched;
  };
  const std::vector<Case> cases{
      {context("1/A", "Prod Admin", "eu-west-1", {"dangerous"}),
       "\x1b[33m!\x1b[0m  Switched to [aws] \x1b[31mProd Admin\x1b[0m (eu-west-1)\n"},
      {context("1/A", "Prod", "", {"production"}), "Switched to [aws] Prod ()\n"},
      {context("proj", "My Project", "", {}, "gcp"), "Switched to [gcp] My Project ()\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(switched_line(c.context), c.switched) << c.context.display_name;
  }
  // The prompt ends in a blank with no line feed, so the answer the user types follows on the same
  // line.
  EXPECT_EQ(dangerous_prompt(context("1/A", "Prod Admin")),
            "\x1b[33m!\x1b[0m Context 'Prod Admin' is tagged as dangerous. Continue? [y/N]: ");
}

// Each case writes its input into a pipe and closes the write end, so the reader meets end of
// input. After the last line every read gives "", so "\n\n" yields three empty strings: an empty
// line and end of input look the same to the caller.
TEST(UseAnswers, LineReaderStopsAtTheLineFeedAndTakesEndOfInputAsEmpty) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {"3\nrest\n", {"3", "rest", ""}},
      {"no newline", {"no newline", ""}},
      {"", {""}},
      {"\n\n", {"", "", ""}},
  };
  for (const auto& [input, lines] : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The inputs are short enough to sit in the pipe's buffer, so one write finishes before
    // anything reads.
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    for (const auto& line : lines) {
      EXPECT_EQ(read_answer_line(fds[0]), line) << input;
    }
    ::close(fds[0]);
  }
}

// read() on a directory descriptor fails. The reader must turn that failure into std::system_error
// rather than return an empty answer.
TEST(UseAnswers, ReadFailureIsAnError) {
  testing::TestEnv env;
  // O_DIRECTORY makes the open fail unless the test root really is a directory, so the assertion
  // below guards the premise.
  const int dir = ::open(env.root().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  EXPECT_THROW(read_answer_line(dir), std::system_error);
  ::close(dir);
}

// ---------------------------------------------------------------------------------------------
// The provider's contexts, and the whole command

// The configuration directory of the test for the code under test, which reads it from the
// environment.
class ScopedConfigDir {
public:
  // Points the code under test at a configuration directory through the environment and puts the
  // old value back on destruction.
  explicit ScopedConfigDir(const fs::path& dir) {
    // The old value is copied into a std::string because the pointer from getenv may not survive
    // the setenv below.
    if (const char* old = std::getenv("VORN_VANTOR_CONFIG_DIR")) {
      previous_ = old;
    }
    ::setenv("VORN_VANTOR_CONFIG_DIR", dir.c_str(), 1);
  }
  // Restores the earlier value, or removes the variable if there was none, so later tests see the
  // environment as it was.
  ~ScopedConfigDir() {
    if (previous_) {
      ::setenv("VORN_VANTOR_CONFIG_DIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("VORN_VANTOR_CONFIG_DIR");
    }
  }
  // Copying is deleted so that exactly one object restores the variable.
  ScopedConfigDir(const ScopedConfigDir&) = delete;
  ScopedConfigDir& operator=(const ScopedConfigDir&) = delete;

private:
  std::optional<std::string> previous_;
};

// Fills the metadata from an id split at its first slash, so "111/Admin" gives account id "111"
// and role name "Admin". Every id passed in this file contains a slash.
Context aws_context(std::string id, std::string name, std::string account_name,
                    std::string region = "eu-west-1") {
  Context c = context(std::move(id), std::move(name), std::move(region));
  const auto slash = c.id.find('/');
  c.metadata["account_id"] = c.id.substr(0, slash);
  c.metadata["role_name"] = c.id.substr(slash + 1);
  c.metadata["account_name"] = std::move(account_name);
  return c;
}

// Runs the use command in process. It uses the registered aws and gcp fakes, scripted answers,
// picker and login, and shell scripts that stand in for the daemon and curl and log every call
// under the test root.
class UseCommand : public ::testing::Test {
protected:
  // The configuration directory must exist before any vault, cache or audit file is written. REC
  // tells both scripts where to append their records.
  void SetUp() override {
    fs::create_directories(dir());
    // A second fake, registered as gcp with its own display name, so that "Available:" lists more
    // than one provider.
    testing::FakePluginOptions gcp_options = testing::switching_like_real("gcp", dir());
    gcp_options.display_name = "Fake Sky";
    registry.register_provider(aws);
    registry.register_provider(std::make_shared<FakePlugin>(gcp_options));
    env.set("REC", env.root().string());
    // The daemon helpers' programs: a daemon that starts and ends, and a curl that answers the
    // replies of curl-replies in turn (the last one from then on): "status", "body|status", or
    // "!code" for an exit with that code and nothing printed.
    // One line per call, its arguments joined by blanks (a line feed among them one too).
    env.write_script("fake-daemon", "#!/bin/sh\necho started >> \"$REC/daemon-starts\"\n");
    // The script swallows stdin, so headers sent that way are never logged. It logs the arguments,
    // then picks the reply whose number equals the count of calls so far, held at the last reply.
    // "!n" exits with code n and prints nothing; otherwise each '|' becomes a line feed, so
    // "body|503" prints the body and then 503 on its own line.
    env.write_script("curl", "#!/bin/sh\n"
                             "cat > /dev/null\n"
                             "printf '%s\\n' \"$(printf '%s' \"$*\" | tr '\\n' ' ')\" >> "
                             "\"$REC/curl-calls\"\n"
                             "n=$(wc -l < \"$REC/curl-calls\")\n"
                             "total=$(wc -l < \"$REC/curl-replies\")\n"
                             "[ \"$n\" -gt \"$total\" ] && n=$total\n"
                             "line=$(sed -n \"${n}p\" \"$REC/curl-replies\")\n"
                             "case \"$line\" in '!'*) exit \"${line#!}\";; esac\n"
                             "printf '%s' \"$line\" | tr '|' '\\n'\n");
    // By default every probe is answered with status 200.
    curl_replies({"200"});
  }

  fs::path dir() const { return env.root() / "config"; }

  // Replaces the replies, one per line. The reply index comes from the line count of curl-calls,
  // so a rerun must also delete that file to start again at the first reply.
  void curl_replies(const std::vector<std::string>& statuses) const {
    std::string text;
    for (const auto& s : statuses) {
      text += s + "\n";
    }
    env.write_file(env.root() / "curl-replies", text);
  }

  // A missing file gives an empty vector, which the tests read as no calls or no starts.
  std::vector<std::string> lines_of(const std::string& name) const {
    const fs::path path = env.root() / name;
    std::vector<std::string> lines;
    if (!fs::exists(path)) {
      return lines;
    }
    std::istringstream in(testing::read_file(path));
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  // Stores tokens whose session ends at session_end and whose refresh ends at refresh_end. Past
  // times give a lapsed session, future times a usable one.
  void store_session(plugin::Timestamp session_end, plugin::Timestamp refresh_end,
                     const std::string& provider = "aws") const {
    core::Vault(dir()).store_tokens(
        provider, testing::fake_tokens("access", session_end, refresh_end, provider));
  }

  // The callbacks capture this and read the members only when called. Changing picked,
  // scripted_answers or daemon_session before run therefore takes effect.
  UseWorld world() {
    UseWorld w;
    w.out = &out;
    w.err = &err;
    // Unlike answers(), running out of scripted answers gives an empty string with no failure, and
    // the command takes it as a refusal.
    w.read_answer = [this] {
      std::string next;
      if (!scripted_answers.empty()) {
        next = scripted_answers.front();
        scripted_answers.erase(scripted_answers.begin());
      }
      return next;
    };
    // Records the current id the command offered and returns picked. The default empty optional
    // stands for a cancel.
    w.picker = [this](const std::vector<Context>&, const std::optional<std::string>& current) {
      picker_current = current;
      return picked;
    };
    // Always records the call. Only with login_stores does it write a fresh one-hour session and
    // put login_contexts into the cache, which the command can then read back.
    w.login = [this](const std::string& provider) -> boost::asio::awaitable<void> {
      logins.push_back(provider);
      if (login_stores) {
        store_session(plugin::now_utc() + 1h, plugin::now_utc() + 24h, provider);
        core::write_context_cache(dir(), provider, login_contexts);
      }
      co_return;
    };
    core::DaemonControlWorld daemon;
    daemon.dir = dir();
    daemon.env = env.envp();
    daemon.executable = env.bin_dir() / "fake-daemon";
    // The helpers' own pauses are not the command's; none of them really sleeps.
    daemon.sleep = [this](std::chrono::milliseconds d) { daemon_sleeps.push_back(d); };
    daemon.start_timeout = 200ms;
    // Left empty by default. The port test sets it to a port held by another listener.
    daemon.credential_port = daemon_port;
    w.daemon = daemon;
    // The probe test expects one entry here for each daemon restart.
    w.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    // Ignores the argument and reports daemon_session, where an empty optional means the daemon
    // gave no answer.
    w.daemon_session = [this](const std::string&) { return daemon_session; };
    return w;
  }

  // Builds a fresh world and command context, then drives the coroutine to completion on the
  // calling thread. It returns the exit code, and exceptions reach the caller, which run_error
  // relies on.
  int run(const UseArgs& args) {
    const UseWorld w = world();
    CommandContext command_context{runtime, dir(), dir() / "config.toml", config, registry};
    return testing::run_async(run_use(args, command_context, w));
  }

  std::string run_error(const UseArgs& args) {
    return error_of([&] { run(args); });
  }

  // Gives an empty string when the command never wrote an audit log.
  std::string audit() const {
    const fs::path path = dir() / "audit.log";
    return fs::exists(path) ? testing::read_file(path) : "";
  }

  // Coroutines run on the thread that calls run_async, so the test steps through the command in
  // order.
  util::Runtime runtime{util::Runtime::CallingThread{}};
  // Members start in declaration order. env must come before scoped and aws, which both use env's
  // root through dir().
  testing::TestEnv env;
  ScopedConfigDir scoped{env.root() / "config"};
  std::shared_ptr<FakePlugin> aws =
      std::make_shared<FakePlugin>(testing::switching_like_real("aws", dir()));
  // SetUp fills the registry. config starts empty and a test may replace it with parsed text
  // before resolving.
  plugin::PluginRegistry registry;
  core::Config config;

  // out collects what the shell would evaluate, the export lines; err collects every message for
  // the user.
  std::ostringstream out;
  std::ostringstream err;
  std::vector<std::string> scripted_answers;
  std::optional<Context> picked;
  std::optional<std::string> picker_current;
  std::vector<std::string> logins;
  // While this is false, a login is recorded but stores nothing, so the session stays unusable.
  bool login_stores = false;
  std::vector<Context> login_contexts;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::chrono::milliseconds> daemon_sleeps;
  // Where the daemon helpers look for the credential port; none: not at all.
  std::optional<std::uint16_t> daemon_port;
  // What the daemon's RPC status says of the session; none: the daemon does not answer.
  std::optional<DaemonSession> daemon_session;
};

// With no tokens, or with both ends past, the session is invalid and the provider is never asked
// to list. An open refresh end is enough even after the access end. The single pushed listing is
// used only by the third case.
TEST_F(UseCommand, ResolveGivesInvalidSessionWithoutUsableTokens) {
  const auto now = plugin::now_utc();
  struct Case {
    std::string what;
    std::optional<std::pair<plugin::Timestamp, plugin::Timestamp>> session;
    bool invalid;
    int listed;
  };
  aws->push_contexts(std::vector<Context>{aws_context("1/A", "alpha", "dev")});
  const std::vector<Case> cases{
      {"nothing stored", std::nullopt, true, 0},
      {"both lapsed", std::pair{now - 2h, now - 1h}, true, 0},
      {"access lapsed, refresh open", std::pair{now - 1h, now + 1h}, false, 1},
  };
  int listed_before = 0;
  for (const auto& c : cases) {
    // Each case clears the vault and the cache so none sees the previous one's session or list.
    // The error_code keeps a missing cache file from throwing.
    core::Vault(dir()).clear_provider_data("aws");
    std::error_code ignored;
    fs::remove(core::context_cache_path(dir(), "aws"), ignored);
    if (c.session) {
      store_session(c.session->first, c.session->second);
    }
    const auto resolved =
        testing::run_async(resolve_provider_contexts(dir(), registry, config, "aws"));
    EXPECT_EQ(resolved.session_invalid, c.invalid) << c.what;
    EXPECT_EQ(resolved.contexts.size(), c.invalid ? 0u : 1u) << c.what;
    // Compares the listings made by this case alone, against the count kept from the case before.
    EXPECT_EQ(aws->calls(FakePlugin::Op::ListContexts) - listed_before, c.listed) << c.what;
    listed_before = aws->calls(FakePlugin::Op::ListContexts);
  }
}

// The raw listing has no tags. After resolution the first context, whose account name is
// payments-prod, carries "dangerous". The profile for account 222 and role Dev replaces the second
// context's region with ap-south-1.
TEST_F(UseCommand, ResolveListsLiveCachesTheRawListAndAppliesProfiles) {
  store_session(plugin::now_utc() + 1h, plugin::now_utc() + 24h);
  const std::vector<Context> live{aws_context("111/Admin", "payments", "payments-prod"),
                                  aws_context("222/Dev", "sandbox", "sandbox")};
  aws->push_contexts(live);
  config = core::parse_config("[[providers.aws.profiles]]\naccount_id = \"222\"\n"
                              "role_name = \"Dev\"\nalias = \"sb\"\nregion = \"ap-south-1\"\n");

  const auto resolved =
      testing::run_async(resolve_provider_contexts(dir(), registry, config, "aws"));
  ASSERT_EQ(resolved.contexts.size(), 2u);
  EXPECT_FALSE(resolved.session_invalid);
  EXPECT_EQ(resolved.contexts[0].tags, std::vector<std::string>{"dangerous"});
  EXPECT_EQ(resolved.contexts[1].region, "ap-south-1");
  // The cache holds what the provider said; profiles and tags come afresh on every read.
  EXPECT_EQ(core::read_context_cache(dir(), "aws"), live);

  // The second resolution reads the cache and lists nothing.
  const auto again = testing::run_async(resolve_provider_contexts(dir(), registry, config, "aws"));
  // The second result equals the first, yet the provider still counts one listing. Profiles and
  // tags are therefore applied again to the cached raw list.
  EXPECT_EQ(again, resolved);
  EXPECT_EQ(aws->calls(FakePlugin::Op::ListContexts), 1);
}

// The first listing fails with an expired access token. The command refreshes once, stores the
// renewed tokens and lists again; only the raw list goes into the cache.
TEST_F(UseCommand, ResolveRefreshesOnceWhenTheAccessTokenIsRefused) {
  store_session(plugin::now_utc() + 1h, plugin::now_utc() + 24h);
  const std::vector<Context> live{aws_context("222/Dev", "sandbox", "sandbox")};
  aws->push_contexts(plugin::ProviderError::access_token_expired());
  aws->push_contexts(live);
  aws->push_refresh(
      testing::fake_tokens("renewed", plugin::now_utc() + 1h, plugin::now_utc() + 24h));
  const auto resolved =
      testing::run_async(resolve_provider_contexts(dir(), registry, config, "aws"));
  EXPECT_EQ(resolved.contexts.size(), 1u);
  EXPECT_EQ(aws->calls(FakePlugin::Op::Refresh), 1);
  EXPECT_EQ(core::Vault(dir()).load_tokens("aws")->secret("access_token"), "renewed");
  EXPECT_EQ(core::read_context_cache(dir(), "aws"), live);
}

// A network failure becomes a warning that names the provider's display name. The result is empty
// with the session still counted as valid, and nothing is cached, so the next resolution asks the
// provider again.
TEST_F(UseCommand, ResolveWarnsAboutAFailedListing) {
  store_session(plugin::now_utc() + 1h, plugin::now_utc() + 24h);
  aws->push_contexts(plugin::ProviderError::network("connection refused"));
  std::ostringstream warning;
  const auto resolved =
      testing::run_async(resolve_provider_contexts(dir(), registry, config, "aws", warning));
  EXPECT_EQ(resolved, (ResolvedContexts{{}, false}));
  EXPECT_EQ(warning.str(), "Warning: Fake Cloud — network error: connection refused\n");
  EXPECT_FALSE(core::read_context_cache(dir(), "aws"));
}

// Resolution names only the unknown provider; the list of available ones comes from the whole
// command. A token file that does not decrypt must throw, whatever its message.
TEST_F(UseCommand, ResolveFailures) {
  EXPECT_EQ(error_of([&] {
              testing::run_async(resolve_provider_contexts(dir(), registry, config, "azure"));
            }),
            "Unknown provider: azure");
  // A vault file that does not decrypt is the command's error.
  store_session(plugin::now_utc() + 1h, plugin::now_utc() + 24h);
  // The file is overwritten after a valid store, so only its contents are wrong, not its presence.
  env.write_file(core::Vault(dir()).token_file_path("aws"),
                 "garbage that is long enough to hold a tag");
  EXPECT_NE(error_of([&] {
              testing::run_async(resolve_provider_contexts(dir(), registry, config, "aws"));
            }),
            "(no error)");
}

// With a usable session and a cached context, the command switches without a sign-in. It prints
// the line to err and the exports to out, probes the credential URL once and audits the switch.
// With the third UseArgs member false, no default context is saved.
TEST_F(UseCommand, SwitchesPrintsExportsProbesAndAudits) {
  store_session(plugin::now_utc() + 1h, plugin::now_utc() + 24h);
  core::write_context_cache(dir(), "aws", {aws_context("111/Dev", "payments dev", "payments")});
  // The session token is created before the run, so the expected Bearer export can include it; the
  // command reads the same token file.
  const std::string token = core::load_or_create_session_token(dir());

  ASSERT_EQ(run(UseArgs{"aws", "payments", false}), 0);
  EXPECT_EQ(err.str(), "Switched to [aws] payments dev (eu-west-1)\n");
  EXPECT_EQ(out.str(), "export VORN_VANTOR_SEGMENTS=\"aws:payments-dev:green:1\"\n"
                       "export AWS_REGION=\"eu-west-1\"\n"
                       "export AWS_DEFAULT_REGION=\"eu-west-1\"\n"
                       "export AWS_CONTAINER_CREDENTIALS_FULL_URI=\""
                       "http://localhost:9911/credentials/111/Dev\"\n"
                       "export AWS_CONTAINER_AUTHORIZATION_TOKEN=\"Bearer " +
                           token + "\"\n");
  // "-H @-" makes curl read its headers from stdin, so the token never shows among the logged
  // arguments. The double blank is the -w argument's line feed turned into a blank by the script.
  EXPECT_EQ(lines_of("curl-calls"),
            std::vector<std::string>{"-s --max-time 10 -H @- -w  %{http_code} "
                                     "http://localhost:9911/credentials/111/Dev"});
  EXPECT_TRUE(logins.empty());
  EXPECT_FALSE(core::load_default_context(dir(), "aws"));
  const std::string line = audit();
  // The audit record is tab-separated and names the action, the provider and the change to the new
  // id.
  EXPECT_NE(line.find("\tSWITCH\taws\taws -> 111/Dev\n"), std::string::npos) << line;
}

// The whole command, unlike resolution alone, lists the registered providers after the unknown
// name.
TEST_F(UseCommand, UnknownProviderNamesTheAvailableOnes) {
  EXPECT_EQ(run_error(UseArgs{"azure", std::nullopt, false}),
            "Unknown provider: azure. Available: aws, gcp");
}

// No session is stored, so the command signs in once. The login writes a session and the cached
// context, and the switch then goes ahead with that context.
TEST_F(UseCommand, SignsInWhenNoSessionIsUsable) {
  login_stores = true;
  login_contexts = {aws_context("111/Dev", "payments dev", "payments")};
  ASSERT_EQ(run(UseArgs{"aws", "payments", false}), 0);
  EXPECT_EQ(logins, std::vector<std::string>{"aws"});
  EXPECT_EQ(err.str(), "No valid session for aws. Launching login...\n\n\n"
                       "Switched to [aws] payments dev (eu-west-1)\n");
  EXPECT_NE(out.str().find("credentials/111/Dev"), std::string::npos);
}

// The first half signs in and still finds an empty list, so the command fails after exactly one
// login. The second half has a usable session with an empty cached list, which fails at once with
// no login and no exports.
TEST_F(UseCommand, NoContextsEndsTheCommand) {
  // No session, and the new sign-in brings no contexts either.
  login_stores = true;
  EXPECT_EQ(run_error(UseArgs{"aws", std::nullopt, false}),
            "No contexts available for aws. Run: tvk login aws");
  EXPECT_EQ(logins.size(), 1u);

  // A usable session with an empty list asks for no sign-in.
  logins.clear();
  core::write_context_cache(dir(), "gcp", {});
  store_session(plugin::now_utc() + 1h, plugin::now_utc() + 24h, "gcp");
  EXPECT_EQ(run_error(UseArgs{"gcp", std::nullopt, false}),
            "No contexts available for gcp. Run: tvk login gcp");
  EXPECT_TRUE(logins.empty());
  EXPECT_EQ(out.str(), "");
}

// A cancelled picker exits with 0 and prints "Cancelled"; the picker was shown the saved default
// id as current. Each non-y answer to the dangerous prompt aborts with 0. Nothing is exported,
// audited or probed, and the saved default stays on 222/Dev.
TEST_F(UseCommand, CancelAndRefusalPrintNothingForTheShell) {
  store_session(plugin::now_utc() + 1h, plugin::now_utc() + 24h);
  core::write_context_cache(dir(), "aws",
                            {aws_context("111/Admin", "payments", "payments-prod"),
                             aws_context("222/Dev", "sandbox", "sandbox")});
  core::write_default_context(dir(), aws_context("222/Dev", "sandbox", "sandbox"));

  ASSERT_EQ(run(UseArgs{"aws", std::nullopt, false}), 0);
  EXPECT_EQ(err.str(), "Cancelled\n");
  EXPECT_EQ(picker_current, std::optional<std::string>("222/Dev"));

  // The answers cover a long form, a plain no, and an empty line.
  for (const std::string answer : {"yes", "n", ""}) {
    err.str("");
    scripted_answers = {answer};
    ASSERT_EQ(run(UseArgs{"aws", "111/Admin", true}), 0);
    EXPECT_EQ(err.str(), "! Context 'payments' is tagged as dangerous. Continue? [y/N]: Aborted\n")
        << answer;
  }
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(audit(), "");
  EXPECT_TRUE(lines_of("curl-calls").empty());
  EXPECT_EQ(core::load_default_context(dir(), "aws")->id, "222/Dev");

  // A lone "Y" confirms. The switch goes through, the exported segment changes for the dangerous
  // context, and with the third UseArgs member true the default moves to 111/Admin.
  err.str("");
  scripted_answers = {"Y"};
  ASSERT_EQ(run(UseArgs{"aws", "111/Admin", true}), 0);
  // A string stream is no terminal: the same words, no colours.
  EXPECT_EQ(err.str(), "! Context 'payments' is tagged as dangerous. Continue? [y/N]: "
                       "!  Switched to [aws] payments (eu-west-1)\n");
  EXPECT_NE(out.str().find("VORN_VANTOR_SEGMENTS=\"aws:payments:red:0\""), std::string::npos);
  EXPECT_EQ(core::load_default_context(dir(), "aws")->id, "111/Admin");
}

// After the switch, what the daemon says of the session decides: a sign-in only when the
// session needs one; a fault of the service is a warning, with no sign-in and no restart.
TEST_F(UseCommand, ProbeSignsInOnlyWhenTheSessionNeedsIt) {
  // Each case switches to the same cached context and then varies the probe replies and the
  // daemon's session answer. It checks the messages, logins, probes, daemon starts and the
  // command's pauses.
  store_session(plugin::now_utc() + 1h, plugin::now_utc() + 24h);
  core::write_context_cache(dir(), "aws", {aws_context("111/Dev", "payments dev", "payments")});
  const std::string switched = "Switched to [aws] payments dev (eu-west-1)\n";
  const std::string signing_in = "Session expired. Launching login...\n\n\n";
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    std::optional<DaemonSession> session;
    std::string tail;
    std::size_t logins;
    std::size_t restarts;
    std::size_t probes;
  };
  // Example "daemon says needs login": the first probe gets a body with 503 and the daemon answers
  // NeedsLogin. That leads to one login, one restart and one pause, then a second probe that gets
  // 200, so no warning follows. In "endpoint too slow, daemon silent", curl exits with 28 and the
  // daemon does not answer; a restart and a second probe with 200 end silently.
  const std::vector<Case> cases{
      {"portal throttles, session valid",
       {"Failed to fetch credentials: TooManyRequestsException: slow down|503"},
       DaemonSession::Usable,
       "Warning: credentials for 111/Dev are not available yet: Failed to fetch credentials: "
       "TooManyRequestsException: slow down\n",
       0,
       0,
       1},
      {"portal fails, daemon silent",
       {"Failed to fetch credentials: InternalServerException|503"},
       std::nullopt,
       "Warning: credentials for 111/Dev are not available yet: Failed to fetch credentials: "
       "InternalServerException\n",
       0,
       0,
       1},
      {"fetch timed out, session valid",
       {"504"},
       DaemonSession::Usable,
       "Warning: credentials for 111/Dev are not available yet: HTTP status 504\n",
       0,
       0,
       1},
      {"daemon says needs login",
       {"Context not found or not logged in|503", "200"},
       DaemonSession::NeedsLogin,
       signing_in,
       1,
       1,
       2},
      {"daemon silent, refresh refused",
       {"Session expired and refresh failed. Run: tvk login|503", "403"},
       std::nullopt,
       signing_in + "Warning: credentials still unavailable after login\n",
       1,
       1,
       2},
      {"endpoint too slow, daemon answers",
       {"!28"},
       DaemonSession::Usable,
       "Warning: credentials for 111/Dev are not available yet: no answer from the credential "
       "endpoint within 10 s\n",
       0,
       0,
       1},
      {"endpoint too slow, daemon silent", {"!28", "200"}, std::nullopt, "", 0, 1, 2},
      {"another session token", {"Unauthorized|401", "200"}, DaemonSession::Usable, "", 0, 1, 2},
  };
  // Both record files are removed because the reply index and the restart count are both read from
  // them.
  for (const auto& c : cases) {
    err.str("");
    logins.clear();
    sleeps.clear();
    std::error_code ignored;
    fs::remove(env.root() / "curl-calls", ignored);
    fs::remove(env.root() / "daemon-starts", ignored);
    curl_replies(c.replies);
    daemon_session = c.session;

    ASSERT_EQ(run(UseArgs{"aws", "payments", false}), 0) << c.name;
    EXPECT_EQ(err.str(), switched + c.tail) << c.name;
    EXPECT_EQ(logins.size(), c.logins) << c.name;
    EXPECT_EQ(lines_of("curl-calls").size(), c.probes) << c.name;
    EXPECT_EQ(lines_of("daemon-starts").size(), c.restarts) << c.name;
    // Each restart comes with exactly one pause of the command's own.
    EXPECT_EQ(sleeps.size(), c.restarts) << c.name;
  }
}

// The port answers, but no daemon of this directory runs: a login cannot help.
TEST_F(UseCommand, PortHeldByAnotherProgramIsAnErrorWithoutASignIn) {
  store_session(plugin::now_utc() + 1h, plugin::now_utc() + 24h);
  core::write_context_cache(dir(), "aws", {aws_context("111/Dev", "payments dev", "payments")});
  testing::LoopbackListener holder;
  daemon_port = holder.port();
  curl_replies({"401"});
  // Who holds it depends on the daemons this user runs elsewhere.
  const std::string error = run_error(UseArgs{"aws", "payments", false});
  EXPECT_THAT(
      error, ::testing::StartsWith(fmt::format("Credential port {} is served by ", holder.port())));
  EXPECT_THAT(error, ::testing::EndsWith(
                         fmt::format(", not by the daemon of {}. Give this configuration its own "
                                     "port: tvk config set providers.aws.port <port>",
                                     dir().string())));
  EXPECT_TRUE(logins.empty());
  EXPECT_EQ(lines_of("curl-calls").size(), 1u);
  EXPECT_TRUE(lines_of("daemon-starts").empty());
}

// Status 000 leads to a restart message and then a warning when the endpoint still does not
// answer. The exit is still 0 and the switch is still audited, since the audit does not wait for
// the probe.
TEST_F(UseCommand, SilentEndpointIsRestartedByTheProbeWithoutASignIn) {
  store_session(plugin::now_utc() + 1h, plugin::now_utc() + 24h);
  core::write_context_cache(dir(), "aws", {aws_context("111/Dev", "payments dev", "payments")});
  curl_replies({"000"});
  ASSERT_EQ(run(UseArgs{"aws", "payments", false}), 0);
  EXPECT_EQ(err.str(), "Switched to [aws] payments dev (eu-west-1)\n"
                       "Credential endpoint not responding, restarting daemon...\n"
                       "Warning: credential endpoint still not responding after daemon restart\n");
  EXPECT_TRUE(logins.empty());
  EXPECT_NE(audit().find("\tSWITCH\taws\taws -> 111/Dev\n"), std::string::npos);
}

} // namespace
} // namespace vantor::cli
