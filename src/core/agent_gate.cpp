/*
 * Serves the agent bearer token and the allow list from two watched files, re-reading each one
 * only when refresh detects a change. The file is examined before the mutex is taken; the mutex
 * then guards both cached values across concurrent calls.
 */
#include "core/agent_gate.hpp"

#include "core/agent_allowlist.hpp"
#include "core/state_files.hpp"
#include "util/unicode.hpp"

namespace vantor::core {

AgentGate::AgentGate(std::filesystem::path config_dir)
    : token_file_(agent_token_path(config_dir)), allowlist_file_(agent_allowlist_path(config_dir)) {
}

plugin::EndpointAuth AgentGate::auth() {
  const util::WatchedFile::Look look = util::WatchedFile::look_at(token_file_.path());
  const std::lock_guard lock(mutex_);
  // A missing file, or text that is not valid UTF-8, gives an empty token.
  token_file_.refresh(look, [this](const std::string* text) {
    // Not text: no agent gets in until it is mended.
    token_ = text && util::is_valid_utf8(*text) ? std::string(util::trim_ascii(*text)) : "";
  });
  return plugin::BearerToken{token_};
}

bool AgentGate::allows(std::string_view context_id) {
  const util::WatchedFile::Look look = util::WatchedFile::look_at(allowlist_file_.path());
  const std::lock_guard lock(mutex_);
  allowlist_file_.refresh(look, [this](const std::string* text) {
    // Cleared before reloading, so a deleted file or invalid contents leave no context allowed.
    allowlist_.clear();
    if (text) {
      for (auto& id : parse_agent_allowlist(*text)) {
        allowlist_.insert(id);
      }
    }
  });
  return allowlist_.contains(context_id);
}

} // namespace vantor::core
