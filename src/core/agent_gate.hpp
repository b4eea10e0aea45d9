// What the credential endpoint lets an agent have. Agents carry their own bearer token
// (agent-token), and with it the endpoint serves only contexts on the agent allow-list as it
// stands at the time of the request. Both files are re-read only when they change on disk, so
// a request costs two stat calls, and requests with the session token none.
#pragma once

#include "core/agent_allowlist.hpp"
#include "plugin/mod.hpp"

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>

namespace vantor::core {

class AgentGate {
public:
  explicit AgentGate(std::filesystem::path config_dir);

  // The agent token as a bearer credential; an empty token (no file yet) matches nothing.
  plugin::EndpointAuth auth();
  // Whether the allow-list holds the context id now.
  bool allows(const std::string& context_id);

private:
  // A file's identity on disk; any difference means it was replaced or rewritten.
  struct Stamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const Stamp& other) const;
  };
  static Stamp stamp_of(const std::filesystem::path& path);

  const std::filesystem::path token_path_;
  const std::filesystem::path allowlist_path_;
  std::mutex mutex_;
  std::optional<Stamp> token_stamp_;
  std::string token_;
  std::optional<Stamp> allowlist_stamp_;
  AgentAllowList allowlist_;
};

} // namespace vantor::core
