// What the credential endpoint lets an agent have. Agents carry their own bearer token
// (agent-token), and with it the endpoint serves only contexts on the agent allow-list as it
// stands at the time of the request. Both files are re-read only when they change on disk, so
// a request costs two stat calls, and requests with the session token none.
#pragma once

#include "plugin/mod.hpp"

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace vantor::core {

class AgentGate {
public:
  explicit AgentGate(std::filesystem::path config_dir);

  // The agent token as a bearer credential; an empty token (no file yet) matches nothing.
  plugin::EndpointAuth auth();
  // Whether the allow-list holds the context id now.
  bool allows(std::string_view context_id);

private:
  // A file's identity on disk; any difference means it was replaced or rewritten.
  struct Stamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const Stamp& other) const;
  };
  // One file as last read, and whether that reading can be trusted while its stamp stays.
  struct Watched {
    explicit Watched(std::filesystem::path file) : path(std::move(file)) {}
    const std::filesystem::path path;
    std::optional<Stamp> stamp;
    // The file changed so shortly before it was read that a change right after could leave the
    // same stamp behind (timestamps are coarse): it is read again until it has settled.
    bool settled = false;
  };
  // A file's stamp now, and the clock just before it was taken.
  struct Look {
    Stamp stamp;
    timespec taken{};
  };
  static Look look_at(const std::filesystem::path& path);
  // Re-reads the file into `read` (null when it is missing) unless its stamp shows no change
  // since a settled reading. Under the mutex.
  static void refresh(Watched& file, const Look& look,
                      const std::function<void(const std::string*)>& read);

  std::mutex mutex_;
  Watched token_file_;
  std::string token_;
  Watched allowlist_file_;
  std::set<std::string, std::less<>> allowlist_;
};

} // namespace vantor::core
