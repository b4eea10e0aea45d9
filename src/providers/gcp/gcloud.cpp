/*
 * Runs the gcloud command-line tool and turns its output and failures into values and provider
 * errors. Unattended runs share unattended_spec (no stdin, a time limit, a new process group) and
 * run_gcloud, whose failures are classified from stderr text by classify_gcloud_failure.
 * Interactive sign-ins inherit the terminal and have no limit. On top of these sit the strict
 * project-list parser, the access-token fetch, and the browser-based application-default sign-in,
 * which is bounded by its own deadline.
 */
#include "providers/gcp/gcloud.hpp"

#include "util/process.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <signal.h>
#include <string.h>

#include <array>
#include <set>
#include <stdexcept>

namespace vantor::providers::gcp {

using plugin::ProviderError;
using plugin::Result;

namespace {

constexpr const char* program = "gcloud";

util::ProcessSpec gcloud_spec(const std::vector<std::string>& args) {
  util::ProcessSpec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.emplace_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  return spec;
}

// A run nobody answers for on a terminal: bounded in time, and in a group of its own that ends
// with us however we end (a signal, a crash), so that no gcloud outlives the command or the
// daemon that started it.
util::ProcessSpec unattended_spec(const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit) {
  util::ProcessSpec spec = gcloud_spec(args);
  spec.stdin_mode = util::Input::Null;
  spec.timeout = limit;
  spec.group = util::ProcessGroup::New;
  return spec;
}

// Quoted for messages: {"auth", "login"} gives `gcloud auth login` in backquotes.
std::string command_text(const std::vector<std::string>& args) {
  return "`gcloud " + util::join(args, " ") + "`";
}

std::string unicode_lower(const std::string& text) {
  std::string out;
  // Lowercases with the root locale, so matching does not change with the user's locale, and
  // non-ASCII letters are lowered too.
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string deadline_text(std::chrono::milliseconds deadline) {
  // Whole seconds print as seconds and anything else as milliseconds: 30000 gives "30s", 1500
  // gives "1500ms".
  if (deadline.count() % 1000 == 0) {
    return std::to_string(deadline.count() / 1000) + "s";
  }
  return std::to_string(deadline.count()) + "ms";
}

std::string signal_name(int sig) {
  // sigabbrev_np gives the name without its prefix, such as "KILL" for 9, or null for an unknown
  // number, which prints as "signal 64".
  if (const char* abbreviation = ::sigabbrev_np(sig)) {
    return std::string("SIG") + abbreviation;
  }
  return "signal " + std::to_string(sig);
}

ProviderError timed_out_error(const std::vector<std::string>& args,
                              std::chrono::milliseconds limit) {
  // A run stopped at its limit counts as a network failure, not as a missing gcloud.
  return ProviderError::network(command_text(args) + " did not answer within " +
                                deadline_text(limit) + " and was stopped");
}

} // namespace

std::vector<std::string> gcloud_login_args() { return {"auth", "login"}; }

std::vector<std::string> gcloud_adc_login_args() {
  return {"auth", "application-default", "login"};
}

std::vector<std::string> gcloud_active_account_args() {
  return {"auth", "list", "--filter=status:ACTIVE", "--format=value(account)"};
}

std::vector<std::string> gcloud_set_project_args(std::string project_id) {
  return {"config", "set", "project", std::move(project_id)};
}

Result<Done> require_gcloud(std::chrono::milliseconds limit) {
  const std::vector<std::string> args = {"--version"};
  util::ProcessSpec spec = unattended_spec(args, limit);
  spec.stdout_mode = util::Output::Null;
  spec.stderr_mode = util::Output::Null;
  const auto result = util::run_process(spec);
  // The time-out is told apart first; any other spawn failure or non-zero exit is then reported as
  // gcloud not being installed.
  if (result.ok() && result->timed_out) {
    return timed_out_error(args, limit);
  }
  if (!result.ok() || !result->succeeded()) {
    return gcloud_not_found_error();
  }
  return Done{};
}

bool check_gcloud_installed(std::chrono::milliseconds limit) {
  return require_gcloud(limit).ok();
}

ProviderError gcloud_not_found_error() {
  return ProviderError::other("gcloud not found on PATH. Install the Google Cloud SDK: "
                              "https://cloud.google.com/sdk/docs/install");
}

ProviderError classify_gcloud_failure(std::string_view stderr_bytes) {
  // A reply that says the service could not be reached is an outage, whatever else it says:
  // gcloud wraps such a failure in its advice to sign in again.
  static constexpr std::array<std::string_view, 10> unreachable = {
      "httpsconnectionpool",
      "max retries exceeded",
      "connectionerror",
      "temporary failure in name resolution",
      "failed to resolve",
      "name or service not known",
      "failed to establish a new connection",
      "network is unreachable",
      "connection refused",
      "timed out",
  };
  static constexpr std::array<std::string_view, 10> needs_login = {
      "reauth",
      "invalid_rapt",
      "invalid_grant",
      "active account",
      "does not have any valid credentials",
      "there was a problem refreshing",
      "gcloud auth login",
      "application-default login",
      "credentials were not found",
      "not have application default credentials",
  };
  static constexpr std::array<std::string_view, 4> network = {
      "network",
      "timed out",
      "could not reach",
      "connection",
  };
  // Bytes that are not valid UTF-8 are replaced before lowercasing, so any stderr can be searched.
  const std::string text = util::utf8_lossy(stderr_bytes);
  const std::string lower = unicode_lower(text);
  auto contains = [&lower](std::string_view phrase) {
    return lower.find(phrase) != std::string::npos;
  };
  // The message keeps gcloud's own casing; only the matching uses the lowercased copy.
  const std::string trimmed(util::trim_ascii(text));
  // The lists are checked in order. "connection refused ... run gcloud auth login" is an outage
  // because unreachable comes first. "reauth ... connection" needs a new login because the broad
  // network words come last.
  for (auto phrase : unreachable) {
    if (contains(phrase)) {
      return ProviderError::network(trimmed);
    }
  }
  for (auto phrase : needs_login) {
    if (contains(phrase)) {
      return ProviderError::refresh_token_expired();
    }
  }
  for (auto phrase : network) {
    if (contains(phrase)) {
      return ProviderError::network(trimmed);
    }
  }
  // With no phrase matched, the trimmed text becomes an Other error, which may be empty.
  return ProviderError::other(trimmed);
}

namespace {

ProviderError gcloud_run_failure(const std::vector<std::string>& args,
                                 const util::ProcessResult& result) {
  ProviderError error = classify_gcloud_failure(result.err);
  // Network and login errors go back as classified; only Other errors get the command, signal or
  // status added.
  if (error.kind() != ProviderError::Kind::Other) {
    return error;
  }
  // Said in so many words when gcloud itself says nothing of why it ended.
  const std::string said = error.message().empty() ? "" : ": " + error.message();
  // A signal outranks the exit status: SIGKILL with stderr "boom" gives "`gcloud ...` was killed
  // by SIGKILL: boom".
  if (result.term_signal) {
    return ProviderError::other(command_text(args) + " was killed by " +
                                signal_name(*result.term_signal) + said);
  }
  // An unexplained exit such as status 2 with empty stderr is reported with its status, or -1 when
  // there is no code.
  if (said.empty()) {
    return ProviderError::other(command_text(args) + " exited with status " +
                                std::to_string(result.code_or_minus_one()) + " and no message");
  }
  // Otherwise gcloud's own trimmed stderr is the whole message.
  return error;
}

} // namespace

Result<std::string> run_gcloud(const std::vector<std::string>& args,
                               std::chrono::milliseconds limit) {
  util::ProcessSpec spec = unattended_spec(args, limit);
  spec.stdout_mode = util::Output::Capture;
  spec.stderr_mode = util::Output::Capture;
  const auto result = util::run_process(spec);
  if (!result.ok()) {
    // A missing binary gets the install hint; other spawn failures carry the runner's message.
    if (result.error().not_found()) {
      return gcloud_not_found_error();
    }
    return ProviderError::other("failed to run gcloud: " + result.error().message());
  }
  // Checked before success, so a run stopped at its limit is always reported as a time-out.
  if (result->timed_out) {
    return timed_out_error(args, limit);
  }
  if (result->succeeded()) {
    // Stdout is returned untrimmed; callers trim what they need.
    return util::utf8_lossy(result->out);
  }
  return gcloud_run_failure(args, result.value());
}

Result<Done> run_gcloud_interactive(const std::vector<std::string>& args) {
  util::ProcessSpec spec = gcloud_spec(args);
  spec.stdin_mode = util::Input::Inherit;
  // Whatever gcloud prints goes to our stderr, keeping our own stdout free of it while the user
  // still sees it.
  spec.stdout_mode = util::Output::Stderr;
  spec.stderr_mode = util::Output::Inherit;
  const auto result = util::run_process(spec);
  if (!result.ok()) {
    if (result.error().not_found()) {
      return gcloud_not_found_error();
    }
    return ProviderError::login_failed("failed to run gcloud " + util::join(args, " ") + ": " +
                                       result.error().message());
  }
  if (result->succeeded()) {
    return Done{};
  }
  // Stderr goes to the terminal and is not captured, so a failed sign-in is LoginFailed with only
  // its status, never classified.
  return ProviderError::login_failed("`gcloud " + util::join(args, " ") + "` exited with status " +
                                     std::to_string(result->code_or_minus_one()));
}

Result<std::string> gcloud_print_access_token(std::chrono::milliseconds limit) {
  auto output = run_gcloud({"auth", "application-default", "print-access-token"}, limit);
  if (!output.ok()) {
    return output.error();
  }
  std::string token(util::trim_ascii(output.value()));
  // Output that is empty or only whitespace means there is no token, and the user must sign in
  // again.
  if (token.empty()) {
    return ProviderError::refresh_token_expired();
  }
  return token;
}

Result<std::vector<Project>> parse_gcloud_projects(std::string_view text) {
  using nlohmann::json;
  static const std::set<std::string, std::less<>> known = {"projectId", "name", "projectNumber",
                                                           "labels"};
  try {
    // The reader keeps the last of repeated keys; a repeated field of a project is an error.
    std::vector<std::set<std::string>> seen;
    auto check_keys = [&seen](int /*depth*/, json::parse_event_t event, json& parsed) {
      if (event == json::parse_event_t::object_start) {
        seen.emplace_back();
      } else if (event == json::parse_event_t::object_end && !seen.empty()) {
        seen.pop_back();
      } else if (event == json::parse_event_t::key && seen.size() == 1) {
        const auto& key = parsed.get_ref<const std::string&>();
        if (known.count(key) != 0 && !seen.back().insert(key).second) {
          throw std::runtime_error("duplicate field `" + key + "`");
        }
      }
      return true;
    };
    // Both a throw from the callback and the parser's own parse error land in the catch below.
    const json doc = json::parse(text.begin(), text.end(), check_keys);
    if (!doc.is_array()) {
      throw std::runtime_error("invalid type: expected a sequence of projects");
    }
    // A missing optional field reads as empty, but a present field of another type, null included,
    // is an error.
    auto text_field = [](const json& element, const char* key, bool required) {
      const auto it = element.find(key);
      if (it == element.end()) {
        if (required) {
          throw std::runtime_error(std::string("missing field `") + key + "`");
        }
        return std::string();
      }
      if (!it->is_string()) {
        throw std::runtime_error(std::string("invalid type for `") + key + "`: expected a string");
      }
      return it->get<std::string>();
    };
    std::vector<Project> projects;
    projects.reserve(doc.size());
    for (const auto& element : doc) {
      if (!element.is_object()) {
        throw std::runtime_error("invalid type: expected a project object");
      }
      Project project;
      project.project_id = text_field(element, "projectId", true);
      project.name = text_field(element, "name", false);
      project.project_number = text_field(element, "projectNumber", false);
      if (const auto labels = element.find("labels"); labels != element.end()) {
        if (!labels->is_object()) {
          throw std::runtime_error("invalid type for `labels`: expected a map");
        }
        for (const auto& [key, value] : labels->items()) {
          // A single label whose value is not a string rejects the whole listing.
          if (!value.is_string()) {
            throw std::runtime_error("invalid type for label `" + key + "`: expected a string");
          }
          project.labels[key] = value.get<std::string>();
        }
      }
      projects.push_back(std::move(project));
    }
    return projects;
  } catch (const std::exception& e) {
    // Any failure rejects the whole list; a partial list is never returned.
    return ProviderError::other(std::string("failed to parse gcloud projects list: ") + e.what());
  }
}

Result<std::vector<Project>> run_gcloud_projects_list(std::chrono::milliseconds limit) {
  // Only active projects are requested, as JSON for the strict parser.
  auto output =
      run_gcloud({"projects", "list", "--filter=lifecycleState:ACTIVE", "--format=json"}, limit);
  if (!output.ok()) {
    return output.error();
  }
  return parse_gcloud_projects(output.value());
}

Result<Done> run_gcloud_adc_login(std::chrono::milliseconds deadline,
                                  std::chrono::milliseconds limit) {
  if (auto present = require_gcloud(limit); !present.ok()) {
    return present.error();
  }
  std::vector<std::string> args = gcloud_adc_login_args();
  // --launch-browser has gcloud open the browser itself, since no terminal is there to show a
  // link.
  args.emplace_back("--launch-browser");
  // The browser it opens starts a session of its own, so it outlives the group.
  util::ProcessSpec spec = unattended_spec(args, deadline);
  spec.stdout_mode = util::Output::Inherit;
  spec.stderr_mode = util::Output::Inherit;
  const auto result = util::run_process(spec);
  if (!result.ok()) {
    const auto& error = result.error();
    // Each kind of spawn failure gets its own message; only a missing binary keeps the install
    // hint.
    switch (error.kind) {
    case util::SpawnError::Kind::NotFound:
      return gcloud_not_found_error();
    case util::SpawnError::Kind::StartFailed:
      return ProviderError::login_failed("failed to run gcloud ADC login: " + error.message());
    case util::SpawnError::Kind::WaitFailed:
      return ProviderError::login_failed("error waiting for gcloud ADC login: " + error.message());
    }
  }
  // As in run_gcloud, the time-out is checked before success, so a run killed at its deadline
  // reads as timed out.
  if (result->timed_out) {
    return ProviderError::login_failed("gcloud ADC login timed out after " +
                                       deadline_text(deadline));
  }
  if (result->succeeded()) {
    return Done{};
  }
  return ProviderError::login_failed("gcloud ADC login exited with status " +
                                     std::to_string(result->code_or_minus_one()));
}

boost::asio::awaitable<Result<std::string>>
fetch_gcloud_access_token(std::chrono::milliseconds limit) {
  // `limit` is captured by value, so the work on the blocking pool does not refer to this
  // coroutine's frame.
  return run_gcloud_blocking([limit] { return gcloud_print_access_token(limit); });
}

} // namespace vantor::providers::gcp
