/*
 * Reads and writes the agent allow list, a JSON array of context ids kept as a sorted set. Loading
 * turns any read or parse problem into the empty set; saving writes atomically with private file
 * mode and wraps any failure in one message.
 */
#include "core/agent_allowlist.hpp"

#include "core/state_files.hpp"
#include "util/fs.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <stdexcept>

namespace vantor::core {

AgentAllowList parse_agent_allowlist(std::string_view text) {
  // Parsing without exceptions yields a discarded value for malformed text, which fails is_array
  // and gives the empty set.
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  AgentAllowList ids;
  if (!value.is_array()) {
    return ids;
  }
  for (const auto& element : value) {
    if (!element.is_string()) {
      // A single non-string element empties the whole set instead of being skipped.
      return {};
    }
    ids.insert(element.get<std::string>());
  }
  return ids;
}

std::string format_agent_allowlist(const AgentAllowList& ids) {
  if (ids.empty()) {
    return "[]";
  }
  std::string out = "[";
  bool first = true;
  for (const auto& id : ids) {
    out += first ? "\n  " : ",\n  ";
    // The replace handler turns invalid UTF-8 in an id into replacement characters instead of
    // throwing.
    out += nlohmann::json(id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    first = false;
  }
  out += "\n]";
  return out;
}

AgentAllowList load_agent_allowlist(const std::filesystem::path& config_dir) {
  try {
    const auto text = util::read_file_if_exists(agent_allowlist_path(config_dir));
    return text ? parse_agent_allowlist(*text) : AgentAllowList{};
  } catch (const std::exception&) {
    return {};
  }
}

void save_agent_allowlist(const std::filesystem::path& config_dir, const AgentAllowList& ids) {
  try {
    util::write_file_atomic(agent_allowlist_path(config_dir), format_agent_allowlist(ids),
                            util::FileMode::Private);
  } catch (...) {
    std::throw_with_nested(std::runtime_error("Failed to write agent-allowed.json"));
  }
}

} // namespace vantor::core
