/*
 * Implements `init`: finds a live session among the providers' vaults, or else runs login (or
 * refuses when there are several providers), then approves contexts for agents, gathers every
 * provider's contexts and saves a default, merges the `tvk` MCP server into each chosen agent
 * tool's JSON file, offers the shell block, and writes the init marker only at the very end. Each
 * outside effect goes through an InitWorld member, and an unset member falls back to stderr, the
 * process environment, the terminal pickers or standard input. The MCP merge refuses to rewrite a
 * file in which any number would not survive the JSON reader.
 */
#include "cli/init.hpp"

#include "cli/agent.hpp"
#include "cli/login.hpp"
#include "cli/shell_init.hpp"
#include "cli/use.hpp"
#include "core/config.hpp"
#include "core/fuzzy.hpp"
#include "core/session.hpp"
#include "core/state_files.hpp"
#include "core/vault.hpp"
#include "tui/picker.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/line_reader.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <stdexcept>

namespace vantor::cli {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Where one agent tool keeps its file and what marks it as installed; `key` matches
// AgentTool::key.
struct ToolPlace {
  const char* key;
  // Under the home directory; none for OpenCode, which lives in the user configuration folder.
  const char* home_file;
  // A directory under home whose presence counts as the tool being installed; null for OpenCode.
  const char* marker_dir;
};

// Keys must match those in agent_tools(): a tool whose key is absent here has no config path and
// no marker directory.
constexpr ToolPlace kPlaces[] = {
    {"opencode", nullptr, nullptr},
    {"claude-code", ".claude.json", ".claude"},
    {"gemini", ".gemini/settings.json", ".gemini"},
    {"cursor", ".cursor/mcp.json", ".cursor"},
};

// Returns a pointer into the static table, so it stays valid for the whole program; nullptr for an
// unknown key.
const ToolPlace* place_of(const std::string& key) {
  for (const auto& place : kPlaces) {
    if (key == place.key) {
      return &place;
    }
  }
  return nullptr;
}

// None when no home directory can be found; a relative path with slashes joins as nested
// directories.
std::optional<fs::path> home_dir_join(const core::EnvLookup& env, const char* relative) {
  auto home = core::home_dir(env);
  if (!home) {
    return std::nullopt;
  }
  return *home / relative;
}

// OpenCode takes the command as a single array plus `enabled` and `type`, while the other tools
// take `command` and `args` separately; the manual text printed in configure_agent_mcp shows these
// same shapes.
json server_entry(const AgentTool& tool) {
  if (tool.key == "opencode") {
    return json{
        {"command", json::array({"tvk", "agent", "mcp"})}, {"enabled", true}, {"type", "local"}};
  }
  return json{{"args", json::array({"agent", "mcp"})}, {"command", "tvk"}};
}

// Only checks for a regular file named `program` in each PATH entry, not its permissions; a
// filesystem error on an entry counts as not found.
bool regular_file_on_path(const std::string& program, const core::EnvLookup& env) {
  const auto path = env("PATH");
  if (!path) {
    return false;
  }
  return std::ranges::any_of(util::path_entries(*path), [&](std::string_view dir) {
    std::error_code ec;
    return fs::is_regular_file(fs::path(dir) / program, ec);
  });
}

std::optional<std::string> read_answer_from_stdin() {
  return util::read_line(STDIN_FILENO, "Failed to read the answer");
}

// The marked block in the shell's start-up file.
ShellInstall install_from_environment(const std::string& shell, const core::EnvLookup& env) {
  const ShellInitInstall installed = install_shell_init(shell, ShellPaths::from_env(env));
  return {installed.file, installed.already_present};
}

// A JSON number as a decimal value: digits without leading or trailing zeros and a power of ten.
struct Decimal {
  bool negative = false;
  std::string digits;
  // The value is digits × 10^exponent, with a minus sign when `negative` is set.
  long long exponent = 0;
  bool operator==(const Decimal&) const = default;
};

// Walks the sign, the integer digits, the fraction digits (each one lowers the exponent) and the
// exponent part. For example, "-0.0120e2" gives digits "00120" and exponent -4+2 = -2; trimming
// then leaves "12" with exponent -1, which is -1.2.
Decimal decimal_of(std::string_view text) {
  // Clamping the running exponent keeps `exponent * 10` from overflowing on a very long run of
  // exponent digits.
  constexpr long long kExponentCap = 1'000'000'000;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  Decimal d;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    d.negative = true;
    ++i;
  }
  for (; i < text.size() && is_digit(text[i]); ++i) {
    d.digits += text[i];
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      d.digits += text[i];
      --d.exponent;
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative_exponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      negative_exponent = text[i] == '-';
      ++i;
    }
    long long exponent = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      exponent = std::min(exponent * 10 + (text[i] - '0'), kExponentCap);
    }
    d.exponent += negative_exponent ? -exponent : exponent;
  }
  const auto first = d.digits.find_first_not_of('0');
  // All-zero digits, "-0" and "0e5" included, become one canonical zero, so the sign or exponent
  // of a zero never counts as a difference.
  if (first == std::string::npos) {
    return Decimal{false, "0", 0};
  }
  d.digits.erase(0, first);
  const auto last = d.digits.find_last_not_of('0');
  // Each stripped trailing zero raises the exponent by one: "1200" becomes "12" with exponent 2.
  d.exponent += static_cast<long long>(d.digits.size() - 1 - last);
  d.digits.erase(last + 1);
  return d;
}

// Finds the first number that the JSON reader would change: one it reads as floating point
// (integers past 64 bits included) whose value is not the one written.
class InexactNumbers final : public nlohmann::json_sax<json> {
public:
  std::optional<std::string> first;

  // `value` is the double that was read and `text` is the token as written. json's dump prints a
  // double in its shortest round-trip form, so comparing the two decimals finds a lossy read:
  // "0.1" matches, but "0.10000000000000000001" dumps as "0.1" and is recorded. Only the first
  // such number is kept.
  bool number_float(number_float_t value, const string_t& text) override {
    if (!first && (!std::isfinite(value) || decimal_of(json(value).dump()) != decimal_of(text))) {
      first = text;
    }
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false stops the walk. The caller only runs this after json::parse has succeeded, so
  // a syntax error is not expected here.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

std::optional<std::string> first_inexact_number(const std::string& text) {
  InexactNumbers check;
  json::sax_parse(text, &check);
  return check.first;
}

std::string display(const fs::path& path, const core::EnvLookup& env) {
  return core::display_path(path, core::home_dir(env));
}

} // namespace

// Built once. Its order sets the order of the selection rows and of the files written.
const std::vector<AgentTool>& agent_tools() {
  static const std::vector<AgentTool> tools = {
      {"opencode", "OpenCode", "mcp", "opencode"},
      {"claude-code", "Claude Code", "mcpServers", "claude"},
      {"gemini", "Gemini CLI", "mcpServers", "gemini"},
      {"cursor", "Cursor", "mcpServers", "cursor"},
  };
  return tools;
}

// Tools with a home file resolve under the home directory. OpenCode uses $XDG_CONFIG_HOME when it
// is set and non-empty, so XDG_CONFIG_HOME=/x gives /x/opencode/opencode.json, and otherwise
// ~/.config/opencode/opencode.json.
std::optional<fs::path> agent_tool_config_path(const std::string& key, const core::EnvLookup& env) {
  const ToolPlace* place = place_of(key);
  if (place == nullptr) {
    return std::nullopt;
  }
  if (place->home_file != nullptr) {
    return home_dir_join(env, place->home_file);
  }
  if (const auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    return fs::path(*xdg) / "opencode" / "opencode.json";
  }
  return home_dir_join(env, ".config/opencode/opencode.json");
}

// The first check that passes wins, in this order: the config file exists, the marker directory
// exists, or the program is on PATH. A filesystem error counts as a failed check rather than
// throwing.
bool detect_agent_tool(const AgentTool& tool, const core::EnvLookup& env) {
  std::error_code ec;
  if (const auto file = agent_tool_config_path(tool.key, env); file && fs::exists(*file, ec)) {
    return true;
  }
  const ToolPlace* place = place_of(tool.key);
  if (place != nullptr && place->marker_dir != nullptr) {
    if (const auto dir = home_dir_join(env, place->marker_dir); dir && fs::is_directory(*dir, ec)) {
      return true;
    }
  }
  return regular_file_on_path(tool.program, env);
}

// Detection decides whether the row starts ticked. The hint reads, for example, "(not detected)
// (will create ~/.cursor/mcp.json)" for a missing tool whose file is absent.
tui::MultiSelectRow agent_tool_row(const AgentTool& tool, const core::EnvLookup& env) {
  const bool detected = detect_agent_tool(tool, env);
  std::string hint;
  std::error_code ec;
  if (const auto file = agent_tool_config_path(tool.key, env); !file) {
    hint = "(unknown config location)";
  } else if (fs::exists(*file, ec)) {
    hint = fmt::format("({})", display(*file, env));
  } else {
    hint = fmt::format("(will create {})", display(*file, env));
  }
  if (!detected) {
    hint = fmt::format("(not detected) {}", hint);
  }
  return tui::MultiSelectRow{tool.key, tool.label, std::move(hint), detected};
}

// Writes to the link's target so that a linked file keeps its link. A missing file starts as an
// empty object after its parent directories are created, and a blank file also counts as an empty
// object. An existing `tvk` entry returns false before the inexact-number check, so such a file is
// never rejected or rewritten.
bool add_mcp_server_entry(const AgentTool& tool, const fs::path& file) {
  const fs::path target = util::resolve_file_link(file);
  json document = json::object();
  std::optional<std::string> inexact;
  if (const auto text = util::read_file_if_exists(target)) {
    if (!util::trim_ascii(*text).empty()) {
      try {
        document = json::parse(*text);
      } catch (const json::exception& error) {
        // A syntax error, or a number past the floating-point range.
        throw std::runtime_error(
            fmt::format("{} has invalid JSON: {}", file.string(), error.what()));
      }
      inexact = first_inexact_number(*text);
    }
  } else if (target.has_parent_path()) {
    fs::create_directories(target.parent_path());
  }
  if (!document.is_object()) {
    throw std::runtime_error(fmt::format("{} is not a JSON object", file.string()));
  }
  // operator[] inserts null for an absent key, and the next step turns that into an empty table.
  json& table = document[tool.server_table_key];
  if (table.is_null()) {
    table = json::object();
  }
  if (!table.is_object()) {
    throw std::runtime_error(
        fmt::format("`{}` is not an object in {}", tool.server_table_key, file.string()));
  }
  if (table.contains("tvk")) {
    return false;
  }
  if (inexact) {
    // Rewriting would round it; the user's file is worth more than our entry.
    throw std::runtime_error(fmt::format("{} holds the number {}, which would not be written back "
                                         "exactly; the file was left unchanged",
                                         file.string(), *inexact));
  }
  table["tvk"] = server_entry(tool);
  // Indented by two, non-ASCII left as is, invalid UTF-8 replaced instead of thrown, with a
  // trailing line feed. Keys are written sorted, because json's object type is an ordered map.
  util::replace_user_file(target,
                          document.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
  return true;
}

// Keys come out in sorted order, with the time before the version.
std::string init_marker_document(plugin::Timestamp now) {
  const json marker{{"initialized_at", util::format_rfc3339_numeric_offset(now)},
                    {"version", VANTOR_VERSION}};
  return marker.dump(2) + "\n";
}

// Trims ASCII blanks and lowercases ASCII only, so " YES " installs while "yep" does not.
bool accepts_shell_offer(const std::optional<std::string>& answer) {
  if (!answer) {
    return false;
  }
  std::string lower(util::trim_ascii(*answer));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower.empty() || lower == "y" || lower == "yes";
}

// A cancelled selection (none) and an empty selection print different messages. A failure for one
// tool is printed and the loop moves on, so one bad file does not stop the others.
void configure_agent_mcp(const InitWorld& world) {
  std::ostream& err = world.err != nullptr ? *world.err : std::cerr;
  const core::EnvLookup env = world.env ? world.env : core::process_env();
  std::vector<tui::MultiSelectRow> rows;
  for (const auto& tool : agent_tools()) {
    rows.push_back(agent_tool_row(tool, env));
  }
  err << "\nSelect which agent tools to configure the tvk MCP server for:\n\n" << std::flush;
  const auto selected = world.multiselect ? world.multiselect(rows) : tui::run_multiselect(rows);
  if (!selected) {
    err << "\nSkipped MCP setup. You can re-run `tvk init` any time.\n";
    return;
  }
  if (selected->empty()) {
    err << "\nNo tools selected — skipping MCP setup.\n"
        << "\nAdd the tvk MCP server manually:\n\n"
        << "OpenCode  (~/.config/opencode/opencode.json):\n"
        << "  \"mcp\": { \"tvk\": { \"type\": \"local\", \"command\": [\"tvk\", \"agent\", "
           "\"mcp\"], \"enabled\": true } }\n"
        << "\nClaude Code (~/.claude.json), Gemini CLI (~/.gemini/settings.json), Cursor "
           "(~/.cursor/mcp.json):\n"
        << "  \"mcpServers\": { \"tvk\": { \"command\": \"tvk\", \"args\": [\"agent\", "
           "\"mcp\"] } }\n";
    return;
  }
  err << "\n";
  for (const auto& tool : agent_tools()) {
    if (!selected->contains(tool.key)) {
      continue;
    }
    try {
      const auto file = agent_tool_config_path(tool.key, env);
      if (!file) {
        throw std::runtime_error("unknown config location");
      }
      if (add_mcp_server_entry(tool, *file)) {
        err << fmt::format("✓ {}: added tvk MCP to {}\n", tool.label, display(*file, env));
      } else {
        err << fmt::format("✓ {}: tvk MCP already configured\n", tool.label);
      }
    } catch (const std::exception& e) {
      err << fmt::format("⚠ {}: {}\n", tool.label, e.what());
    }
  }
}

// Everything real: an empty InitWorld leaves every member unset.
boost::asio::awaitable<int> run_init(const InitArgs& args, CommandContext& context) {
  return run_init(args, context, InitWorld{});
}

boost::asio::awaitable<int> run_init(const InitArgs& args, CommandContext& context,
                                     InitWorld world) {
  std::ostream& err = world.err != nullptr ? *world.err : std::cerr;
  const core::EnvLookup env = world.env ? world.env : core::process_env();
  const fs::path& dir = context.config_dir;
  // Sorted ids give a fixed order to the session check and to context gathering.
  const auto provider_ids = context.registry.sorted_provider_ids();
  const plugin::Timestamp now = world.now ? world.now() : plugin::now_utc();

  err << "vorn-vantor init — setting up agent cloud credentials\n\n";

  // Any provider whose stored tokens do not need a new login is enough; the search stops at the
  // first one.
  bool authenticated = false;
  for (const auto& id : provider_ids) {
    try {
      const auto tokens = core::Vault(dir).load_tokens(id);
      if (tokens && core::session_health(&*tokens, now) != core::SessionHealth::NeedsLogin) {
        authenticated = true;
        break;
      }
    } catch (const std::exception&) {
      // An unreadable session is no session; the next provider may have one.
    }
  }
  // With several providers and no session, this throws and lists the login commands. Otherwise
  // login runs unless it was skipped, and a skipped login simply carries on without a session.
  if (authenticated) {
    err << "✓ Authenticated\n";
  } else if (!args.skip_login && provider_ids.size() > 1) {
    // Which provider to sign in to is the user's choice: say how to, rather than fail in login.
    std::vector<std::string> commands;
    for (const auto& [id, provider] : context.registry.sorted_providers()) {
      commands.push_back(fmt::format("`tvk login {}` ({})", id, provider->display_name()));
    }
    throw std::runtime_error(fmt::format("No active session. Sign in first with {}, then run "
                                         "`tvk init` again.",
                                         fmt::join(commands, " or ")));
  } else if (!args.skip_login) {
    err << "No active session. Starting login...\n\n" << std::flush;
    if (world.login) {
      co_await world.login();
    } else {
      // Only init's own steps are shown: login's shell code and default hint have no reader here.
      LoginWorld quiet;
      quiet.shell_output = false;
      const LoginArgs login_args{};
      co_await run_login(login_args, context, quiet);
    }
    err << "\n";
  }

  err << "\nSelect which contexts agents can access:\n\n" << std::flush;
  if (world.allow) {
    world.allow();
  } else {
    agent_allow(dir, provider_ids, AgentWorld{&err, {}});
  }

  // Gathered from every provider, and a provider that fails adds nothing. Only an empty total
  // stops init.
  std::vector<plugin::Context> contexts;
  for (const auto& id : provider_ids) {
    try {
      auto resolving =
          resolve_provider_contexts(context.config_dir, context.registry, context.config, id, err);
      const ResolvedContexts resolved = co_await std::move(resolving);
      contexts.insert(contexts.end(), resolved.contexts.begin(), resolved.contexts.end());
    } catch (const std::exception&) {
      // This provider adds nothing to choose from.
    }
  }
  if (contexts.empty()) {
    throw std::runtime_error("No contexts available to set as a default. Authenticate first with "
                             "`tvk login`, then re-run `tvk init`.");
  }
  std::optional<std::string> current;
  // The first saved default is preselected in the picker.
  if (const auto defaults = core::list_default_contexts(dir); !defaults.empty()) {
    current = defaults.front().id;
  }

  plugin::Context chosen;
  // A context given on the command line takes the best fuzzy hit without asking.
  if (args.default_context) {
    const auto hits = core::fuzzy_match(*args.default_context, contexts);
    if (hits.empty()) {
      throw std::runtime_error(fmt::format("No context matching '{}'", *args.default_context));
    }
    chosen = hits.front().context;
  } else {
    err << "\nChoose a default context (used by agents and `tvk exec` when no context is "
           "given):\n\n"
        << std::flush;
    const auto picked =
        world.picker ? world.picker(contexts, current) : tui::run_picker(contexts, current);
    // Returns 0 without the marker, so init still counts as unfinished.
    if (!picked) {
      err << "\nNo default context selected — setup is incomplete. Re-run `tvk init` to "
             "finish.\n";
      co_return 0;
    }
    chosen = *picked;
  }
  core::write_default_context(dir, chosen);
  err << fmt::format("✓ Default context: [{}] {}\n", chosen.provider_id, chosen.display_name);

  // A copy carrying the resolved stream and lookup, so the MCP step writes to the same stream and
  // reads the same environment; any multiselect override passes through unchanged.
  InitWorld tools_world = world;
  tools_world.err = &err;
  tools_world.env = env;
  configure_agent_mcp(tools_world);

  const auto shell = world.detect_shell ? world.detect_shell() : detect_shell(env);
  if (!shell) {
    err << "\nSkipping shell integration — couldn't detect your shell from $SHELL.\n"
        << "Add it later with: tvk shell-init --install <bash|zsh|fish>\n";
  } else {
    err << fmt::format("\nAdd vorn-vantor to your shell ({})? Enables `tvk use` / `tvk login`. "
                       "[Y/n]: ",
                       *shell)
        << std::flush;
    const auto answer = world.read_answer ? world.read_answer() : read_answer_from_stdin();
    // At end of input, ends the prompt line; accepts_shell_offer then treats the missing answer as
    // no.
    if (!answer) {
      err << "\n";
    }
    if (accepts_shell_offer(answer)) {
      const ShellInstall installed =
          world.install_shell ? world.install_shell(*shell) : install_from_environment(*shell, env);
      const std::string rc = display(installed.rc_file, env);
      if (installed.already_present) {
        err << fmt::format("✓ Shell integration already present in {}\n", rc);
      } else {
        err << fmt::format("✓ Wrote shell integration to {}\n", rc)
            << fmt::format("  Restart your shell or run: source {}\n", rc);
      }
    } else {
      err << fmt::format("Skipped. Add it later with: tvk shell-init --install {}\n", *shell);
    }
  }

  // Makes sure the directory exists before the marker is written into it.
  core::ensure_config_dir(dir);
  const fs::path marker = core::init_marker_path(dir);
  try {
    // Read again, so the marker records when init finished rather than when it started.
    const plugin::Timestamp written = world.now ? world.now() : plugin::now_utc();
    util::write_file_atomic(marker, init_marker_document(written), util::FileMode::Default);
  } catch (...) {
    // Keeps the original failure nested under the message that names the marker path.
    std::throw_with_nested(
        std::runtime_error(fmt::format("Failed to write init marker to {}", marker.string())));
  }
  err << "\n✓ Done. Restart your agent session to pick up the MCP server.\n";
  co_return 0;
}

} // namespace vantor::cli
