// A file that is read again only when it changed on disk since it was last read: a stat call
// when it did not. Not thread-safe; its holder locks.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace vantor::util {

class WatchedFile {
public:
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
  // A file's stamp, and the clock just before it was taken.
  struct Look {
    Stamp stamp;
    timespec taken{};
  };

  explicit WatchedFile(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }
  // The file's stamp now (one stat call); needs no lock.
  static Look look_at(const std::filesystem::path& path);
  Look look() const { return look_at(path_); }

  // Whether the file may hold something else than at the last reading: never read, its stamp
  // differs, or it changed so shortly before that reading that a change right after could have
  // left the same stamp behind (timestamps are coarse).
  bool differs(const Look& look) const;
  // Calls `read` with the file's text (null: missing or unreadable) when it differs, and records
  // the reading. True when it was read.
  bool refresh(const Look& look, const std::function<void(const std::string*)>& read);
  // Records the file as read as it is now, without reading it (the holder just did).
  void mark_read(const Look& look);

private:
  std::filesystem::path path_;
  std::optional<Stamp> stamp_;
  bool settled_ = false;
};

} // namespace vantor::util
