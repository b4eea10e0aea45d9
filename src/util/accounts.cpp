/*
 * Answers questions about users and groups through the reentrant lookup calls, each given a 64 KiB
 * buffer. group_has_others checks the group's listed members first, then walks the whole password
 * database under a function-local mutex.
 */
#include "util/accounts.hpp"

#include <grp.h>
#include <pwd.h>

#include <mutex>
#include <vector>

namespace vantor::util {

namespace {

constexpr std::size_t kBufferSize = 1 << 16;

} // namespace

std::string user_name(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(kBufferSize);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  // An unknown uid, such as 1001, comes back as "1001".
  return std::to_string(uid);
}

bool group_has_others(gid_t gid, uid_t user) {
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(kBufferSize);
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return true;
  }
  std::vector<char> member_buffer(kBufferSize);
  // A listed member that cannot be resolved, or that resolves to another uid, ends the search with
  // true.
  for (char** member = found->gr_mem; *member != nullptr; ++member) {
    passwd account{};
    passwd* listed = nullptr;
    if (::getpwnam_r(*member, &account, member_buffer.data(), member_buffer.size(), &listed) != 0 ||
        listed == nullptr || listed->pw_uid != user) {
      return true;
    }
  }
  // The accounts whose primary group it is; the walk over the database is not reentrant.
  static std::mutex walking;
  const std::lock_guard lock(walking);
  bool others = false;
  ::setpwent();
  passwd account{};
  passwd* next = nullptr;
  // The walk stops at the first match, or when getpwent_r reports an error or the end.
  while (!others &&
         ::getpwent_r(&account, member_buffer.data(), member_buffer.size(), &next) == 0 &&
         next != nullptr) {
    others = next->pw_gid == gid && next->pw_uid != user;
  }
  ::endpwent();
  return others;
}

} // namespace vantor::util
