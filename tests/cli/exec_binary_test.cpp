// `tvk exec` from the built program: credentials from the fake SSO service and the fake gcloud
// reach the child, its status comes back, and the audit line is written after it ran.
#include "core/agent_allowlist.hpp"
#include "fakes/fake_gcloud.hpp"
#include "support/exec_world.hpp"
#include "support/failure_case.hpp"
#include "support/process_probe.hpp"
#include "support/run_binary.hpp"
#include "support/serve_child.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace vantor::testing {
namespace {

// Prints the variables the child sees, "-" for unset ones, separated by "|".
std::vector<std::string> print_vars(const std::vector<std::string>& names) {
  // Each name becomes "${NAME--}", which gives the value when the variable is set, even to an
  // empty value, and "-" only when it is unset. Each value is followed by "|". For example, names
  // {A, B} with only A=x set print "x|-|".
  std::string script;
  for (const auto& name : names) {
    script += "printf '%s|' \"${" + name + "--}\"; ";
  }
  return {"sh", "-c", script};
}

// Putting "--" between the tool's words and the command keeps every later word away from the
// option parser. For example, ({"exec"}, {"sh","-c","true"}) gives exec -- sh -c true.
std::vector<std::string> exec_args(std::vector<std::string> before,
                                   const std::vector<std::string>& command) {
  before.push_back("--");
  before.insert(before.end(), command.begin(), command.end());
  return before;
}

TEST(ExecBinary, AwsCredentialsReplaceTheContainerEndpoint) {
  CredentialWorld w;
  // Two roles are cached under one account, so the pattern aws:Admin must choose between them
  // without listing accounts.
  core::write_context_cache(
      w.env.config_dir(), "aws",
      {CredentialWorld::aws_context("ReadOnly"), CredentialWorld::aws_context("Admin")});
  // The calling shell points at a stale container endpoint and token. The last two "-" fields of
  // the expected output show that the child gets neither.
  w.env.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://localhost:1/credentials/x");
  w.env.set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer stale");
  const BinaryRun run = run_binary(
      w.env, exec_args({"exec", "-c", "aws:Admin"},
                       print_vars({"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                                   "AWS_SESSION_TOKEN", "AWS_REGION", "AWS_DEFAULT_REGION",
                                   "AWS_CONTAINER_CREDENTIALS_FULL_URI",
                                   "AWS_CONTAINER_AUTHORIZATION_TOKEN"})));
  ASSERT_EQ(run.status, 0) << run.err;
  // The fields follow the order of print_vars: key, secret, token, the two region variables, and
  // then the two container variables, which are unset.
  EXPECT_EQ(run.out, "ASIAFAKEKEY|fake/secret+key|fake-session-token|eu-west-1|eu-west-1|-|-|");
  // Credentials never reach the log or the messages.
  EXPECT_EQ(run.err.find(kSecretKey), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(kSessionToken), std::string::npos) << run.err;

  // There is exactly one credentials request, for the role the pattern chose.
  const auto requests = w.sso.requests(sso::kCredentials);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].params.at("role_name"), "Admin");
  // The cache was used: nothing was listed live.
  EXPECT_EQ(w.sso.count(sso::kAccounts), 0u);
  // The audit line has three tab-separated fields: the event, the provider, and the child's first
  // word with the label of the context.
  EXPECT_EQ(w.audit_lines(),
            (std::vector<std::string>{"CRED_FETCH\taws\texec sh (aws as 111111111111/Admin)"}));
}

// The child's region is the context's; a context without one leaves the SDK to its own
// default, never to the region the calling shell chose for another account.
TEST(ExecBinary, TheChildsRegionIsTheContextsOrNone) {
  struct Case {
    const char* name;
    std::string region;
    std::string seen;
  };
  // seen is the expected output for AWS_REGION and AWS_DEFAULT_REGION, in that order.
  const Case cases[] = {
      {"context with a region", "eu-west-1", "eu-west-1|eu-west-1|"},
      {"context without a region", "", "-|-|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialWorld w;
    core::write_default_context(w.env.config_dir(),
                                CredentialWorld::aws_context("Admin", c.region));
    // The parent sets eu-central-1 on both region variables. The case without a region must print
    // "-|-|", so these values have to be removed, not inherited.
    w.env.set("AWS_REGION", "eu-central-1");
    w.env.set("AWS_DEFAULT_REGION", "eu-central-1");
    const BinaryRun run = run_binary(
        w.env,
        exec_args({"exec"}, print_vars({"AWS_REGION", "AWS_DEFAULT_REGION", "AWS_ACCESS_KEY_ID"})));
    ASSERT_EQ(run.status, 0) << run.err;
    // The key is printed in both cases to show that credentials were set even where the region was
    // removed.
    EXPECT_EQ(run.out, c.seen + "ASIAFAKEKEY|");
  }
}

// Before the command, a word like an option that the command does not know is a usage error;
// from the command on (after "--", or from its first word) every word is the program's.
TEST(ExecBinary, AnUnknownOptionBeforeTheCommandIsAUsageError) {
  // With sh -c, the first word after the script becomes $0, so the extra "sh" in the cases below
  // is not printed; only the later words are.
  const std::string prints_args = "printf '%s|' \"$@\"";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string exec_usage = "\n\nUsage: tvk exec [OPTIONS] <COMMAND>...\n\nFor more "
                                 "information, try '--help'.\n";
  const std::string agent_usage = "\n\nUsage: tvk agent exec [OPTIONS] <COMMAND>...\n\nFor "
                                  "more information, try '--help'.\n";
  // The first six cases must be refused with status 2 and usage text on stderr. The last three
  // show that "--", "-x", "-5" and "--help" reach the child unchanged once they come after "--" or
  // after the command's first word.
  const Case cases[] = {
      {"mistyped long option",
       {"exec", "--contxt", "Admin", "--", "sh", "-c", "echo ran"},
       2,
       "",
       "error: unexpected argument '--contxt' found" + exec_usage},
      {"unknown short option",
       {"exec", "-x", "--", "sh", "-c", "echo ran"},
       2,
       "",
       "error: unexpected argument '-x' found" + exec_usage},
      {"unknown option with a value",
       {"exec", "--region=eu-west-1", "sh", "-c", "echo ran"},
       2,
       "",
       "error: unexpected argument '--region=eu-west-1' found" + exec_usage},
      {"after a known option",
       {"exec", "-c", "Admin", "--contxt", "--", "sh", "-c", "echo ran"},
       2,
       "",
       "error: unexpected argument '--contxt' found" + exec_usage},
      {"like a negative number",
       {"exec", "-5", "--", "true"},
       2,
       "",
       "error: unexpected argument '-5' found" + exec_usage},
      {"agent exec",
       {"agent", "exec", "--profle", "Admin", "--", "sh", "-c", "echo ran"},
       2,
       "",
       "error: unexpected argument '--profle' found" + agent_usage},
      {"after --, the program's",
       {"exec", "-c", "Admin", "--", "sh", "-c", prints_args, "sh", "--contxt", "-x", "--", "-5"},
       0,
       "--contxt|-x|--|-5|",
       ""},
      {"after the program's first word, the program's",
       {"exec", "sh", "-c", prints_args, "sh", "--contxt", "--help"},
       0,
       "--contxt|--help|",
       ""},
      {"agent exec after --, the program's",
       {"agent", "exec", "--", "sh", "-c", prints_args, "sh", "--profle", "-p"},
       0,
       "--profle|-p|",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialWorld w;
    // Every case gets a cached Admin default and an allowlist holding kAdminId. This way the agent
    // exec cases can fail only because of their arguments.
    w.cache_roles_with_default("Admin");
    core::save_agent_allowlist(w.env.config_dir(), {kAdminId});
    const BinaryRun run = run_binary(w.env, c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    // A usage error must stop the run before any credentials request and before any audit line.
    if (c.status == 2) {
      // Nothing ran and nothing was fetched.
      EXPECT_EQ(w.sso.count(sso::kCredentials), 0u);
      EXPECT_TRUE(w.audit_lines().empty());
    }
  }
}

TEST(ExecBinary, ShortLivedCommandRunsOnOneThread) {
  CredentialWorld w;
  // A cached context for aws:Admin lets the run finish without listing accounts.
  core::write_context_cache(w.env.config_dir(), "aws", {CredentialWorld::aws_context("Admin")});
  // The child counts the threads of its parent, the command.
  const BinaryRun run =
      run_binary(w.env, exec_args({"exec", "-c", "aws:Admin"},
                                  {"sh", "-c", "ls /proc/$PPID/task | wc -l | tr -d ' '"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "1\n");
}

TEST(ExecBinary, BothDefaultContextsInProviderOrder) {
  CredentialWorld w;
  w.store_gcp_session();
  FakeGcloud gcloud(w.env);
  // The fake gcloud answers exactly this argument list with the token. The token then shows up in
  // the child as CLOUDSDK_AUTH_ACCESS_TOKEN.
  gcloud.on({"auth", "application-default", "print-access-token"}, {"ya29.fake\n"});
  core::write_default_context(w.env.config_dir(), CredentialWorld::gcp_context("analytics"));
  // The AWS default is written after the GCP one and has an empty region.
  core::write_default_context(w.env.config_dir(), CredentialWorld::aws_context("Admin", ""));
  const BinaryRun run = run_binary(
      w.env, exec_args({"exec"},
                       print_vars({"AWS_ACCESS_KEY_ID", "AWS_REGION", "CLOUDSDK_AUTH_ACCESS_TOKEN",
                                   "GOOGLE_CLOUD_PROJECT", "CLOUDSDK_CORE_PROJECT"})));
  ASSERT_EQ(run.status, 0) << run.err;
  // The context has no region, so none is set.
  EXPECT_EQ(run.out, "ASIAFAKEKEY|-|ya29.fake|analytics|analytics|");
  // A single audit line names both contexts with aws before gcp, even though the gcp default was
  // written first.
  EXPECT_EQ(w.audit_lines(),
            (std::vector<std::string>{
                "CRED_FETCH\taws\texec sh (aws as 111111111111/Admin, gcp as analytics)"}));
}

struct StatusCase {
  std::string name;
  std::string script;
  // expected is the exit status the command must return for this script.
  int expected;
};

// The audit lines of credential fetches.
std::vector<std::string> fetch_lines(const CredentialWorld& w) {
  std::vector<std::string> fetches = w.audit_lines();
  // Only the credential-fetch lines are kept, so other audit lines cannot change the comparison.
  std::erase_if(fetches, [](const std::string& line) { return !line.starts_with("CRED_FETCH"); });
  return fetches;
}

// `exec` and `agent exec` answer a child's end alike.
struct CommandForm {
  std::string name;
  std::vector<std::string> words; // before "--"
  // audit is the one fetch line expected from this form. It differs between the two forms.
  std::string audit;
};

const CommandForm kCommandForms[] = {
    {"Exec", {"exec"}, "CRED_FETCH\taws\texec sh (aws as 111111111111/Admin)"},
    {"AgentExec", {"agent", "exec"}, "CRED_FETCH\taws\tagent exec sh as 111111111111/Admin"},
};

// ExecStatusTest runs every command form against every status case. ExecStopTest runs once per
// form.
class ExecStatusTest : public ::testing::TestWithParam<std::tuple<CommandForm, StatusCase>> {};
class ExecStopTest : public ::testing::TestWithParam<CommandForm> {};

TEST_P(ExecStatusTest, ChildStatusIsPassedOn) {
  const auto& [form, status] = GetParam();
  CredentialWorld w;
  core::write_default_context(w.env.config_dir(), CredentialWorld::aws_context("Admin"));
  // The allowlist is needed only by the agent exec form; plain exec runs the same way with it.
  core::save_agent_allowlist(w.env.config_dir(), {kAdminId});
  const BinaryRun run = run_binary(w.env, exec_args(form.words, {"sh", "-c", status.script}));
  EXPECT_EQ(run.status, status.expected) << run.err;
  // The audit line is written even after a failure or a signal.
  EXPECT_EQ(fetch_lines(w), (std::vector<std::string>{form.audit}));
}

// An exit code is passed on as it is. A death by signal gives 128 plus the signal number, for
// example TERM 15 → 143 and INT 2 → 130.
INSTANTIATE_TEST_SUITE_P(
    Children, ExecStatusTest,
    ::testing::Combine(
        ::testing::ValuesIn(kCommandForms),
        ::testing::Values(StatusCase{"Success", "exit 0", 0}, StatusCase{"ExitThree", "exit 3", 3},
                          StatusCase{"KilledByTerm", "kill -TERM $$", 143},
                          // An interrupt that reaches the command as well as the
                          // child: the command outlives it and reports it.
                          StatusCase{"InterruptToBoth", "kill -INT $PPID; kill -INT $$", 130})),
    [](const auto& param_info) {
      // Names are joined form-first, for example "ExecExitThree" or "AgentExecKilledByTerm".
      return std::get<0>(param_info.param).name + std::get<1>(param_info.param).name;
    });

// SIGTERM sent to the command alone (by `timeout`, a supervisor) reaches its child, which cleans
// up; the command then ends by it too, after its audit line. No child is left running.
TEST_P(ExecStopTest, AStopSignalReachesTheChildFirst) {
  const CommandForm& form = GetParam();
  CredentialWorld w;
  core::write_default_context(w.env.config_dir(), CredentialWorld::aws_context("Admin"));
  core::save_agent_allowlist(w.env.config_dir(), {kAdminId});
  const std::filesystem::path pid_file = w.env.root() / "child.pid";
  // The child writes its pid to a .tmp file and renames it into place. The poll below therefore
  // never reads a partly written pid.
  w.env.set("PIDFILE", pid_file.string());
  ServeChild command(
      w.env, exec_args(form.words, {"sh", "-c",
                                    "trap 'echo cleaned > \"$PIDFILE.done\"; exit 0' TERM; "
                                    "echo $$ > \"$PIDFILE.tmp\"; mv \"$PIDFILE.tmp\" \"$PIDFILE\"; "
                                    "while :; do sleep 0.1; done"}));
  // This polls at most 1000 times, 10 ms apart, which is about ten seconds, for the child to start
  // and record its pid.
  for (int i = 0; i < 1000 && !std::filesystem::exists(pid_file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(pid_file)) << command.err();
  const pid_t child = std::stoi(read_file(pid_file));
  ::kill(command.pid(), SIGTERM);
  // The command must end by the same signal, which gives the status 128 + SIGTERM.
  EXPECT_EQ(command.finish(), 128 + SIGTERM) << command.err();
  // The .done file can only come from the child's TERM trap. It shows that the signal reached the
  // child and its cleanup ran.
  EXPECT_EQ(read_file(w.env.root() / "child.pid.done"), "cleaned\n");
  EXPECT_TRUE(process_gone(child));
  EXPECT_EQ(fetch_lines(w), (std::vector<std::string>{form.audit}));
}

INSTANTIATE_TEST_SUITE_P(
    Children, ExecStopTest, ::testing::ValuesIn(kCommandForms),
    [](const auto& param_info) { return param_info.param.name; });

// The child can never start here. The command fails with status 1 and the system's error text, and
// writes no audit line.
TEST(ExecBinary, ProgramThatCannotStartFailsWithoutAuditLine) {
  CredentialWorld w;
  core::write_default_context(w.env.config_dir(), CredentialWorld::aws_context("Admin"));
  const BinaryRun run = run_binary(w.env, {"exec", "--", "no-such-program-here"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: Failed to start no-such-program-here: No such file or directory\n");
  EXPECT_TRUE(w.audit_lines().empty());
}

// The credentials URL `use` exports for a context of this world.
std::string switched_url(const std::string& context_id) {
  // The context id is appended to a fixed base. The cases below show that exec reads the shell's
  // context back from this part of the URL.
  return "http://localhost:9911/credentials/" + context_id;
}

TEST(ExecBinary, WithoutAPatternTheShellsContextComesBeforeTheDefault) {
  struct Case {
    const char* name;
    std::optional<std::string> url;
    std::vector<std::string> args;
    std::string role;
  };
  // Only a URL of this base that ends in a context id picks ReadOnly. A bare base, another host or
  // no URL at all fall back to the default, Admin.
  const Case cases[] = {
      {"switched shell", switched_url("111111111111/ReadOnly"), {"exec"}, "ReadOnly"},
      {"switched shell, provider named",
       switched_url("111111111111/ReadOnly"),
       {"exec", "--provider", "aws"},
       "ReadOnly"},
      {"a URL that names no context", "http://localhost:9911/credentials", {"exec"}, "Admin"},
      {"another endpoint", "http://169.254.170.2/v2/credentials/abc", {"exec"}, "Admin"},
      {"no URL", std::nullopt, {"exec"}, "Admin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialWorld w;
    w.cache_roles_with_default("Admin");
    if (c.url) {
      w.env.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", *c.url);
    }
    const BinaryRun run = run_binary(w.env, exec_args(c.args, print_vars({"AWS_ACCESS_KEY_ID"})));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "ASIAFAKEKEY|");
    const auto requests = w.sso.requests(sso::kCredentials);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].params.at("role_name"), c.role);
    EXPECT_EQ(w.audit_lines(), (std::vector<std::string>{"CRED_FETCH\taws\texec sh (aws as "
                                                         "111111111111/" +
                                                         c.role + ")"}));
  }
}

// The URL names a role that is neither cached nor the default.
TEST(ExecBinary, ShellSwitchedToAContextNoLongerListedFails) {
  CredentialWorld w;
  core::write_default_context(w.env.config_dir(), CredentialWorld::aws_context("Admin"));
  w.env.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", switched_url("111111111111/Gone"));
  const BinaryRun run = run_binary(w.env, {"exec", "--", "sh", "-c", "echo ran"});
  // The run fails with status 1 and fetches nothing, instead of falling back to the default Admin.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: This shell is switched to aws context 111111111111/Gone, which aws "
                     "no longer lists. Run: tvk use aws <context>\n");
  // Looked for in the cache and then live, never served from the default.
  EXPECT_EQ(w.sso.count(sso::kCredentials), 0u);
}

TEST(ExecBinary, APatternMatchingSeveralContextsNamesTheOneTaken) {
  CredentialWorld w;
  core::write_context_cache(
      w.env.config_dir(), "aws",
      {CredentialWorld::aws_context("ReadOnly"), CredentialWorld::aws_context("Admin")});
  // "prod" matches both cached contexts. The command goes on with the one it names on stderr,
  // ReadOnly here.
  const BinaryRun several = run_binary(w.env, {"exec", "-c", "prod", "--", "true"});
  ASSERT_EQ(several.status, 0) << several.err;
  EXPECT_EQ(several.err,
            "'prod' matches 2 contexts; using [aws] prod / ReadOnly (111111111111/ReadOnly)\n");
  // The lowercase "admin" finds exactly one context, so nothing is written to stderr.
  const BinaryRun one = run_binary(w.env, {"exec", "-c", "admin", "--", "true"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.err, "");
}

// With a cache or without, an exact id finds what the matcher finds: the cached record, else
// the context the portal knows by that id, else the matcher's answer among the listed ones.
TEST(ExecBinary, AnExactIdTakesTheCachedRecordElseIsAskedForWithoutListing) {
  struct Case {
    const char* name;
    std::vector<std::string> cached;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    // listings counts the account-listing requests. roles_asked lists the role names in the order
    // they were asked for.
    std::size_t listings;
    std::vector<std::string> roles_asked;
  };
  // For example, in "another case, no cache" the exact id is first asked for directly with
  // "readonly". The portal does not know it, so the accounts are listed once and the matched
  // "ReadOnly" is asked for next, which gives {"readonly","ReadOnly"}.
  const Case cases[] = {
      // Region and all as the listing gives them: the configured default region.
      {"no cache",
       {},
       {"exec", "-c", "111111111111/Admin"},
       0,
       "ASIAFAKEKEY|eu-west-1|",
       "",
       0,
       {"Admin"}},
      {"no cache, provider named",
       {},
       {"exec", "--provider", "aws", "-c", "111111111111/Admin"},
       0,
       "ASIAFAKEKEY|eu-west-1|",
       "",
       0,
       {"Admin"}},
      {"cached",
       {"ReadOnly", "Admin"},
       {"exec", "-c", "111111111111/Admin"},
       0,
       "ASIAFAKEKEY|ap-south-1|",
       "",
       0,
       {"Admin"}},
      // The portal knows the role in another case: matched among the listed contexts.
      {"another case, no cache",
       {},
       {"exec", "-c", "111111111111/readonly"},
       0,
       "ASIAFAKEKEY|eu-west-1|",
       "",
       1,
       {"readonly", "ReadOnly"}},
      {"another case, cached",
       {"ReadOnly", "Admin"},
       {"exec", "-c", "111111111111/readonly"},
       0,
       "ASIAFAKEKEY|ap-south-1|",
       "",
       0,
       {"ReadOnly"}},
      {"unknown, no cache",
       {},
       {"exec", "-c", "111111111111/Gone"},
       1,
       "",
       "Error: No context matching '111111111111/Gone'\n",
       1,
       {"Gone"}},
      // A role the account lacks never becomes one that starts like it.
      {"the start of a role, no cache",
       {},
       {"exec", "-c", "111111111111/Read"},
       1,
       "",
       "Error: No context matching '111111111111/Read'\n",
       1,
       {"Read"}},
      {"the start of a role, cached",
       {"ReadOnly", "Admin"},
       {"exec", "-c", "111111111111/Read"},
       1,
       "",
       "Error: No context matching '111111111111/Read'\n",
       0,
       {}},
      // The cache is all the provider has to say: nothing is asked.
      {"unknown to the cache",
       {"Admin"},
       {"exec", "-c", "aws:111111111111/Gone"},
       1,
       "",
       "Error: No context matching 'aws:111111111111/Gone'\n",
       0,
       {}},
      // Not an exact id: listed as before.
      {"pattern, no cache",
       {},
       {"exec", "-c", "aws:Admin"},
       0,
       "ASIAFAKEKEY|eu-west-1|",
       "",
       1,
       {"Admin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialWorld w;
    w.answer_as_the_portal();
    // Cached contexts carry ap-south-1, while contexts from the service get eu-west-1. The printed
    // region therefore shows which record was used.
    if (!c.cached.empty()) {
      std::vector<plugin::Context> cached;
      for (const auto& role : c.cached) {
        cached.push_back(CredentialWorld::aws_context(role, "ap-south-1"));
      }
      core::write_context_cache(w.env.config_dir(), "aws", cached);
    }
    const BinaryRun run =
        run_binary(w.env, exec_args(c.args, print_vars({"AWS_ACCESS_KEY_ID", "AWS_REGION"})));
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(w.sso.count(sso::kAccounts), c.listings);
    // This confirms that an unknown or partial role never turns into a request for a role that
    // merely starts like it.
    EXPECT_EQ(w.roles_asked(), c.roles_asked);
  }
}

class ExecFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ExecFailureTest, FailsBeforeTheChildRuns) {
  CredentialWorld w;
  core::write_context_cache(w.env.config_dir(), "aws", {CredentialWorld::aws_context("Admin")});
  // Every credentials request is refused. Only the CredentialsRefused case gets far enough for
  // this error to appear in its message.
  w.sso.on(sso::kCredentials,
           [](const FakeRequest&) { return sso::portal_error("ResourceNotFoundException"); });
  auto args = GetParam().args;
  args.insert(args.end(), {"--", "sh", "-c", "echo ran"});
  const BinaryRun run = run_binary(w.env, args);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // The whole error is written with an "Error: " prefix and a newline. Nothing reaches stdout and
  // no audit line is written.
  EXPECT_EQ(run.err, "Error: " + GetParam().error + "\n");
  EXPECT_TRUE(w.audit_lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ExecFailureTest,
    ::testing::Values(
        FailureCase{"NoMatch", {"exec", "-c", "aws:staging"}, "No context matching 'aws:staging'"},
        FailureCase{"NoDefaultForProvider",
                    {"exec", "--provider", "gcp"},
                    "No default context for gcp. Run: tvk use gcp <context> --default"},
        FailureCase{"NoDefaultAtAll",
                    {"exec"},
                    "No default context. Run: tvk use <provider> <context> --default"},
        FailureCase{"NotSignedIn", {"exec", "-c", "gcp:"}, "No context matching 'gcp:'"},
        FailureCase{"CredentialsRefused",
                    {"exec", "-c", "Admin"},
                    "Failed to get credentials for prod / Admin: context not found: Account "
                    "111111111111 role Admin not found"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(ExecBinary, DefaultContextWithoutSessionIsNotAuthenticated) {
  CredentialWorld w;
  core::write_default_context(w.env.config_dir(), CredentialWorld::gcp_context("analytics"));
  // No GCP session is stored, so the default GCP context cannot be served.
  const BinaryRun run = run_binary(w.env, {"exec", "--provider", "gcp", "--", "true"});
  EXPECT_EQ(run.status, 1);
  // The stale-session warning comes first, then the error.
  EXPECT_NE(run.err.find("Error: Not authenticated for gcp\n"), std::string::npos) << run.err;
}

} // namespace
} // namespace vantor::testing
