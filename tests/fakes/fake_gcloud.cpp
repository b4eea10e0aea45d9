#include "fakes/fake_gcloud.hpp"

#include <cstdlib>
#include <sstream>

namespace vantor::testing {

namespace fs = std::filesystem;

namespace {

std::string tab_joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    out += '\t';
    out += arg;
  }
  return out;
}

} // namespace

FakeGcloud::FakeGcloud(const TestEnv& env) : env_(env), dir_(env.root() / "fake-gcloud") {
  fs::create_directories(dir_ / "rules");
  env_.write_file(dir_ / "calls.log", "");
  write_reply(dir_ / "default", GcloudReply{});
  const std::string dir = dir_.string();
  path_ = env_.write_script("gcloud", "#!/bin/sh\ndir='" + dir + R"SH('
in=$(readlink /proc/$$/fd/0)
out=$(readlink /proc/$$/fd/1)
args=""
for a in "$@"; do args="$args	$a"; done
printf '%s	%s	%s%s\n' "$$" "$in" "$out" "$args" >> "$dir/calls.log"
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
  std::string action = "exit " + std::to_string(reply.exit_code);
  if (reply.hang) {
    action = "hang";
  } else if (reply.signal) {
    action = "signal " + *reply.signal;
  }
  env_.write_file(stem.string() + ".action", action);
}

void FakeGcloud::on(const std::vector<std::string>& args, const GcloudReply& reply) {
  auto [it, added] = rules_.try_emplace(args, dir_ / "rules" / std::to_string(rules_.size()));
  const fs::path& stem = it->second;
  if (added) {
    env_.write_file(stem.string() + ".args", tab_joined(args));
  }
  write_reply(stem, reply);
}

void FakeGcloud::otherwise(const GcloudReply& reply) { write_reply(dir_ / "default", reply); }

std::vector<GcloudCall> FakeGcloud::calls() const {
  std::vector<GcloudCall> calls;
  std::istringstream lines(read_file(dir_ / "calls.log"));
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
      const auto tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) {
        break;
      }
      start = tab + 1;
    }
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
  if (const char* old = std::getenv("PATH")) {
    previous_ = old;
  }
  ::setenv("PATH", path.c_str(), 1);
}

ScopedPath::~ScopedPath() {
  if (previous_) {
    ::setenv("PATH", previous_->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

std::string fake_path(const TestEnv& env) { return env.bin_dir().string() + ":/usr/bin:/bin"; }

} // namespace vantor::testing
