#include "core/agent_gate.hpp"

#include "core/agent_allowlist.hpp"
#include "core/state_files.hpp"
#include "util/fs.hpp"
#include "util/unicode.hpp"

#include <sys/stat.h>

#include <exception>

namespace vantor::core {

namespace {

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Further back than the file system's timestamp steps, however coarse.
constexpr time_t kSettleSeconds = 1;

} // namespace

bool AgentGate::Stamp::operator==(const Stamp& other) const {
  return exists == other.exists && device == other.device && inode == other.inode &&
         size == other.size && same_time(modified, other.modified) &&
         same_time(changed, other.changed);
}

AgentGate::AgentGate(std::filesystem::path config_dir)
    : token_file_(agent_token_path(config_dir)), allowlist_file_(agent_allowlist_path(config_dir)) {
}

AgentGate::Look AgentGate::look_at(const std::filesystem::path& path) {
  Look look;
  ::clock_gettime(CLOCK_REALTIME, &look.taken);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    look.stamp = Stamp{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  return look;
}

void AgentGate::refresh(Watched& file, const Look& look,
                        const std::function<void(const std::string*)>& read) {
  const Stamp& now = look.stamp;
  if (file.stamp && *file.stamp == now && file.settled) {
    return;
  }
  std::optional<std::string> text;
  if (now.exists) {
    try {
      text = util::read_file_if_exists(file.path);
    } catch (const std::exception&) {
      // Unreadable reads as missing.
    }
  }
  read(text ? &*text : nullptr);
  file.stamp = now;
  // Every change, a rename included, sets the change time to the clock of that moment.
  file.settled = !now.exists || now.changed.tv_sec + kSettleSeconds < look.taken.tv_sec;
}

plugin::EndpointAuth AgentGate::auth() {
  const Look look = look_at(token_file_.path);
  const std::lock_guard lock(mutex_);
  refresh(token_file_, look, [this](const std::string* text) {
    // Not text: no agent gets in until it is mended.
    token_ = text && util::is_valid_utf8(*text) ? std::string(util::trim_ascii(*text)) : "";
  });
  return plugin::BearerToken{token_};
}

bool AgentGate::allows(std::string_view context_id) {
  const Look look = look_at(allowlist_file_.path);
  const std::lock_guard lock(mutex_);
  refresh(allowlist_file_, look, [this](const std::string* text) {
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
