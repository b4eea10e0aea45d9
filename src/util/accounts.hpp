// The machine's account database: names of users, members of groups.
#pragma once

#include <sys/types.h>

#include <string>

namespace vantor::util {

// The account name of `uid`, else the number.
std::string user_name(uid_t uid);

// Whether an account other than `user` belongs to the group `gid`, as its primary group or as a
// listed member. A group that cannot be looked up counts as having others.
bool group_has_others(gid_t gid, uid_t user);

} // namespace vantor::util
