/*
 * Tracks one provider's context cache and default context files for the daemon, and reports only
 * what changed since the last reading. Each check takes the files' current looks before locking,
 * then compares them and marks them read under mutex_, so the stat calls stay outside the lock.
 */
#include "core/stored_contexts.hpp"

#include "core/state_files.hpp"

#include <utility>

namespace vantor::core {

StoredContexts::StoredContexts(const std::filesystem::path& config_dir, std::string provider_id)
    : config_dir_(config_dir), provider_id_(std::move(provider_id)),
      cache_file_(context_cache_path(config_dir, provider_id_)),
      default_file_(default_context_path(config_dir, provider_id_)) {
  // Both files are marked read at once, so the first reread reports nothing until a file changes
  // after construction.
  cache_file_.mark_read(cache_file_.look());
  default_file_.mark_read(default_file_.look());
}

bool StoredContexts::default_changed() const {
  const util::WatchedFile::Look look = default_file_.look();
  const std::lock_guard lock(mutex_);
  // Only compares: the look is not marked read, so a later reread still sees the change.
  return default_file_.differs(look);
}

StoredContexts::Changes StoredContexts::reread() {
  const util::WatchedFile::Look cache_look = cache_file_.look();
  const util::WatchedFile::Look default_look = default_file_.look();
  Changes changes;
  const std::lock_guard lock(mutex_);
  if (cache_file_.differs(cache_look)) {
    // A removed cache becomes an empty list. One that cannot be parsed leaves contexts none but is
    // still marked read, so it is read again only after it changes.
    if (!cache_look.stamp.exists) {
      changes.contexts.emplace();
    } else {
      changes.contexts = read_context_cache(config_dir_, provider_id_);
    }
    cache_file_.mark_read(cache_look);
  }
  if (default_file_.differs(default_look)) {
    // Gone gives an inner none, meaning the default was removed; present but unparseable reports
    // nothing, yet is marked read.
    if (!default_look.stamp.exists) {
      changes.default_context.emplace();
    } else if (auto stored = load_default_context(config_dir_, provider_id_)) {
      changes.default_context.emplace(std::move(stored));
    }
    default_file_.mark_read(default_look);
  }
  return changes;
}

} // namespace vantor::core
