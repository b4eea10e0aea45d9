/*
 * Builds the fake gcloud: a shell script written into the test's bin folder, plus a state folder
 * that the script reads on every call. The C++ side only writes files (mode, delay, failure texts,
 * one numbered rule stem per argument list, and a default reply), so a test can change the answers
 * between calls without rewriting the script. The script appends its pid, stream targets and
 * arguments to calls.log, which calls() parses back. ScopedPath and fake_path put the bin folder
 * ahead of the system folders on PATH.
 */
#include "fakes/fake_gcloud.hpp"

#include <cstdlib>
#include <sstream>

namespace vantor::testing {

namespace fs = std::filesystem;

namespace {

// Escapes only quotes and backslashes, so a"b becomes "a\"b"; that is enough for the ids and names
// the tests pass in.
std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

// Puts a tab before each argument, giving "\tauth\tlist" for {"auth", "list"}, the same form the
// script builds in $args and compares with the .args files.
std::string tab_joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    out += '\t';
    out += arg;
  }
  return out;
}

// One failure text for the script: "{}" becomes the command's dotted name.
std::string script_text(const char* text) {
  std::string out(text);
  // The text must contain "{}", or replace throws. The %s lets the script's printf put in the
  // dotted command name.
  out.replace(out.find("{}"), 2, "%s");
  return out;
}

} // namespace

FakeGcloud::FakeGcloud(const TestEnv& env) : env_(env), dir_(env.root() / "fake-gcloud") {
  fs::create_directories(dir_ / "rules");
  env_.write_file(dir_ / "calls.log", "");
  env_.write_file(dir_ / "mode", "rules");
  env_.write_file(dir_ / "delay", "0");
  env_.write_file(dir_ / "offline.txt", script_text(gcloud_says::kOffline));
  env_.write_file(dir_ / "reauth.txt", script_text(gcloud_says::kReauth));
  env_.write_file(dir_ / "signed-out.txt", script_text(gcloud_says::kSignedOut));
  // A NUL byte and then an account line follow the garbage bytes.
  env_.write_file(dir_ / "garbage.txt", std::string(gcloud_says::kGarbage) + std::string(1, '\0') +
                                            "me@example.com\n");
  write_reply(dir_ / "default", GcloudReply{});
  const std::string dir = dir_.string();
  // The folder is embedded in single quotes. Each call logs itself, sleeps for the delay, and
  // builds a name from its non-option arguments ("projects list --format=json" gives
  // gcloud.projects.list). A mode other than rules may answer first. Otherwise the first rule
  // whose .args file equals the arguments is used, or the default reply.
  path_ = env_.write_script("gcloud", "#!/bin/sh\ndir='" + dir + R"SH('
in=$(readlink /proc/$$/fd/0)
out=$(readlink /proc/$$/fd/1)
args=""
for a in "$@"; do args="$args	$a"; done
printf '%s	%s	%s%s\n' "$$" "$in" "$out" "$args" >> "$dir/calls.log"
sleep "$(cat "$dir/delay")"
mode=$(cat "$dir/mode")
name=gcloud
for a in "$@"; do case "$a" in -*) ;; *) name="$name.$a" ;; esac; done
local=no
case "$1" in --version|config) local=yes ;; auth) [ "$2" = list ] && local=yes ;; esac
fail() { printf "$(cat "$dir/$1.txt")\n" "$name" >&2; exit 1; }
case "$mode" in
  hang) exec sleep 600 ;;
  garbage) cat "$dir/garbage.txt"; exit 0 ;;
  offline) [ $local = yes ] || fail offline ;;
  reauth) [ $local = yes ] || fail reauth ;;
  signed-out)
    if [ "$1" = auth ] && [ "$2" = list ]; then
      echo 'No credentialed accounts.' >&2; exit 0
    fi
    [ $local = yes ] || fail signed-out ;;
esac
rule="$dir/default"
for f in "$dir"/rules/*.args; do
  [ -e "$f" ] || continue
  if [ "$(cat "$f")" = "$args" ]; then rule="${f%.args}"; break; fi
done
cat "$rule.out"
cat "$rule.err" >&2
action=$(cat "$rule.action")
case "$action" in
  hang) exec sleep 600 ;;
  signal\ *) kill -s "${action#signal }" $$; exit 99 ;;
  *) exit "${action#exit }" ;;
esac
)SH");
}

void FakeGcloud::write_reply(const fs::path& stem, const GcloudReply& reply) const {
  env_.write_file(stem.string() + ".out", reply.out);
  env_.write_file(stem.string() + ".err", reply.err);
  // hang takes precedence over signal, and signal over the exit code.
  std::string action = "exit " + std::to_string(reply.exit_code);
  if (reply.hang) {
    action = "hang";
  } else if (reply.signal) {
    action = "signal " + *reply.signal;
  }
  env_.write_file(stem.string() + ".action", action);
}

void FakeGcloud::on(const std::vector<std::string>& args, const GcloudReply& reply) {
  // try_emplace keeps the stem of an argument list that already has a rule, so a second on()
  // overwrites that rule's reply files. A new list gets the next number: the first rule is
  // rules/0, the second rules/1.
  auto [it, added] = rules_.try_emplace(args, dir_ / "rules" / std::to_string(rules_.size()));
  const fs::path& stem = it->second;
  if (added) {
    env_.write_file(stem.string() + ".args", tab_joined(args));
  }
  write_reply(stem, reply);
}

void FakeGcloud::otherwise(const GcloudReply& reply) { write_reply(dir_ / "default", reply); }

void FakeGcloud::sign_in(const std::string& account, const std::vector<GcloudProject>& projects,
                         const std::string& token) {
  const std::string notice = gcloud_says::kUpdateNotice;
  on({"--version"}, {.out = "Google Cloud SDK 502.0.0\nbq 2.1.9\ncore 2024.12.06\n"
                            "gcloud-crc32c 1.0.0\ngsutil 5.32\n"});
  on({"auth", "list", "--filter=status:ACTIVE", "--format=value(account)"},
     {.out = account + "\n", .err = notice});
  on({"auth", "application-default", "print-access-token"}, {.out = token + "\n", .err = notice});
  std::string listing = "[\n";
  // Every project entry except the last is followed by a comma, so the listing stays valid JSON.
  for (std::size_t i = 0; i < projects.size(); ++i) {
    const GcloudProject& p = projects[i];
    listing += "  {\n    \"createTime\": \"2023-03-01T09:00:00.000Z\",\n"
               "    \"lifecycleState\": \"ACTIVE\",\n    \"name\": " +
               json_text(p.name) + ",\n    \"parent\": {\n      \"id\": \"987654321\",\n"
               "      \"type\": \"organization\"\n    },\n    \"projectId\": " +
               json_text(p.id) + ",\n    \"projectNumber\": " + json_text(p.number) + "\n  }" +
               (i + 1 < projects.size() ? ",\n" : "\n");
    // Each project also gets a rule for `config set project`, which answers only on standard
    // error.
    on({"config", "set", "project", p.id}, {.err = "Updated property [core/project].\n"});
  }
  listing += "]\n";
  on({"projects", "list", "--filter=lifecycleState:ACTIVE", "--format=json"},
     {.out = listing, .err = notice});
}

void FakeGcloud::set_mode(GcloudMode mode) {
  // Indexed by the enum's value, so this list must keep GcloudMode's order.
  const char* names[] = {"rules", "offline", "reauth", "signed-out", "hang", "garbage"};
  env_.write_file(dir_ / "mode", names[static_cast<int>(mode)]);
}

void FakeGcloud::start_slowly(std::chrono::milliseconds delay) {
  // sleep takes seconds: 1500 ms is written as "1.500000".
  env_.write_file(dir_ / "delay", std::to_string(delay.count() / 1000.0));
}

std::vector<GcloudCall> FakeGcloud::calls() const {
  std::vector<GcloudCall> calls;
  std::istringstream lines(read_file(dir_ / "calls.log"));
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Splits on tabs: fields 0 to 2 are the pid and the stdin and stdout targets, and the rest are
    // arguments. A call with no arguments gives exactly three fields and an empty argument list.
    while (true) {
      const auto tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) {
        break;
      }
      start = tab + 1;
    }
    // Lines with fewer than three fields are skipped.
    if (fields.size() < 3) {
      continue;
    }
    GcloudCall call;
    call.pid = std::stoi(fields[0]);
    call.stdin_target = fields[1];
    call.stdout_target = fields[2];
    call.args.assign(fields.begin() + 3, fields.end());
    calls.push_back(std::move(call));
  }
  return calls;
}

ScopedPath::ScopedPath(const std::string& path) {
  // The old value is only kept when PATH was set.
  if (const char* old = std::getenv("PATH")) {
    previous_ = old;
  }
  ::setenv("PATH", path.c_str(), 1);
}

ScopedPath::~ScopedPath() {
  // A PATH that was unset before the guard is unset again rather than left empty.
  if (previous_) {
    ::setenv("PATH", previous_->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

std::string fake_path(const TestEnv& env) { return env.bin_dir().string() + ":/usr/bin:/bin"; }

} // namespace vantor::testing
