/*
 * Decides whether a path is trusted by stat-ing it, following links, and checking its owner and
 * write bits. describe turns a refusal into a sentence.
 */
#include "util/file_trust.hpp"

#include "util/accounts.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantor::util {

std::optional<Distrust> distrust(const std::filesystem::path& path, Owners owners) {
  return distrust(path, owners, ::geteuid());
}

std::optional<Distrust> distrust(const std::filesystem::path& path, Owners owners, uid_t user) {
  struct stat info {};
  // An empty path is checked as the current directory. A failed stat counts as trusted here.
  if (::stat(path.empty() ? "." : path.c_str(), &info) != 0) {
    return std::nullopt; // nothing there to trust or not
  }
  const mode_t mode = info.st_mode & 07777;
  if (info.st_uid != user && !(owners == Owners::UserOrRoot && info.st_uid == 0)) {
    return Distrust{Distrust::Why::OtherOwner, info.st_uid, mode};
  }
  // Group write only counts when group_has_others reports another account in the file's group.
  if ((mode & S_IWOTH) != 0 || ((mode & S_IWGRP) != 0 && group_has_others(info.st_gid, user))) {
    return Distrust{Distrust::Why::OthersMayWrite, info.st_uid, mode};
  }
  return std::nullopt;
}

std::string describe(const Distrust& distrust) {
  if (distrust.why == Distrust::Why::OtherOwner) {
    return fmt::format("it belongs to user {} (uid {})", user_name(distrust.owner), distrust.owner);
  }
  return fmt::format("other users can write to it (mode {:04o})", distrust.mode);
}

} // namespace vantor::util
