// What the daemon knows of a provider's context cache and stored default: the files as it last
// read them, read again once they changed on disk, so that a context or a default that a
// command stored is served at once. A look costs a stat call per file when nothing changed.
#pragma once

#include "plugin/mod.hpp"
#include "util/watched_file.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantor::core {

class StoredContexts {
public:
  // Takes both files as they stand now for read: the daemon's start reads them itself.
  StoredContexts(const std::filesystem::path& config_dir, std::string provider_id);

  // Whether the stored default may have changed since it was last read (one stat call).
  bool default_changed() const;

  // What changed since the last reading.
  struct Changes {
    // The new list; none when the cache did not change or cannot be parsed (a writer's
    // half-done file keeps the list in hand). A cache that is gone is an empty list.
    std::optional<std::vector<plugin::Context>> contexts;
    // The new default (none inside: no default stored any more); none when it did not change
    // or cannot be parsed.
    std::optional<std::optional<plugin::Context>> default_context;
    bool empty() const { return !contexts && !default_context; }
  };
  // Reads again the files that changed since the last reading.
  Changes reread();

private:
  const std::filesystem::path config_dir_;
  const std::string provider_id_;
  mutable std::mutex mutex_;
  util::WatchedFile cache_file_;
  util::WatchedFile default_file_;
};

} // namespace vantor::core
