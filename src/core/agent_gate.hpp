// What the credential endpoint lets an agent have. Agents carry their own bearer token
// (agent-token), and with it the endpoint serves only contexts on the agent allow-list as it
// stands at the time of the request. Both files are re-read only when they change on disk, so
// a request costs two stat calls, and requests with the session token none.
#pragma once

#include "plugin/mod.hpp"
#include "util/watched_file.hpp"

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace vantor::core {

class AgentGate {
public:
  explicit AgentGate(std::filesystem::path config_dir);

  // The agent token as a bearer credential; an empty token (no file yet) matches nothing.
  plugin::EndpointAuth auth();
  // Whether the allow-list holds the context id now.
  bool allows(std::string_view context_id);

private:
  std::mutex mutex_;
  util::WatchedFile token_file_;
  std::string token_;
  util::WatchedFile allowlist_file_;
  std::set<std::string, std::less<>> allowlist_;
};

} // namespace vantor::core
