#include "util/watched_file.hpp"

#include "util/fs.hpp"

#include <sys/stat.h>

#include <exception>

namespace vantor::util {

namespace {

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Further back than the file system's timestamp steps, however coarse.
constexpr time_t kSettleSeconds = 1;

} // namespace

bool WatchedFile::Stamp::operator==(const Stamp& other) const {
  return exists == other.exists && device == other.device && inode == other.inode &&
         size == other.size && same_time(modified, other.modified) &&
         same_time(changed, other.changed);
}

WatchedFile::Look WatchedFile::look_at(const std::filesystem::path& path) {
  Look look;
  ::clock_gettime(CLOCK_REALTIME, &look.taken);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    look.stamp = Stamp{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  return look;
}

bool WatchedFile::differs(const Look& look) const {
  return !stamp_ || !(*stamp_ == look.stamp) || !settled_;
}

void WatchedFile::mark_read(const Look& look) {
  stamp_ = look.stamp;
  // Every change, a rename included, sets the change time to the clock of that moment.
  settled_ = !look.stamp.exists || look.stamp.changed.tv_sec + kSettleSeconds < look.taken.tv_sec;
}

bool WatchedFile::refresh(const Look& look, const std::function<void(const std::string*)>& read) {
  if (!differs(look)) {
    return false;
  }
  std::optional<std::string> text;
  if (look.stamp.exists) {
    try {
      text = read_file_if_exists(path_);
    } catch (const std::exception&) {
      // Unreadable reads as missing.
    }
  }
  read(text ? &*text : nullptr);
  mark_read(look);
  return true;
}

} // namespace vantor::util
