// Whether a file or directory can be trusted with what the program keeps or reads there: the
// rules ssh applies to ~/.ssh. It must belong to the user (or, where that is allowed, to root),
// and nobody else may write to it: not every user, and not its group unless no other account
// belongs to that group.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vantor::util {

enum class Owners { User, UserOrRoot };

struct Distrust {
  enum class Why { OtherOwner, OthersMayWrite } why;
  uid_t owner = 0;
  mode_t mode = 0;
};

// None when `path` is trusted or does not exist (links are followed); else why not. `user` is
// the effective user of this process unless given.
std::optional<Distrust> distrust(const std::filesystem::path& path, Owners owners);
std::optional<Distrust> distrust(const std::filesystem::path& path, Owners owners, uid_t user);

// "it belongs to user nobody (uid 65534)", "other users can write to it (mode 0777)".
std::string describe(const Distrust& distrust);

} // namespace vantor::util
