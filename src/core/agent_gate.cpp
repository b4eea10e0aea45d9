#include "core/agent_gate.hpp"

#include "core/state_files.hpp"
#include "util/fs.hpp"
#include "util/unicode.hpp"

#include <sys/stat.h>

#include <exception>

namespace vantor::core {

bool AgentGate::Stamp::operator==(const Stamp& other) const {
  return exists == other.exists && device == other.device && inode == other.inode &&
         size == other.size && modified.tv_sec == other.modified.tv_sec &&
         modified.tv_nsec == other.modified.tv_nsec;
}

AgentGate::Stamp AgentGate::stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return {};
  }
  return Stamp{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

AgentGate::AgentGate(std::filesystem::path config_dir)
    : token_path_(agent_token_path(config_dir)), allowlist_path_(agent_allowlist_path(config_dir)) {
}

plugin::EndpointAuth AgentGate::auth() {
  const Stamp now = stamp_of(token_path_);
  const std::lock_guard lock(mutex_);
  if (!token_stamp_ || !(*token_stamp_ == now)) {
    token_.clear();
    if (now.exists) {
      try {
        const auto text = util::read_file_if_exists(token_path_);
        if (text && util::is_valid_utf8(*text)) {
          token_ = std::string(util::trim_ascii(*text));
        }
      } catch (const std::exception&) {
        // Unreadable: no agent gets in until it can be read.
      }
    }
    token_stamp_ = now;
  }
  return plugin::BearerToken{token_};
}

bool AgentGate::allows(const std::string& context_id) {
  const Stamp now = stamp_of(allowlist_path_);
  const std::lock_guard lock(mutex_);
  if (!allowlist_stamp_ || !(*allowlist_stamp_ == now)) {
    allowlist_.clear();
    if (now.exists) {
      try {
        const auto text = util::read_file_if_exists(allowlist_path_);
        allowlist_ = text ? parse_agent_allowlist(*text) : AgentAllowList{};
      } catch (const std::exception&) {
        // Unreadable reads as empty, as everywhere else.
      }
    }
    allowlist_stamp_ = now;
  }
  return allowlist_.contains(context_id);
}

} // namespace vantor::core
